/*
 * Client for a tenant-scoped permission service: it builds request URLs, issues authenticated HTTP
 * calls and decodes the JSON answers. Typed reads go through get, which looks in the answer cache,
 * joins identical concurrent requests into one flight, and lets fetchTrovaResponse do the HTTP
 * call and store the answer for its max-age. The JSON helpers and the paged member listing bypass
 * that path and call httpx directly. Signing keys take a third route, through the auth host and a
 * separate key cache. Answers and flights live in the RequestCache, so they are shared beyond a
 * single client object.
 */
#include "lib/tavrin/identity/trova/api_client.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/path_format.h"
#include "lib/tavrin/identity/authn/key_retrieval.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/pellix_api/urls.h"
#include "lib/tavrin/identity/trova/operations.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/requestx/requestx.h"

namespace lib::tavrin::identity::trova {

namespace json = lib::json;
using runtime::PermissionSet;
using runtime::ValidateInfo;

namespace {

// What the cached GET knows of each result type: the name that keeps
// flights of different types apart, and whether its answers are kept.
template <class T>
struct answerType;
template <>
struct answerType<ValidateInfo> {
  // Goes into the flight key and into error texts. Names must differ between types, because two
  // types under one name could join the same flight and one would be handed JSON marshalled from
  // the other.
  static constexpr std::string_view kName = "runtime.ValidateInfo";
  static constexpr bool kCached = true;
};
template <>
struct answerType<std::vector<std::string>> {
  static constexpr std::string_view kName = "[]string";
  static constexpr bool kCached = true;
};
template <>
struct answerType<std::vector<PermissionSet>> {
  static constexpr std::string_view kName = "[]runtime.PermissionSet";
  static constexpr bool kCached = true;
};
template <>
struct answerType<PermissionList> {
  static constexpr std::string_view kName = "trova.PermissionList";
  // Skips both lookup and storing, yet concurrent identical requests for this type still share one
  // flight.
  static constexpr bool kCached = false;
};

// Malformed JSON and JSON of the wrong shape both come back as an Error, so fetchTrovaResponse
// stops before anything is stored.
Error decodeInto(std::string_view body, auto& out) {
  auto v = json::Parse(body);
  if (!v.ok()) return v.error();
  return UnmarshalJSON(*v, out);
}

// The request key alone is not enough here: a flight hands one marshalled answer to its waiters,
// so the result type and the attach flag must match as well. The hash input looks like "<request
// key>|[]string|false".
std::string trovaFlightKey(const std::string& request_key, std::string_view type, bool attach) {
  std::string hashed = utils::HashKey(request_key + "|" + std::string(type) + "|" + (attach ? "true" : "false"));
  // The unsigned char cast is required, since std::tolower has undefined behaviour for negative
  // char values other than EOF.
  for (char& c : hashed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hashed;
}

// Empty and "system" are accepted before the general name rule is consulted. Empty means a URL
// without a tenant segment; see tenantRequestURL.
Error checkTenantPath(std::string_view tenant) {
  if (tenant.empty() || tenant == "system" || authz::IsValidTenantName(tenant)) return {};
  return errors::Errorf("invalid tenant name %q", tenant);
}

// A stored answer into out; one that no longer reads as T counts as absent.
template <class T>
bool loadCachedTrovaResponse(const utils::Cache<json::Value>& cache, const Context& ctx, const std::string& key,
                             bool attach, T& out) {
  if (!answerType<T>::kCached) return false;
  auto hit = cache.Get(ctx, key);
  if (!hit) return false;
  // Decoding into a local leaves out untouched when the stored value does not fit T.
  T copy{};
  if (UnmarshalJSON(*hit->value, copy)) return false;
  if constexpr (std::is_same_v<T, ValidateInfo>) {
    // Reports the time left rather than the original max-age, truncated to whole seconds: an entry
    // with 59.9 s remaining gives 59.
    if (attach) copy.CacheControl = std::chrono::duration_cast<std::chrono::seconds>(hit->remaining).count();
  }
  out = std::move(copy);
  return true;
}

// The longest max-age the cache can hold as nanoseconds.
constexpr int64_t kMaxAgeLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;

}  // namespace

// Reads the first value of the header and accepts it only if it is exactly "max-age=" followed by
// a number. "max-age=60" gives 60, while "max-age=60, private", "private, max-age=60", a bare
// "max-age=" and a number too large for int64_t give 0. A minus sign parses, so callers must test
// for a positive result before storing.
int64_t getCacheControlMaxAge(const lib::http::ClientResponse& response, std::string_view header) {
  auto values = response.headers.Values(header);
  if (values.empty()) return 0;
  std::string_view v = values.front();
  constexpr std::string_view kPrefix = "max-age=";
  if (v.size() < kPrefix.size() || !v.starts_with(kPrefix)) return 0;
  std::string_view rest = v.substr(kPrefix.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Checking end as well as ec rejects trailing text, which from_chars would otherwise leave
  // unread without an error.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return n;
}

// The token is part of the key so that an answer fetched with one token is not returned for
// another. The query is added in encoded form, and a null query adds nothing.
std::string trovaRequestKey(std::string_view token, std::string_view url, const httpx::Params* query) {
  std::string key;
  key.reserve(token.size() + url.size() + 32);
  key.append(token).append(url);
  if (query != nullptr) key += httpx::EncodeParams(*query);
  return key;
}

// Host and port of the auth endpoint fall back separately, so a config may override just one of
// them. HttpClient affects only the two transports; the token-bearing helpers and get go through
// via_ instead.
apiClient newAPIClient(clientConfig config) {
  apiClient c;
  lib::http::RoundTripperPtr http = config.HttpClient;
  if (!http) http = (config.Via ? *config.Via : httpx::SharedClient()).OneAttempt();
  // Copied while config is still intact: Host and Port are moved out further down, so the
  // fallbacks and both transports must be made first.
  std::string auth_host = config.AuthHost.empty() ? config.Host : config.AuthHost;
  std::string auth_port = config.AuthPort.empty() ? config.Port : config.AuthPort;
  c.Client = httpx::NewHTTPTransport(config.Scheme, config.Host, config.Port, http);
  c.AuthClient = httpx::NewHTTPTransport(config.Scheme, auth_host, auth_port, http);
  c.Token = std::move(config.Token);
  c.Tenant = std::move(config.Tenant);
  c.scheme_ = std::move(config.Scheme);
  c.baseHost_ = std::move(config.Host);
  c.port_ = std::move(config.Port);
  c.authHost_ = std::move(auth_host);
  c.authPort_ = std::move(auth_port);
  c.region_ = std::move(config.Region);
  c.multiRegion_ = config.EnableMultiRegion;
  // A cache passed in can be shared by several clients; without one the client starts its own,
  // which copies of the client then share.
  c.jwkCache_ = config.JwkCache ? std::move(config.JwkCache) : std::make_shared<KeyCache>();
  c.via_ = config.Via;
  c.requests_ = config.Requests;
  return c;
}

// With multi-region on and a region set, the URL comes from BuildTenantURL and an empty tenant is
// an error. Otherwise the URL is put together here and an empty tenant is allowed. One leading
// slash on the tenant is dropped in both cases.
Result<std::string> apiClient::tenantRequestURL(std::string_view tenant_path, std::string_view path) const {
  if (multiRegion_ && !region_.empty()) {
    std::string_view tenant = tenant_path;
    if (tenant.starts_with('/')) tenant.remove_prefix(1);
    if (tenant.empty()) return errors::Errorf("invalid tenant name %q", tenant);
    return pellix_api::BuildTenantURL(scheme_, baseHost_, port_, tenant, path, true, region_);
  }
  std::string_view tenant = tenant_path;
  if (tenant.starts_with('/')) tenant.remove_prefix(1);
  if (Error e = checkTenantPath(tenant)) return e;
  std::string joined = std::string(tenant) + std::string(path);
  // Tenant "/a" with path "/x" has become "a/x" by now and needs its slash back; an empty tenant
  // leaves "/x", which already has one.
  if (!joined.starts_with('/')) joined.insert(joined.begin(), '/');
  std::string out = scheme_ + "://" + baseHost_;
  if (!port_.empty()) out += ":" + port_;
  // Only the path is escaped; scheme, host and port are used as configured.
  return out + httpx::EscapePath(joined);
}

// Fills the arguments into the path first, so a bad argument is reported before the tenant is
// looked at.
Result<std::string> apiClient::RequestURL(std::string_view path_format, const std::vector<std::string>& args) const {
  auto path = httpx::FormatPath(path_format, args);
  if (!path.ok()) return path.error();
  return tenantRequestURL(Tenant, *path);
}

// Uses the auth host and port and leaves the tenant out, unlike RequestURL.
Result<std::string> apiClient::authRequestURL(std::string_view path) const {
  return pellix_api::BuildAuthURL(scheme_, authHost_, authPort_, path, true, multiRegion_, region_);
}

// Goes straight to httpx without the answer cache or flight sharing of get. A null query is
// replaced by an empty one.
Error apiClient::GetJSON(const Context& ctx, std::string_view url, const httpx::Params* query,
                         const httpx::Decoder& out) const {
  static const httpx::Params kNone;
  return httpx::GetJSON(ctx, Token, url, query ? query : &kNone, out, via_);
}

Error apiClient::PostJSON(const Context& ctx, std::string_view url, const json::Value& body,
                          const httpx::Decoder& out, const httpx::Params* query, int status,
                          httpx::BodyLog body_log) const {
  return httpx::PostJSON(ctx, Token, url, body, out, query, status, via_, body_log);
}

Error apiClient::PutJSON(const Context& ctx, std::string_view url, const json::Value& body, const httpx::Decoder& out,
                         std::vector<int> statuses, httpx::BodyLog body_log) const {
  return httpx::PutJSON(ctx, Token, url, body, out, std::move(statuses), via_, body_log);
}

Error apiClient::PatchJSON(const Context& ctx, std::string_view url, const json::Value& body,
                           std::vector<int> statuses, httpx::BodyLog body_log) const {
  return httpx::PatchJSON(ctx, Token, url, body, std::move(statuses), via_, body_log);
}

Error apiClient::DeleteExpect(const Context& ctx, std::string_view url, std::vector<int> statuses) const {
  return httpx::DeleteExpect(ctx, Token, url, std::move(statuses), via_);
}

Error apiClient::FormPostJSON(const Context& ctx, std::string_view url, const httpx::Params& form,
                              const httpx::Decoder& out, int status) const {
  return httpx::FormPostJSON(ctx, Token, url, form, out, status, via_);
}

// Runs inside a flight started by get. Any status other than 200, including other 2xx codes,
// becomes an error, and errors return before the store step, so failures are not cached.
template <class T>
Result<json::Value> apiClient::fetchTrovaResponse(const Context& ctx, const std::string& url,
                                                  const httpx::Params* query, const std::string& key,
                                                  bool attach) const {
  static const httpx::Params kNone;
  auto response = httpx::Get(ctx, url, Token, query ? query : &kNone, via_);
  if (!response.ok()) return response.error();
  if (response->status != 200) return httpx::IdentityErrorFromResponse(*response);
  T target{};
  if (Error e = decodeInto(response->body, target)) return e;
  int64_t max_age = getCacheControlMaxAge(*response, "X-Internal-Cache-Control");
  if constexpr (std::is_same_v<T, ValidateInfo>) {
    // Set before the fallback below, so a max-age found only in Cache-Control decides how long the
    // answer is kept but is not copied into this field.
    if (attach) target.CacheControl = max_age;
  }
  if (max_age == 0) max_age = getCacheControlMaxAge(*response, "Cache-Control");
  // Stores the re-marshalled T rather than the raw body, so cached and fresh answers have the same
  // form.
  json::Value answer = MarshalJSON(target);
  if (answerType<T>::kCached && max_age > 0) {
    requests().Answers().Set(ctx, key, answer, std::chrono::seconds(std::min(max_age, kMaxAgeLimit)));
  }
  return answer;
}

// Fails early on an empty token or null result, before any cache or network use. *result is
// written only on success, so a caller's old value survives an error.
template <class T>
Error apiClient::get(const Context& ctx, std::string_view url, const httpx::Params* query, T* result,
                     bool attach) const {
  if (Token.empty()) return runtime::ErrNoTokenSet();
  if (result == nullptr) {
    return errors::Errorf("trova GET result must be a non-nil pointer, got %s", answerType<T>::kName);
  }
  std::string key = trovaRequestKey(Token, url, query);
  RequestCache& requests = this->requests();
  if (loadCachedTrovaResponse(requests.Answers(), ctx, key, attach, *result)) return {};
  // The closure owns copies of the URL, the query and the client, so it does not rely on the
  // caller's arguments. It still borrows the answer cache by pointer, which must outlive the
  // flight.
  std::string target_url(url);
  std::optional<httpx::Params> owned_query;
  if (query != nullptr) owned_query = *query;
  apiClient self = *this;
  auto shared = requests.Do(ctx, trovaFlightKey(key, answerType<T>::kName, attach),
                            [self, target_url, owned_query, key, attach, cache = &requests.Answers()](
                                const Context& c) -> Result<json::Value> {
                              T target{};
                              // Second lookup: another flight may have stored the answer between
                              // the first miss and the start of this one, which saves a repeat
                              // request.
                              if (loadCachedTrovaResponse(*cache, c, key, attach, target)) return MarshalJSON(target);
                              return self.fetchTrovaResponse<T>(c, target_url, owned_query ? &*owned_query : nullptr,
                                                                key, attach);
                            });
  if (!shared.ok()) return shared.error();
  // Each waiter decodes its own object from the shared JSON, so changing one caller's result
  // cannot affect another's.
  T copy{};
  if (UnmarshalJSON(**shared, copy)) {
    return errors::Errorf("trova GET: cannot assign shared result %s to %s", answerType<T>::kName,
                          answerType<T>::kName);
  }
  *result = std::move(copy);
  return {};
}

// The template body is in a .cc file, so other translation units can link only against types
// instantiated here. Supporting a new result type takes an answerType specialization and a line in
// this list.
template Error apiClient::get(const Context&, std::string_view, const httpx::Params*, ValidateInfo*, bool) const;
template Error apiClient::get(const Context&, std::string_view, const httpx::Params*, std::vector<std::string>*,
                              bool) const;
template Error apiClient::get(const Context&, std::string_view, const httpx::Params*, std::vector<PermissionSet>*,
                              bool) const;
template Error apiClient::get(const Context&, std::string_view, const httpx::Params*, PermissionList*, bool) const;

// No list means no query at all, while a present but empty list still sends include with an empty
// value. The entries "a" and "b" become include=a,b.
std::optional<httpx::Params> validateTokenQuery(const std::optional<std::vector<std::string>>& include) {
  if (!include) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < include->size(); ++i) joined += (i ? "," : "") + (*include)[i];
  return httpx::Params{{"include", {joined}}};
}

// Passes attach as true, so the result's CacheControl is filled in from the response header or, on
// a cache hit, from the entry's remaining time.
Result<ValidateInfo> apiClient::ValidateToken(const Context& ctx,
                                              const std::optional<std::vector<std::string>>& include) const {
  auto u = url(OperationOf(OperationID::kValidateToken).path);
  if (!u.ok()) return u.error();
  const std::optional<httpx::Params> query = validateTokenQuery(include);
  ValidateInfo out;
  if (Error e = get(ctx, *u, query ? &*query : nullptr, &out, true)) return e;
  return out;
}

Result<std::vector<PermissionSet>> apiClient::GetTokenPermissions(const Context& ctx) const {
  auto u = url(OperationOf(OperationID::kGetTokenPermissions).path);
  if (!u.ok()) return u.error();
  std::vector<PermissionSet> out;
  if (Error e = get(ctx, *u, nullptr, &out, false)) return e;
  return out;
}

// Without a query the call goes through get, typed by Items rather than PermissionList, so the
// answer may be cached. With a query it uses the paged operation and GetJSON, which contacts the
// service each time.
Result<PermissionList> apiClient::ListMemberPermissions(const Context& ctx, std::string_view member,
                                                        const std::optional<std::vector<httpx::Params>>& query) const {
  PermissionList out;
  if (!query) {
    auto u = RequestURL(OperationOf(OperationID::kListMemberPermissions).path, {std::string(member)});
    if (!u.ok()) return u.error();
    if (Error e = get(ctx, *u, nullptr, &out.Items, false)) return e;
    return out;
  }
  auto u = RequestURL(OperationOf(OperationID::kListMemberPermissionsPages).path, {std::string(member)});
  if (!u.ok()) return u.error();
  httpx::Params first = requestx::FirstParameters(query);
  json::Value body;
  if (Error e = GetJSON(ctx, *u, &first, httpx::Into(body))) return e;
  if (Error e = UnmarshalJSON(body, out)) return e;
  return out;
}

// Blank scope or resource, including whitespace only, is refused before any request is made. An
// empty Permissions list does not mean "no permissions": it makes the call load the token's own,
// and a failed load is returned as an error instead of being checked as an empty list.
Error apiClient::Authorize(const Context& ctx, const authz::AuthorizationRequest& request) const {
  auto blank = [](std::string_view s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
  };
  if (blank(request.Scope) || blank(request.Resource)) return authz::ErrEmptyScopeResource();
  std::vector<std::string> permissions = request.Permissions;
  if (permissions.empty()) {
    auto sets = GetTokenPermissions(ctx);
    if (!sets.ok()) return sets.error();
    for (const auto& set : *sets) {
      // Sets without a Permissions list are skipped; the rest are appended in order, duplicates
      // included.
      if (set.Permissions) permissions.insert(permissions.end(), set.Permissions->begin(), set.Permissions->end());
    }
  }
  return authz::Check(ctx, request.Scope, request.Resource, permissions);
}

// All or nothing: one unreadable key fails the whole set. A missing, null or empty "keys" also
// ends in an error, so success guarantees at least one key. request_key is used only in that last
// message.
Result<std::vector<jose::Jwk>> decodeTrovaSigningKeys(std::string_view body, std::string_view request_key) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return errors::Errorf("jwks: cannot read %s as a key set", json::TypeName(doc->type()));
  const json::Value* keys = doc->Find("keys");
  std::vector<jose::Jwk> out;
  if (keys != nullptr && !keys->is_null()) {
    if (!keys->is_array()) return errors::Errorf("jwks: cannot read %s as a list of keys", json::TypeName(keys->type()));
    for (const json::Value& k : keys->as_array()) {
      auto jwk = jose::JwkFromJSON(k);
      if (!jwk.ok()) return jwk.error();
      out.push_back(std::move(*jwk));
    }
  }
  if (out.empty()) return errors::Errorf("jwks: no signing keys returned from %s", request_key);
  return out;
}

// Shares URL, key cache and decoder with GetSigningKey, so a change to one of these belongs in
// both methods.
Result<std::vector<jose::Jwk>> apiClient::GetSigningKeys(const Context& ctx) const {
  auto key = authRequestURL("/keys");
  if (!key.ok()) return key.error();
  return authn::FetchSigningKeys(ctx, *jwkCache_, AuthClient, *key, nullptr, decodeTrovaSigningKeys);
}

Result<jose::Jwk> apiClient::GetSigningKey(const Context& ctx, std::string_view kid) const {
  auto key = authRequestURL("/keys");
  if (!key.ok()) return key.error();
  return authn::FetchSigningKey(ctx, *jwkCache_, AuthClient, *key, nullptr, decodeTrovaSigningKeys, kid);
}

}  // namespace lib::tavrin::identity::trova
