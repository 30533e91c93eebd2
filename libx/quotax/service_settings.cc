/*
 * Turns the loaded configuration into settings, and settings into a quota client. The client is
 * built from the bottom up: a transport, tracing around it, then the base client with token
 * source, host and time-out, and the quota service on top.
 */
#include "libx/quotax/service_settings.h"

#include <chrono>
#include <utility>

#include "lib/cloudsdk/base_client.h"
#include "lib/http/curl_round_tripper.h"
#include "lib/observability/tracing/http_client.h"

namespace libx::quotax {

ServiceSettings ServiceSettingsFrom(const ambry::cfg::QuotaServiceConfig& config) {
  ServiceSettings s;
  if (!config.Scheme.empty()) s.scheme = config.Scheme;
  if (!config.Address.empty()) s.address = config.Address;
  s.ca_file = config.CAFile;
  return s;
}

lib::Result<std::shared_ptr<lib::quota::QuotaClient>> NewQuotaClient(
    const ServiceSettings& settings, std::shared_ptr<lib::cloudsdk::TokenRetriever> tokens) {
  // ca_file is used only when libcurl is chosen here.
  lib::http::RoundTripperPtr base =
      settings.transport ? settings.transport : lib::http::NewCurlRoundTripper({.ca_file = settings.ca_file});
  lib::cloudsdk::Config c;
  c.tokenRetriever = std::move(tokens);
  c.OverrideHost = settings.address;
  c.Scheme = settings.scheme;
  c.Timeout = std::chrono::seconds(1);
  // Wrapped after the choice, so a replaced transport is traced as well.
  c.RoundTripper = lib::observability::tracing::NewRoundTripper(std::move(base));
  auto client = lib::cloudsdk::BaseClient::NewClient(std::move(c));
  if (!client.ok()) return client.error();
  return std::shared_ptr<lib::quota::QuotaClient>(lib::quota::NewService(*client));
}

}  // namespace libx::quotax
