// The identity library's HTTP client: the pooled libcurl transport inside
// the traced transport, under the retrying client, with the client metrics.
// SharedClient() is the process-wide one, built on first use: its roots are
// the fixed bundle, plus, outside production, the CA file named by
// TAVRIN_CA_PATH (both variables are read then, so set them before the
// first identity call).
// Thread-safe: all methods may be called concurrently; settings change only
// before the first request (RetryingClient::Configure).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/observability/logging/logger.h"
#include "lib/observability/tracing/tracer.h"
#include "lib/tavrin/httpx/pooled_transport.h"
#include "lib/tavrin/httpx/retrying_client.h"
#include "lib/tavrin/utils/environment.h"

namespace lib::tavrin::httpx {

inline constexpr std::string_view kDefaultCAPath = "/home/ostrel/vault-ca.pem";
inline constexpr const char* kCAPathVariable = "TAVRIN_CA_PATH";

struct ClientOptions {
  std::string ca_pem;                      // the trusted roots
  std::vector<std::string> connect_to = {};  // tests only, see PoolOptions
  std::shared_ptr<observability::tracing::Tracer> tracer = {};  // empty: the process tracer
  RetrySettings retry = {};
};

class Client {
 public:
  explicit Client(ClientOptions options);

  RetryingClient& retrying() { return *retrying_; }
  PooledTransport& pool() { return *pool_; }
  // A transport that sends each request once through this client (traced,
  // bounded by the per-attempt time-out, no retries).
  lib::http::RoundTripperPtr OneAttempt();
  // The tracer of its spans: the given one, else the process tracer of the moment.
  observability::tracing::Tracer& tracer() const;

 private:
  std::shared_ptr<PooledTransport> pool_;
  std::shared_ptr<RetryingClient> retrying_;
  std::shared_ptr<observability::tracing::Tracer> tracer_;
};

// The roots for env: the fixed bundle, and outside production the PEM
// certificates of the CA file (ca_path, or kDefaultCAPath when empty)
// added to it. Every step is logged; an unreadable file or one without a
// certificate leaves the bundle alone.
std::string TrustedRootsFor(utils::Environment env, std::string_view env_value, std::string ca_path,
                            const observability::logging::Logger& log);

// The process-wide client.
Client& SharedClient();

}  // namespace lib::tavrin::httpx
