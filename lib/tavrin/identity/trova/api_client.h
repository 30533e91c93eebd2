// apiClient: the HTTP core of the Trova client. It holds the bearer token,
// the tenant that prefixes request paths and the API and auth transports;
// it builds tenant URLs (a tenant must be "system" or a tenant name, each
// path argument is one escaped segment), wraps the identity verbs with its
// token and accepted statuses, and offers the cached single-flight GET of
// the runtime reads.
// Not thread-safe to change: a caller that sets Tenant owns the object;
// the operations themselves may run concurrently on an unchanged core.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/jose/jwk.h"
#include "lib/json/value.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/http_transport.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/httpx/verbs.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/runtime/model.h"
#include "lib/tavrin/identity/trova/permission_list.h"
#include "lib/tavrin/identity/trova/request_cache.h"
#include "lib/tavrin/utils/cache.h"

namespace lib::tavrin::identity::trova {

using KeyCache = utils::Cache<lib::json::Value>;

struct clientConfig {
  std::string Scheme, Host, Port, AuthHost, AuthPort, Token, Tenant, Region;
  bool EnableMultiRegion = false;
  lib::http::RoundTripperPtr HttpClient;  // the transports' client; none: one attempt of the shared client
  std::shared_ptr<KeyCache> JwkCache;     // none: a cache of its own
  httpx::Client* Via = nullptr;           // the verbs' retrying client; none: the shared one
  RequestCache* Requests = nullptr;       // none: the process-wide one
};

// The header's max-age when its first value is exactly "max-age=" and a
// whole number, else 0.
int64_t getCacheControlMaxAge(const lib::http::ClientResponse& response, std::string_view header);

// The token validation's query: include= the names joined by commas, or
// none when no names are given.
std::optional<httpx::Params> validateTokenQuery(const std::optional<std::vector<std::string>>& include);

class apiClient {
 public:
  std::string Token;
  std::string Tenant;
  httpx::HTTPTransport Client;
  httpx::HTTPTransport AuthClient;

  // Tenant URLs; tenant_path may start with one "/".
  Result<std::string> tenantRequestURL(std::string_view tenant_path, std::string_view path) const;
  // The path formatted with args (as written without any) under Tenant.
  Result<std::string> RequestURL(std::string_view path_format, const std::vector<std::string>& args = {}) const;
  Result<std::string> url(std::string_view path) const { return tenantRequestURL(Tenant, path); }
  Result<std::string> authRequestURL(std::string_view path) const;

  Error GetJSON(const Context& ctx, std::string_view url, const httpx::Params* query, const httpx::Decoder& out) const;
  Error PostJSON(const Context& ctx, std::string_view url, const lib::json::Value& body, const httpx::Decoder& out,
                 const httpx::Params* query, int status,
                 httpx::BodyLog body_log = httpx::BodyLog::kSanitized) const;
  Error PostCreated(const Context& ctx, std::string_view url, const lib::json::Value& body,
                    const httpx::Decoder& out, const httpx::Params* query) const {
    return PostJSON(ctx, url, body, out, query, 201);
  }
  Error PostOK(const Context& ctx, std::string_view url, const lib::json::Value& body, const httpx::Decoder& out,
               const httpx::Params* query) const {
    return PostJSON(ctx, url, body, out, query, 200);
  }
  Error PutJSON(const Context& ctx, std::string_view url, const lib::json::Value& body, const httpx::Decoder& out,
                std::vector<int> statuses = {}, httpx::BodyLog body_log = httpx::BodyLog::kSanitized) const;
  Error PatchJSON(const Context& ctx, std::string_view url, const lib::json::Value& body,
                  std::vector<int> statuses = {}, httpx::BodyLog body_log = httpx::BodyLog::kSanitized) const;
  Error DeleteExpect(const Context& ctx, std::string_view url, std::vector<int> statuses = {}) const;
  Error FormPostJSON(const Context& ctx, std::string_view url, const httpx::Params& form, const httpx::Decoder& out,
                     int status) const;

  // The cached single-flight GET into result (one of ValidateInfo, a list
  // of texts, a list of PermissionSet, PermissionList). With attach, a
  // ValidateInfo's CacheControl carries the seconds the answer may still be
  // kept.
  template <class T>
  Error get(const Context& ctx, std::string_view url, const httpx::Params* query, T* result, bool attach) const;

  // include: none, or the names for "include" (even an empty list).
  Result<runtime::ValidateInfo> ValidateToken(const Context& ctx,
                                              const std::optional<std::vector<std::string>>& include) const;
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context& ctx) const;
  // No query sets: the cached v2beta1 read; sets: the paged v3 read with
  // the first set (page_size=1000 when the list is empty).
  Result<PermissionList> ListMemberPermissions(const Context& ctx, std::string_view member,
                                               const std::optional<std::vector<httpx::Params>>& query = {}) const;
  Error Authorize(const Context& ctx, const authz::AuthorizationRequest& request) const;
  // Trova's key list at the auth URL "/keys" (kept 10 min in jwkCache, sent
  // without a token), and one key of it by kid.
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) const;
  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& baseHost() const { return baseHost_; }
  const std::string& port() const { return port_; }
  const std::string& authHost() const { return authHost_; }
  const std::string& authPort() const { return authPort_; }
  const std::string& region() const { return region_; }
  bool multiRegion() const { return multiRegion_; }
  const std::shared_ptr<KeyCache>& jwkCache() const { return jwkCache_; }
  httpx::Client* via() const { return via_; }

 private:
  friend apiClient newAPIClient(clientConfig config);

  RequestCache& requests() const { return requests_ ? *requests_ : DefaultRequestCache(); }
  template <class T>
  Result<lib::json::Value> fetchTrovaResponse(const Context& ctx, const std::string& url, const httpx::Params* query,
                                              const std::string& key, bool attach) const;

  std::string scheme_, baseHost_, port_, authHost_, authPort_, region_;
  bool multiRegion_ = false;
  std::shared_ptr<KeyCache> jwkCache_;
  httpx::Client* via_ = nullptr;
  RequestCache* requests_ = nullptr;
};

apiClient newAPIClient(clientConfig config);

// {"keys": [JSON Web Keys]}: a parse failure of the object or of a key is
// returned; an empty list is "jwks: no signing keys returned from <key>".
Result<std::vector<jose::Jwk>> decodeTrovaSigningKeys(std::string_view body, std::string_view request_key);

// The request key of the cached GET: token, URL and encoded query, joined.
std::string trovaRequestKey(std::string_view token, std::string_view url, const httpx::Params* query);

}  // namespace lib::tavrin::identity::trova
