/*
 * Finds signing keys by URL or by issuer and keeps the answers in a ResponseCache. For an issuer,
 * fetchJwksURI first reads the discovery document and caches its checked jwks_uri; the key set
 * behind it then takes the same path as a directly given URL. FetchSigningKey adds the choice by
 * kid and may force a refresh when the kid is unknown. A flag stored with the cached keys stops
 * repeated misses from causing a request each time.
 */
#include "lib/tavrin/identity/authn/key_retrieval.h"

#include <cctype>

#include "lib/tavrin/identity/authn/algorithms.h"
#include "lib/tavrin/identity/authn/issuer_url.h"

namespace lib::tavrin::identity::authn {
namespace {

// Keeps discovery entries apart from key sets, which sit in the same cache under their bare URL.
constexpr std::string_view kOIDCConfigPrefix = "oidc_config:";

// The cached entry of url, when there is one that reads back.
std::optional<signingKeysCacheEntry> cachedSigningKeys(const Context& ctx, const ResponseCache& cache,
                                                       std::string_view url) {
  auto hit = cache.Get(ctx, url);
  if (!hit) return std::nullopt;
  Result<signingKeysCacheEntry> entry = UnmarshalSigningKeysCacheEntry(*hit->value);
  // An entry that does not read back counts as a miss, so the next successful fetch overwrites it.
  if (!entry.ok()) return std::nullopt;
  return std::move(*entry);
}

// Each call starts the 10 minutes anew, and the flag lives just as long as the keys stored with
// it.
void store(const Context& ctx, ResponseCache& cache, std::string_view url, const std::vector<jose::Jwk>& keys,
           bool miss_refresh_attempted) {
  cache.Set(ctx, url, MarshalJSON(signingKeysCacheEntry{keys, miss_refresh_attempted}), DefaultJWKCacheTTL);
}

// force skips only the cache read; the fresh answer is still stored. A failed request or decode
// returns before the store and so leaves the older entry untouched.
Result<std::vector<jose::Jwk>> fetchSigningKeys(const Context& ctx, ResponseCache& cache,
                                                const httpx::HTTPTransport& transport, std::string_view url,
                                                const QueryParams* params, const DecodeSigningKeysFunc& decode,
                                                bool force) {
  if (!force) {
    if (auto entry = cachedSigningKeys(ctx, cache, url)) return std::move(entry->Keys);
  }
  httpx::Params query;
  if (params != nullptr) {
    for (const auto& [name, value] : *params) query[name] = {value};
  }
  Result<std::string> body = transport.Get(ctx, url, query.empty() ? nullptr : &query);
  if (!body.ok()) return body.error();
  Result<std::vector<jose::Jwk>> keys = decode(*body, url);
  if (!keys.ok()) return keys.error();
  store(ctx, cache, url, *keys, false);
  return keys;
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view withoutTrailingSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The key-set URL of the issuer (fetchJwksURI).
Result<std::string> fetchJwksURI(const Context& ctx, ResponseCache& cache, const httpx::HTTPTransport& transport,
                                 std::string_view issuer) {
  Result<std::string> config_url = OpenIDConfigURL(issuer);
  if (!config_url.ok()) return config_url.error();
  const std::string key = std::string(kOIDCConfigPrefix) + *config_url;
  if (auto hit = cache.Get(ctx, key); hit && hit->value->is_string()) return std::string(hit->value->as_string());

  Result<std::string> body = transport.Get(ctx, *config_url, nullptr);
  if (!body.ok()) return errors::Wrap(body.error(), "failed to fetch OpenID configuration");
  Result<json::Value> doc = json::Parse(*body);
  // Turned into an error so that bad JSON and a non-object share the wrap below.
  if (doc.ok() && !doc->is_object()) doc = errors::New("not a JSON object");
  if (!doc.ok()) return errors::Wrap(doc.error(), "failed to decode OpenID configuration");
  // A document may only speak for its own issuer, and keys come over TLS.
  const json::Value* doc_issuer = doc->Find("issuer");
  if (doc_issuer == nullptr || !doc_issuer->is_string() ||
      withoutTrailingSlash(doc_issuer->as_string()) != withoutTrailingSlash(issuer)) {
    return errors::Wrap(errors::New("its issuer is not " + std::string(issuer)), "failed to decode OpenID configuration");
  }
  const json::Value* uri = doc->Find("jwks_uri");
  // A null jwks_uri passes here and is reported as not found below, like an absent or empty one; a
  // number is reported as a wrong type.
  if (uri != nullptr && !uri->is_null() && !uri->is_string()) {
    return errors::Wrap(errors::New("\"jwks_uri\" is not a string"), "failed to decode OpenID configuration");
  }
  if (uri == nullptr || !uri->is_string() || uri->as_string().empty()) {
    return errors::New("jwks_uri not found in OpenID configuration");
  }
  const std::string jwks_uri(uri->as_string());
  if (!jwks_uri.starts_with("https://")) {
    return errors::Wrap(errors::New("jwks_uri " + jwks_uri + " is not an https URL"),
                        "failed to decode OpenID configuration");
  }
  // Reached only after every check, so a refused document is not cached and the next call fetches
  // it again.
  cache.Set(ctx, key, json::Value(jwks_uri), DefaultOIDCDiscoveryCacheTTL);
  return jwks_uri;
}

}  // namespace

json::Value MarshalJSON(const signingKeysCacheEntry& e) {
  json::Array keys;
  keys.reserve(e.Keys.size());
  for (const jose::Jwk& k : e.Keys) keys.push_back(k.PublicJSON());
  json::Value v = json::Value(json::Object{});
  v.Set("keys", json::Value(std::move(keys)));
  // Written only when true; the reader takes an absent flag as false.
  if (e.MissRefreshAttempted) v.Set("missRefreshAttempted", true);
  return v;
}

// Takes a bare array of keys as well as the object form, the array meaning no refresh was tried.
// One unreadable key fails the whole entry rather than shortening the list.
Result<signingKeysCacheEntry> UnmarshalSigningKeysCacheEntry(const json::Value& v) {
  signingKeysCacheEntry e;
  const json::Value* keys = &v;
  if (v.is_object()) {
    keys = v.Find("keys");
    const json::Value* flag = v.Find("missRefreshAttempted");
    e.MissRefreshAttempted = flag != nullptr && flag->is_bool() && flag->as_bool();
  }
  if (keys == nullptr || !keys->is_array()) return errors::New("not a signing keys entry");
  for (const json::Value& k : keys->as_array()) {
    Result<jose::Jwk> key = jose::JwkFromJSON(k);
    if (!key.ok()) return key.error();
    e.Keys.push_back(std::move(*key));
  }
  return e;
}

Result<std::vector<jose::Jwk>> FetchSigningKeys(const Context& ctx, ResponseCache& cache,
                                                const httpx::HTTPTransport& transport, std::string_view url,
                                                const QueryParams* params, const DecodeSigningKeysFunc& decode) {
  return fetchSigningKeys(ctx, cache, transport, url, params, decode, false);
}

// Looks in the cached or fetched list first and forces one refresh on a miss, in case the keys
// were rotated. Say k9 is unknown: the list is refetched, k9 is still missing, and the entry is
// stored with the flag set. A lookup of k10 within the next 10 minutes then fails without a
// request. If the refresh does find the key, the flag stays false and a later miss may refresh
// again.
Result<jose::Jwk> FetchSigningKey(const Context& ctx, ResponseCache& cache, const httpx::HTTPTransport& transport,
                                  std::string_view url, const QueryParams* params,
                                  const DecodeSigningKeysFunc& decode, std::string_view kid) {
  Result<std::vector<jose::Jwk>> keys = fetchSigningKeys(ctx, cache, transport, url, params, decode, false);
  if (!keys.ok()) return keys.error();
  Result<jose::Jwk> key = SelectSigningKey(*keys, kid);
  if (key.ok()) return key;
  // Read again because fetchSigningKeys returns only the keys, not the flag. With no entry there
  // is nowhere to see an earlier attempt, so no refresh is made.
  std::optional<signingKeysCacheEntry> entry = cachedSigningKeys(ctx, cache, url);
  if (!entry || blank(kid) || entry->MissRefreshAttempted) return key.error();
  Result<std::vector<jose::Jwk>> refreshed = fetchSigningKeys(ctx, cache, transport, url, params, decode, true);
  if (!refreshed.ok()) return refreshed.error();
  key = SelectSigningKey(*refreshed, kid);
  if (key.ok()) return key;
  // Replaces the entry the forced fetch has just stored, with the same keys but the flag set.
  store(ctx, cache, url, *refreshed, true);
  return key.error();
}

Result<std::string> OpenIDConfigURL(std::string_view issuer) {
  Result<IssuerURL> u = ParseIssuerURL(issuer);
  if (!u.ok()) return errors::Wrap(u.error(), "invalid issuer URL");
  std::string url = u->String();
  if (!url.ends_with('/')) url.push_back('/');
  return url + ".well-known/openid-configuration";
}

Result<std::vector<jose::Jwk>> FetchSigningKeysViaOpenIDConfig(const Context& ctx, ResponseCache& cache,
                                                               const httpx::HTTPTransport& transport,
                                                               std::string_view issuer) {
  Result<std::string> jwks_uri = fetchJwksURI(ctx, cache, transport, issuer);
  if (!jwks_uri.ok()) return jwks_uri.error();
  return FetchSigningKeys(ctx, cache, transport, *jwks_uri, nullptr, decodeJWKSSet);
}

// An unknown kid refreshes the key set only; the jwks_uri may still come from the cache, for up to
// an hour.
Result<jose::Jwk> FetchSigningKeyViaOpenIDConfig(const Context& ctx, ResponseCache& cache,
                                                 const httpx::HTTPTransport& transport, std::string_view issuer,
                                                 std::string_view kid) {
  Result<std::string> jwks_uri = fetchJwksURI(ctx, cache, transport, issuer);
  if (!jwks_uri.ok()) return jwks_uri.error();
  return FetchSigningKey(ctx, cache, transport, *jwks_uri, nullptr, decodeJWKSSet, kid);
}

}  // namespace lib::tavrin::identity::authn
