// The token client of the sidecar: a session token handed out as it is, or
// client credentials traded at the Ostrel server's OAuth2 token endpoint
// (client-credentials grant with an RS256 JWT assertion) for access tokens,
// cached per client ID and reused while more than 600 s of life is left.
// Thread-safe: GetAccessToken may be called concurrently; concurrent misses
// each fetch a token and the last one stored is reused.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/bootstrap.h"
#include "lib/wendle/plugin.h"
#include "lib/wendle/tls_config.h"
#include "lib/wendle/token_cache.h"
#include "lib/wendle/token_client.h"

namespace lib::wendle {

inline constexpr std::chrono::seconds expirationTimeBuffer{600};
inline constexpr std::chrono::hours jwtExpiryTime{1};
inline constexpr std::chrono::seconds defaultCacheCleanup{900};
inline constexpr std::chrono::seconds defaultTokenRequestTimout{300};

class TokenServiceClient final : public TokenClient {
 public:
  // The HTTP client comes from provider.CreateForOstrelAPI with the
  // context's SSL settings; the cache and the clock from rt, which must
  // outlive the client.
  static lib::Result<std::shared_ptr<TokenServiceClient>> NewClient(const ClientCredentials& credentials,
                                                                    const OstrelContext& ostrel,
                                                                    lib::runtime::Runtime& rt,
                                                                    TransportProvider provider = {});

  lib::Result<std::string> GetAccessToken() override;

  // What GetAccessToken is built from.
  std::optional<std::string> getCachedToken() const;
  void storeTokenInCache(const std::string& token, std::chrono::nanoseconds lifetime);
  lib::Result<std::string> createAssertion() const;
  struct Fetched {
    std::string token;
    std::chrono::nanoseconds lifetime{0};
  };
  lib::Result<Fetched> fetchNewAccessToken() const;

  TokenServiceClient(ClientCredentials credentials, OstrelContext ostrel, lib::runtime::Runtime& rt,
                     std::unique_ptr<TokenCache> cache, lib::http::RoundTripperPtr http);

 private:
  const ClientCredentials clientCredentials_;
  const OstrelContext ostrelContext_;
  lib::runtime::Runtime& rt_;
  const std::unique_ptr<TokenCache> cache_;
  const lib::http::RoundTripperPtr httpClient_;
};

// The token client the bootstrap calls for; null when it calls for none.
lib::Result<std::shared_ptr<TokenClient>> createTokenClient(const Bootstrap& b, lib::runtime::Runtime& rt,
                                                            TransportProvider provider = {});

// For broker discovery: the token client's token, else the session token
// of the plugin context's Ostrel context (empty when there is none).
lib::Result<std::string> getSessionOrAccessToken(const PluginContext& pc);
// For the telemetry header: "Bearer <token>", or empty text (a failure is
// logged as a warning).
std::string getAuthToken(const PluginContext& pc);

}  // namespace lib::wendle
