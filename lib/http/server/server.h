// An HTTP server: one listener (TLS over TCP, plain TCP or a local stream
// socket), HTTP/1.1 and, over TLS when enabled and chosen by ALPN, HTTP/2
// connections served by a network event loop on a few threads, and handlers
// run on a bounded pool of worker threads. Answers and request bodies stream with backpressure; a
// client that leaves cancels its request's context.
//
//   Server s(settings, handler);
//   if (Error err = s.Start()) ...;   // listening once it returns
//   ...
//   Error late = s.Shutdown();        // graceful; DeadlineExceeded() when cut
//
// Thread-safe: all methods may be called concurrently; Shutdown blocks and
// must not be called from a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/http/server/settings.h"

namespace lib::http::server {

class Server {
 public:
  Server(Settings settings, HandlerFunc handler);
  // With other limits than kLimits: for tests only.
  Server(Settings settings, HandlerFunc handler, Limits limits);
  // Shuts down when still serving, then waits for running handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address (Address and Port are known afterwards) without
  // serving yet; Start does it when it was not called. Called at most once.
  Error Listen();

  // Loads the TLS settings (TLS only), listens and starts serving. Fails (and serves
  // nothing) on a bad key pair or CA file or when the address cannot be
  // bound. Called once.
  Error Start();

  // "host:port" of the listener, the port the one actually bound; empty
  // before Start.
  std::string Address() const;
  int Port() const;

  // Graceful shutdown: stops accepting, closes idle connections, lets active
  // requests finish, and after Settings::graceful_timeout cuts the rest
  // (their contexts are cancelled). Empty when all finished in time, else
  // DeadlineExceeded(). Runs once; other calls wait for it and get the same.
  Error Shutdown();

  // fn is called once, on the event loop, when the listener breaks: an
  // accept failure that waiting cannot mend (a listener that is no socket
  // any more, or shut down under the server). No connection is accepted
  // afterwards; Shutdown still ends the rest. Set before Start.
  void OnListenerFailed(std::function<void(const Error&)> fn);

  // Bytes of answers handed to connections and not yet written, over all
  // connections (at most the response window per request).
  int64_t BufferedResponseBytes() const;

 private:
  class State;
  std::unique_ptr<State> s_;
};

}  // namespace lib::http::server
