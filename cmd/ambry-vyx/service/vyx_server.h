// The REST server the plugin serves with: the HTTPS server core on
// 127.0.0.1 at the given port, serving the composed API's handler until
// TriggerShutdown, then shutting down gracefully and running the API's
// shutdown hook only when every request ended within the grace time.
// Thread-safe: TriggerShutdown may be called from any thread, any number of
// times; Serve is called once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/http/response_writer.h"
#include "lib/http/server/server.h"
#include "lib/wendle/tls_config.h"

namespace ambry_vyx::service {

// The composed API: its handler and the hook the graceful shutdown runs.
struct ComposedAPI {
  lib::http::HandlerFunc handler;
  std::function<void()> serverShutdown;
};
using ComposeFunc = std::function<lib::Result<ComposedAPI>()>;

class VyxServer {
 public:
  VyxServer(lib::http::server::Settings settings, ComposedAPI api);

  // Listens, serves until TriggerShutdown, then shuts down. The listener's
  // failure is returned at once.
  lib::Error Serve();
  // Only the first call starts the shutdown.
  void TriggerShutdown();
  // Whether Serve got as far as listening.
  bool Listened() const { return listened_.load(); }
  // The port bound; 0 before Serve listens.
  int Port() const { return server_.Port(); }

 private:
  ComposedAPI api_;
  lib::http::server::Server server_;
  std::atomic<int> shuttingDown_{0};
  std::atomic<bool> listened_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_: the shutdown queue was closed
};

// The server settings for the data-plane TLS material.
lib::http::server::Settings ServerSettings(int port, const lib::wendle::ServerTLSConfig& tls);

}  // namespace ambry_vyx::service
