// Where and how the concurrent-query quota strategy reaches the quota
// service: scheme, host:port and the certificate authorities it trusts, and
// the transports, which tests replace to reach in-process fakes.
// Thread-safe: settings are plain values; NewQuotaClient may be called from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ambry/cfg/config.h"
#include "lib/cloudsdk/idp_client.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/quota/quota_client.h"

namespace libx::quotax {

// The quota service inside the cluster.
inline constexpr std::string_view kInClusterAddress = "quota-service.quota-system.svc.cluster.local:8443";

struct ServiceSettings {
  // The bearer token goes with every call, so the default is TLS with the
  // server's certificate verified.
  std::string scheme = "https";
  std::string address = std::string(kInClusterAddress);  // host:port
  // PEM file of the authorities the quota service's certificate is verified
  // against; empty: the system's pool.
  std::string ca_file;
  // Replaces the network transport under tracing of the quota calls
  // (ca_file is then the transport's business); null: libcurl.
  lib::http::RoundTripperPtr transport;
  // Replaces the transport of the token exchanges with the identity
  // provider; null: the token client's own (the system's pool).
  lib::http::RoundTripperPtr token_transport;
};

// The configured settings (AMBRYSERVICE_QUOTA_SERVICE_*); what is not
// configured keeps its default.
ServiceSettings ServiceSettingsFrom(const ambry::cfg::QuotaServiceConfig& config);

// The quota service client on these settings: calls time out after 1 s, are
// traced, and are not retried. Fetches the first token from tokens at once;
// its failure is returned.
lib::Result<std::shared_ptr<lib::quota::QuotaClient>> NewQuotaClient(
    const ServiceSettings& settings, std::shared_ptr<lib::cloudsdk::TokenRetriever> tokens);

}  // namespace libx::quotax
