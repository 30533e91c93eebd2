// The authorised REST client of the platform's services: URL builders, a
// bearer token renewed shortly before it expires, JSON or multipart bodies,
// a chain of response handlers (the retry handler re-sends 429 answers) and
// HTTPError for answers outside 200-399.
// Thread-safe: one client serves many calls; the token grant is guarded by
// its lock, under which renewals run one at a time. A Request is one call's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/cloudsdk/http_error.h"
#include "lib/cloudsdk/idp_client.h"
#include "lib/cloudsdk/url_params.h"
#include "lib/http/client.h"
#include "lib/json/value.h"
#include "lib/runtime/clock.h"

namespace lib::cloudsdk {

inline constexpr std::string_view kClientName = "cloudsdk";
inline constexpr std::string_view kClientVersion = "1.3.0";

class BaseClient;

// One request with its send counters.
struct Request {
  http::ClientRequest http;
  uint32_t NumAttempts = 0;
  std::map<std::string, uint32_t> NumErrorsByType;

  void UpdateToken(const std::string& token) { http.headers.Set("Authorization", "Bearer " + token); }
  uint32_t GetNumErrorsByResponseCode(int code) const;
};

class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  virtual Result<http::ClientResponse> HandleResponse(BaseClient& client, Request& request,
                                                      http::ClientResponse response) = 0;
};

struct ConfigurableRetryConfig {
  uint32_t RetryNum = 0;
  int64_t Interval = 0;  // milliseconds
};

// Re-sends a 429 answer while the count allows, after 2^attempts * interval.
class ConfigurableRetryResponseHandler : public ResponseHandler {
 public:
  explicit ConfigurableRetryResponseHandler(ConfigurableRetryConfig c) : config(c) {}
  Result<http::ClientResponse> HandleResponse(BaseClient& client, Request& request,
                                              http::ClientResponse response) override;
  ConfigurableRetryConfig config;
};

class DefaultRetryResponseHandler : public ConfigurableRetryResponseHandler {
 public:
  DefaultRetryResponseHandler() : ConfigurableRetryResponseHandler({6, 500}) {}
};

// One file of a multipart form.
struct FormData {
  std::string Key, Filename, Content;
};

struct Config {
  std::shared_ptr<TokenRetriever> tokenRetriever;
  std::string Token;
  std::string Tenant;
  std::string Host;
  std::string OverrideHost;
  std::string Scheme;
  std::chrono::milliseconds Timeout{0};
  std::vector<std::shared_ptr<ResponseHandler>> ResponseHandlers;
  bool RetryRequests = false;
  std::optional<ConfigurableRetryConfig> RetryConfig;
  http::RoundTripperPtr RoundTripper;
  std::chrono::seconds TokenExpireWindow{0};
  // Time of renewals and retry waits; null: the system clock.
  std::shared_ptr<const runtime::Clock> clock;
};

struct RequestParams {
  std::string Method;
  std::string URL;
  // A JSON body, raw bytes, or a form file; none: no body.
  std::optional<json::Value> Body;
  std::optional<std::string> RawBody;
  std::optional<FormData> Form;
  std::map<std::string, std::string> Headers;
};

class BaseClient {
 public:
  static Result<std::shared_ptr<BaseClient>> NewClient(Config config);

  std::string BuildHost(const std::string& cluster) const;
  std::string GetURL(const std::string& cluster) const { return scheme_ + "://" + BuildHost(cluster); }
  Result<std::string> BuildURL(const QueryValues& q, const std::string& cluster,
                               const std::vector<std::string>& parts) const {
    return BuildURLWithTenant(GetDefaultTenant(), q, cluster, parts);
  }
  Result<std::string> BuildURLWithTenant(const std::string& tenant, const QueryValues& q, const std::string& cluster,
                                         const std::vector<std::string>& parts) const;
  // Placeholders {{.Name}} take params' values, each percent-encoded as one
  // path segment; an empty value, "." or ".." is refused.
  Result<std::string> BuildURLFromPathParams(const QueryValues& q, const std::string& cluster,
                                             const std::string& path_template,
                                             const std::map<std::string, std::string>& params) const;

  Result<Request> NewRequest(const std::string& method, const std::string& url, std::optional<std::string> body,
                             const std::map<std::string, std::string>& headers);
  Result<http::ClientResponse> Do(Request& request);
  // A failed answer comes back as the error, an HTTPError.
  Result<http::ClientResponse> DoRequest(RequestParams params);
  Result<http::ClientResponse> Get(RequestParams p) { return method(std::move(p), "GET"); }
  Result<http::ClientResponse> Post(RequestParams p) { return method(std::move(p), "POST"); }
  Result<http::ClientResponse> Put(RequestParams p) { return method(std::move(p), "PUT"); }
  Result<http::ClientResponse> Delete(RequestParams p) { return method(std::move(p), "DELETE"); }
  Result<http::ClientResponse> Patch(RequestParams p) { return method(std::move(p), "PATCH"); }

  void UpdateTokenContext(Context c);
  std::string GetDefaultTenant() const;
  void SetDefaultTenant(std::string t);
  void SetOverrideHost(std::string h);
  const runtime::Clock& clock() const { return *clock_; }

 private:
  BaseClient() = default;
  Result<http::ClientResponse> method(RequestParams p, const char* m) {
    p.Method = m;
    return DoRequest(std::move(p));
  }
  std::string finish(const std::string& host, const std::string& path, const QueryValues& q) const;

  mutable std::mutex mu_;
  std::string defaultTenant_;  // guarded by mu_
  std::string rootDomain_;
  std::string overrideHost_;   // guarded by mu_
  std::string scheme_;
  std::chrono::milliseconds timeout_{0};
  http::RoundTripperPtr transport_;
  std::vector<std::shared_ptr<ResponseHandler>> responseHandlers_;
  std::shared_ptr<TokenRetriever> tokenRetriever_;
  std::chrono::seconds tokenExpireWindow_{0};
  std::shared_ptr<const runtime::Clock> clock_;
  std::mutex tokenMux_;
  Context tokenContext_;  // guarded by tokenMux_
  // Renewals done so far and the last one's failure, so that callers that
  // waited on a renewal take its outcome.
  std::atomic<uint64_t> renewals_{0};  // written under tokenMux_
  Error lastRenewal_;      // guarded by tokenMux_
};

// Percent-encodes one path segment; "", "." and ".." are refused.
Result<std::string> PathSegment(const std::string& value);

}  // namespace lib::cloudsdk
