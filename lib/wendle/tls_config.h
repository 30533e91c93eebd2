// TLS settings of the sidecar's connections, built from the bootstrap's
// material: the control endpoint and the service data plane (server side),
// calls to other data-plane services and to the Ostrel server (client side,
// over the project's libcurl transport, never through a proxy).
// Thread-safe: settings and transports are built once and then only read;
// transports allow concurrent calls.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/wendle/bootstrap.h"
#include "lib/wendle/plugin.h"

namespace lib::wendle {

// Server TLS settings: certificate chain and key, and the authorities of
// client certificates, all PEM; the lowest version is always TLS 1.2.
struct ServerTLSConfig {
  std::string CertificateChain;
  std::string PrivateKey;
  std::string ClientCAs;
  bool RequireClientCert = false;
};

lib::Result<ServerTLSConfig> controlPlaneTLSServerConfig(const ServerConfiguration& config);
lib::Result<ServerTLSConfig> DataPlaneTLSServerConfig(const PluginContext& pc);
lib::Result<lib::http::RoundTripperPtr> DataPlaneTLSClientTransport(const PluginContext& pc);

using X509Ptr = std::shared_ptr<X509>;
// The last "CERTIFICATE" block of pem, parsed.
lib::Result<X509Ptr> readCACertFromBytes(std::string_view pem);

// Makes the transports for calls to the Ostrel server.
struct TransportProvider {
  // Whether every address host resolves to is a loopback address; a host
  // that does not resolve is a failure. Default: isLoopback.
  std::function<lib::Result<bool>(const std::string& host)> isLoopbackChecker;
  // "linux", "windows", "darwin". Default: the running system's name.
  std::function<std::string()> getOS;

  // ostrel_ca: the Ostrel context's CA material (PEM), which verifies the
  // server when the configuration turns verification off; without it the
  // system's roots and the pinned ones (lib/pellixtls) do. The server's
  // chain is verified on every road.
  lib::Result<lib::http::RoundTripperPtr> CreateForOstrelAPI(const SSLConfiguration* config,
                                                             std::string_view ostrel_ca = {});
};

lib::Result<bool> isLoopback(const std::string& host);

// The lowest and highest TLS version named by a comma list ("tls1.2,
// tls1.3"); 0 for both when none is named.
std::pair<int, int> getMinMaxTlsVersion(std::string_view versions);

}  // namespace lib::wendle

namespace lib::wendle {

// The root pool of the configured Ostrel transport ("caTrustStore" sources);
// os is what getOS names.
lib::Result<std::shared_ptr<X509_STORE>> loadCerts(const SSLConfiguration& config, const std::string& os);

}  // namespace lib::wendle
