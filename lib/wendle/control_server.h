// The control endpoint's HTTPS server: 127.0.0.1 at the configured port,
// HTTP/1.1 over the server core, client certificates required and verified.
// A connection must finish its TLS handshake within 10 s; Close cuts every
// connection at once.
// Thread-safe: all methods may be called concurrently; Close blocks and must
// not be called from a route.
#pragma once

#include <functional>
#include <memory>

#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/http/server/server.h"
#include "lib/wendle/tls_config.h"

namespace lib::wendle {

class ControlServer {
 public:
  ControlServer(const ServerTLSConfig& tls, int port, lib::http::HandlerFunc routes);

  // Listens and starts serving; fails when the port cannot be bound.
  // onFailure gets the failure that ends serving without Close (the
  // listener broke).
  lib::Error Listen(std::function<void(const lib::Error&)> onFailure = {});
  int Port() const { return server_.Port(); }
  // Stops serving and cuts open connections; runs once.
  void Close();

 private:
  lib::http::server::Server server_;
};

}  // namespace lib::wendle
