// Cached retrieval of signing keys: the key list of a key endpoint (kept 10
// min), one key by "kid" with at most one forced refresh per cached list for
// an unknown one, and the key list of an issuer found through OpenID Connect
// discovery (the key-set URL kept 1 h). Key lists handed out are copies.
// Thread-safe: all functions may be called concurrently; the cache is the
// only shared state (two callers that miss at once both fetch, the later
// store wins).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/jose/jwk.h"
#include "lib/json/value.h"
#include "lib/tavrin/httpx/http_transport.h"
#include "lib/tavrin/identity/authn/key_source.h"
#include "lib/tavrin/utils/cache.h"

namespace lib::tavrin::identity::authn {

// The response cache as these functions use it: JSON forms under text keys.
using ResponseCache = utils::Cache<lib::json::Value>;
using QueryParams = std::map<std::string, std::string>;

// The stored form of one endpoint's key list.
struct signingKeysCacheEntry {
  std::vector<jose::Jwk> Keys;        // "keys"
  bool MissRefreshAttempted = false;  // "missRefreshAttempted", left out when false
};
lib::json::Value MarshalJSON(const signingKeysCacheEntry& e);
// An entry, or a plain list of keys (not refreshed).
Result<signingKeysCacheEntry> UnmarshalSigningKeysCacheEntry(const lib::json::Value& v);

// The key list of the endpoint url (the cache key; params, when given and
// not empty, become its query): from the cache, else fetched through
// transport (status 200 required) and decoded by decode. Failures of the
// fetch and the decoder are returned unchanged; nothing is cached then.
Result<std::vector<jose::Jwk>> FetchSigningKeys(const Context& ctx, ResponseCache& cache,
                                                const httpx::HTTPTransport& transport, std::string_view url,
                                                const QueryParams* params, const DecodeSigningKeysFunc& decode);

// The key kid of that list. A kid missing from a freshly cached list costs
// one forced fetch; a blank kid, or a list already refreshed for a miss,
// none: the selection error is returned.
Result<jose::Jwk> FetchSigningKey(const Context& ctx, ResponseCache& cache, const httpx::HTTPTransport& transport,
                                  std::string_view url, const QueryParams* params,
                                  const DecodeSigningKeysFunc& decode, std::string_view kid);

// The same through the issuer's discovery document: "invalid issuer URL:
// <cause>" (see ParseIssuerURL), "failed to fetch OpenID configuration:
// <cause>", "failed to decode OpenID configuration: <cause>" (also when
// its "issuer" is not the issuer or its "jwks_uri" is not https), "jwks_uri
// not found in OpenID configuration".
Result<std::vector<jose::Jwk>> FetchSigningKeysViaOpenIDConfig(const Context& ctx, ResponseCache& cache,
                                                               const httpx::HTTPTransport& transport,
                                                               std::string_view issuer);
Result<jose::Jwk> FetchSigningKeyViaOpenIDConfig(const Context& ctx, ResponseCache& cache,
                                                 const httpx::HTTPTransport& transport, std::string_view issuer,
                                                 std::string_view kid);

// The configuration URL of an issuer: ".well-known/openid-configuration"
// after it, one "/" between.
Result<std::string> OpenIDConfigURL(std::string_view issuer);

}  // namespace lib::tavrin::identity::authn
