/*
 * Assembles the HTTP client from its layers and chooses the certificates it trusts.
 * TrustedRootsFor turns the environment and a CA path into one PEM string, which travels in
 * ClientOptions to the pooled transport. The constructor wraps that transport in the tracing one
 * and hands the result to the RetryingClient, so a request passes retrying, tracing and pool in
 * that order, and the pool reports its timings to the metrics observer. OneAttempt enters the same
 * chain through RetryingClient::Once.
 */
#include "lib/tavrin/httpx/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/observability/tracing/http_client.h"
#include "lib/pellixtls/trusted_roots.h"
#include "lib/tavrin/httpx/client_metrics.h"

namespace lib::tavrin::httpx {

namespace {

// The PEM text of each certificate in text that parses, one after the other.
std::string certificatesIn(const std::string& text) {
  std::string out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(mem, &data);
      // The bytes belong to mem, so they are copied out before BIO_free.
      out.append(data, static_cast<size_t>(len));
    }
    BIO_free(mem);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

}  // namespace

std::string TrustedRootsFor(utils::Environment env, std::string_view env_value, std::string ca_path,
                            const observability::logging::Logger& log) {
  std::string roots = pellixtls::TrustedRootsPEM();
  if (env == utils::Environment::kProduction) return roots;
  if (ca_path.empty()) ca_path = kDefaultCAPath;
  log.Info("Attempting to load custom CA", "env", env_value, "path", ca_path);
  // A stale errno would be logged as the cause, so it is cleared first; if the failed open or read
  // sets none, the log shows EIO.
  errno = 0;
  std::ifstream in(ca_path, std::ios::binary);
  std::stringstream text;
  // An empty file marks text as failed, not in, so it ends in the warning about missing
  // certificates and not the one about reading.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log.Warn("Unable to read custom CA file", "path", ca_path, "err",
             std::string(std::strerror(errno != 0 ? errno : EIO)));
    return roots;
  }
  std::string certs = certificatesIn(text.str());
  if (certs.empty()) {
    log.Warn("No valid certs found in CA file", "path", ca_path);
    return roots;
  }
  log.Info("Custom CA successfully appended", "path", ca_path);
  return roots + certs;
}

Client::Client(ClientOptions options) {
  const ClientMetrics& metrics = Metrics();
  PoolOptions pool;
  pool.ca_pem = std::move(options.ca_pem);
  pool.connect_to = std::move(options.connect_to);
  // The captured reference stays valid for the observer because Metrics() returns a static object.
  pool.observer = [&metrics](const TransferTimings& t) { ObserveTransfer(metrics, t); };
  pool_ = NewPooledTransport(std::move(pool));
  tracer_ = options.tracer;
  lib::http::RoundTripperPtr traced =
      options.tracer ? observability::tracing::NewRoundTripper(pool_, {}, options.tracer)
                     : observability::tracing::NewRoundTripper(pool_);
  // The callback must not extend the pool's life, so it holds a weak pointer and does nothing once
  // the pool is gone.
  std::weak_ptr<PooledTransport> weak = pool_;
  retrying_ = std::make_shared<RetryingClient>(std::move(traced), std::move(options.retry), [weak] {
    if (auto p = weak.lock()) p->CloseIdleConnections();
  });
}

observability::tracing::Tracer& Client::tracer() const {
  return tracer_ ? *tracer_ : observability::tracing::GlobalTracer();
}

lib::http::RoundTripperPtr Client::OneAttempt() {
  struct once : lib::http::RoundTripper {
    std::shared_ptr<RetryingClient> client;
    explicit once(std::shared_ptr<RetryingClient> c) : client(std::move(c)) {}
    Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
      return client->Once(std::move(request));
    }
  };
  return std::make_shared<once>(retrying_);
}

Client& SharedClient() {
  static Client client([] {
    const char* env = std::getenv(utils::kEnvironmentVariable);
    const char* path = std::getenv(kCAPathVariable);
    ClientOptions options;
    // An unset variable becomes an empty string, and an empty path makes TrustedRootsFor fall back
    // to kDefaultCAPath outside production.
    options.ca_pem = TrustedRootsFor(utils::ParseEnvironment(env ? env : ""), env ? env : "", path ? path : "",
                                     observability::logging::globalLogger().With("component", "newHttpClient"));
    return options;
  }());
  return client;
}

}  // namespace lib::tavrin::httpx
