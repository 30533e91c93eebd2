/*
 * Gets bearer tokens for the sidecar. createTokenClient picks the kind of client from the
 * bootstrap; the fetching kind answers GetAccessToken from its cache when enough life is left, and
 * otherwise signs a fresh JWT with the client's RSA key, posts it to the token endpoint, parses
 * the JSON reply and stores the result. Errors gain a prefix on the way up, so a message reads
 * from the outer step to the cause. Two helpers at the end take a token from a plugin context.
 */
#include "lib/wendle/token_service.h"

#include "lib/http/percent_encode.h"
#include "lib/jose/jwk.h"
#include "lib/jose/jws.h"
#include "lib/json/value.h"
#include "lib/observability/logging/logger.h"

namespace lib::wendle {

namespace json = lib::json;

namespace {

const char kAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

int64_t unixSeconds(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

TokenServiceClient::TokenServiceClient(ClientCredentials credentials, OstrelContext ostrel, runtime::Runtime& rt,
                                       std::unique_ptr<TokenCache> cache, lib::http::RoundTripperPtr http)
    : clientCredentials_(std::move(credentials)),
      ostrelContext_(std::move(ostrel)),
      rt_(rt),
      cache_(std::move(cache)),
      httpClient_(std::move(http)) {}

Result<std::shared_ptr<TokenServiceClient>> TokenServiceClient::NewClient(const ClientCredentials& credentials,
                                                                          const OstrelContext& ostrel,
                                                                          runtime::Runtime& rt,
                                                                          TransportProvider provider) {
  const SSLConfiguration* ssl = ostrel.SslConfig ? &*ostrel.SslConfig : nullptr;
  Result<lib::http::RoundTripperPtr> http = provider.CreateForOstrelAPI(ssl, ostrel.Ca);
  // Returns before the cache is made: the TokenCache constructor starts a periodic task, so a
  // failed creation starts none.
  if (!http.ok()) return http.error();
  auto cache = std::make_unique<TokenCache>(rt, defaultCacheCleanup);
  return std::make_shared<TokenServiceClient>(credentials, ostrel, rt, std::move(cache), std::move(*http));
}

Result<std::string> TokenServiceClient::GetAccessToken() {
  // The public constructor accepts null pointers, so both are checked before use.
  if (cache_ == nullptr) return errors::New("token cache is not initialized");
  if (httpClient_ == nullptr) return errors::New("HTTP client is not initialized");
  if (std::optional<std::string> cached = getCachedToken()) return *cached;
  Result<Fetched> fetched = fetchNewAccessToken();
  if (!fetched.ok()) return errors::Errorf("failed to fetch token. error=%w", fetched.error());
  // Reached only on success, so a failure is never cached and the next call asks the server again.
  // The token is returned even when its lifetime is too short for reuse.
  storeTokenInCache(fetched->token, fetched->lifetime);
  return fetched->token;
}

std::optional<std::string> TokenServiceClient::getCachedToken() const {
  TokenCache::Hit hit = cache_->Get(clientCredentials_.ClientID);
  // A token of 3600 s is reused until 600 s are left, so for just under 3000 s. One stored with
  // zero lifetime comes back as found but with the minimum duration left, and so counts as a miss
  // here.
  if (hit.found && hit.left > expirationTimeBuffer) return hit.token;
  return std::nullopt;
}

void TokenServiceClient::storeTokenInCache(const std::string& token, std::chrono::nanoseconds lifetime) {
  cache_->Set(clientCredentials_.ClientID, token, lifetime);
}

Result<std::string> TokenServiceClient::createAssertion() const {
  Result<jose::Jwk> jwk = jose::ParseJwk(clientCredentials_.PrivateKey);
  if (!jwk.ok()) return errors::Errorf("failed unmarshalling privateKey. error=%w", jwk.error());
  // An elliptic-curve key or a public RSA key can parse without error but cannot make an RS256
  // signature, so it is turned down here.
  if (jwk->kty() != jose::KeyType::kRsa || !jwk->has_private()) {
    return errors::Errorf("failed setting up the signer. error=%w",
                          errors::Errorf("an RS256 assertion needs an RSA private key"));
  }
  // JWT times are Unix seconds, hence the wall clock here and not the steady clock of the cache.
  // With now = 1000, iat is 1000 and exp is 4600.
  const int64_t now = unixSeconds(rt_.WallNow());
  json::Object claims;
  claims.emplace_back("aud", json::Value("ostrel"));
  claims.emplace_back("exp", json::Value(now + std::chrono::duration_cast<std::chrono::seconds>(jwtExpiryTime).count()));
  claims.emplace_back("iat", json::Value(now));
  // The client vouches for itself, so issuer and subject are the same ID.
  claims.emplace_back("iss", json::Value(clientCredentials_.ClientID));
  claims.emplace_back("sub", json::Value(clientCredentials_.ClientID));
  json::Object header;
  if (!jwk->kid().empty()) header.emplace_back("kid", json::Value(jwk->kid()));
  header.emplace_back("typ", json::Value("JWT"));
  Result<std::string> jws = jose::SignCompact(jose::Algorithm::kRS256, *jwk, json::Value(std::move(header)),
                                              json::Serialize(json::Value(std::move(claims))));
  if (!jws.ok()) return errors::Errorf("failed signing the claims. error=%w", jws.error());
  return jws;
}

Result<TokenServiceClient::Fetched> TokenServiceClient::fetchNewAccessToken() const {
  Result<std::string> assertion = createAssertion();
  if (!assertion.ok()) return errors::Errorf("failed creating assertion. error=%w", assertion.error());
  // Escaping keeps a "&", "=" or "+" inside a client ID from being read as form syntax.
  std::string form = "client_assertion=" + lib::http::QueryEscape(*assertion) +
                     "&client_assertion_type=" + lib::http::QueryEscape(kAssertionType) +
                     "&client_id=" + lib::http::QueryEscape(clientCredentials_.ClientID) +
                     "&grant_type=client_credentials";

  lib::http::ClientRequest req;
  req.method = "POST";
  req.url = ostrelContext_.ApiEndpoint + "/oauth2/v1/token";
  // The match is case-sensitive, and an endpoint without a scheme, such as "host:8080", ends here
  // with an error that quotes it.
  if (!req.url.starts_with("https://") && !req.url.starts_with("http://")) {
    return errors::Errorf("failed creating a request. error=%w",
                          errors::Errorf("unsupported endpoint %q", ostrelContext_.ApiEndpoint));
  }
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  // Only the overall limit ends the call, not any caller's context.
  auto [ctx, cancel] = lib::WithTimeout(lib::Context::Background(), defaultTokenRequestTimout);
  req.context = ctx;
  Result<lib::http::ClientResponse> resp = httpClient_->RoundTrip(std::move(req));
  cancel();
  if (!resp.ok()) return errors::Errorf("failed calling Ostreld token endpoint. error=%w", resp.error());
  const std::string& body = resp->body;
  if (resp->status != 200) {
    return errors::Errorf("failed to create a token. OstrelD server status code=%d, messsage=%s", resp->status, body);
  }
  Result<json::Value> v = json::Parse(body);
  // Holds the first decoding error. Later steps run only while it is unset, so v is not read after
  // a failed parse.
  Error decode = v.error();
  std::string token;
  uint64_t expires_in = 0;
  if (!decode && !v->is_object()) decode = errors::New("the token response is not a JSON object");
  if (!decode) {
    // A missing or null access_token is no decoding error: token stays empty and the separate
    // check below reports it.
    if (const json::Value* t = v->Find("access_token"); t != nullptr && !t->is_null()) {
      if (!t->is_string()) {
        decode = errors::New("\"access_token\" is not a string");
      } else {
        token = std::string(t->as_string());
      }
    }
    // A missing or null expires_in leaves 0, which the cache keeps without expiry and
    // getCachedToken never reuses. A value such as -5 is an error.
    if (const json::Value* e = v->Find("expires_in"); !decode && e != nullptr && !e->is_null()) {
      std::optional<uint64_t> n = e->AsUint64();
      if (!n) {
        decode = errors::Errorf("\"expires_in\" %s is not an unsigned integer", json::Serialize(*e));
      } else {
        expires_in = *n;
      }
    }
  }
  if (decode) return errors::Errorf("failed unmarshalling token response. error=%w", decode);
  if (token.empty()) return errors::Errorf("received empty access_token. raw_body=%s", body);
  return Fetched{std::move(token), std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(expires_in, 1ull << 40)))};
}

Result<std::shared_ptr<TokenClient>> createTokenClient(const Bootstrap& b, runtime::Runtime& rt,
                                                        TransportProvider provider) {
  const std::optional<OstrelContext>& ostrel = b.Context.OstrelContext;
  // A null pointer in a successful result means that no token client is called for; callers must
  // tell it apart from an error.
  if (!ostrel) return std::shared_ptr<TokenClient>();
  if (!ostrel->SessionToken.empty()) {
    // Decided before the credentials are looked at, so a session token needs no transport and no
    // cache.
    return std::shared_ptr<TokenClient>(std::make_shared<SessionTokenProvider>(ostrel->SessionToken));
  }
  if (!b.ClientCredentials) return std::shared_ptr<TokenClient>();
  Result<std::shared_ptr<TokenServiceClient>> c =
      TokenServiceClient::NewClient(*b.ClientCredentials, *ostrel, rt, std::move(provider));
  if (!c.ok()) return c.error();
  return std::shared_ptr<TokenClient>(std::move(*c));
}

Result<std::string> getSessionOrAccessToken(const PluginContext& pc) {
  // The client's error goes to the caller; the session token does not replace a failed fetch.
  if (pc.OstrelTokenClient) return pc.OstrelTokenClient->GetAccessToken();
  if (pc.Context.OstrelContext) return pc.Context.OstrelContext->SessionToken;
  return std::string();
}

std::string getAuthToken(const PluginContext& pc) {
  if (!pc.OstrelTokenClient) return std::string();
  Result<std::string> token = pc.OstrelTokenClient->GetAccessToken();
  if (!token.ok()) {
    lib::observability::logging::globalLogger().Warn("received error when getting access token", "error",
                                                     token.error().Message());
    return std::string();
  }
  return "Bearer " + *token;
}

}  // namespace lib::wendle
