/*
 * Runs the HTTP server from start to graceful stop. Serve starts it and sleeps on a condition
 * variable until TriggerShutdown sets closed_ under the same mutex. A trigger that comes before
 * the wait is not lost, because the wait tests the flag first.
 */
#include "cmd/ambry-vyx/service/vyx_server.h"

namespace ambry_vyx::service {

// api_ is declared before server_, so the handler is in place when server_ is built from it.
VyxServer::VyxServer(lib::http::server::Settings settings, ComposedAPI api)
    : api_(std::move(api)), server_(std::move(settings), api_.handler) {}

void VyxServer::TriggerShutdown() {
  int expected = 0;
  if (!shuttingDown_.compare_exchange_strong(expected, 1)) return;
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

lib::Error VyxServer::Serve() {
  if (lib::Error err = server_.Start()) return err;
  listened_ = true;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return closed_; });
  }
  if (lib::Error late = server_.Shutdown()) {
    // Requests were cut: the workers run on until the process ends.
    return lib::errors::Errorf("HTTP server Shutdown: %v", late);
  }
  if (api_.serverShutdown) api_.serverShutdown();
  return {};
}

lib::http::server::Settings ServerSettings(int port, const lib::wendle::ServerTLSConfig& tls) {
  lib::http::server::Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.certificate_pem = tls.CertificateChain;
  s.key_pem = tls.PrivateKey;
  // Without RequireClientCert the client authorities are left out and ca_pem keeps its default.
  if (tls.RequireClientCert) s.ca_pem = tls.ClientCAs;
  return s;
}

}  // namespace ambry_vyx::service
