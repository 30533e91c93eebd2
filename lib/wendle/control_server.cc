#include "lib/wendle/control_server.h"

#include <chrono>

namespace lib::wendle {

namespace {

lib::http::server::Settings settingsFor(const ServerTLSConfig& tls, int port) {
  lib::http::server::Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.certificate_pem = tls.CertificateChain;
  s.key_pem = tls.PrivateKey;
  s.ca_pem = tls.ClientCAs;
  // Any local process can connect: only a finished handshake, that is an
  // authenticated supervisor, gets to keep its connection.
  s.handshake_timeout = std::chrono::seconds(10);
  s.cleanup_timeout = std::chrono::nanoseconds::zero();
  s.graceful_timeout = std::chrono::nanoseconds::zero();
  s.io_threads = 1;
  s.workers = 8;
  s.queue_limit = 32;
  return s;
}

}  // namespace

ControlServer::ControlServer(const ServerTLSConfig& tls, int port, lib::http::HandlerFunc routes)
    : server_(settingsFor(tls, port), std::move(routes)) {}

Error ControlServer::Listen(std::function<void(const lib::Error&)> onFailure) {
  server_.OnListenerFailed(std::move(onFailure));
  return server_.Start();
}

void ControlServer::Close() { (void)server_.Shutdown(); }

}  // namespace lib::wendle
