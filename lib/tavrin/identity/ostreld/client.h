// The client of an Ostrel server daemon's management endpoint: the
// capability questions of a token (as an AuthorizationSource), asked at
// the daemon's eval-context endpoint, or decided here from the token's
// current context when the daemon says its authorization policies are
// disabled. Every request is sent once, without retries, from the endpoint
// table; a token goes out only over https.
// Thread-safe: read-only after construction; the optional current-context
// cache is safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/json/value.h"
#include "lib/tavrin/httpx/http_transport.h"
#include "lib/tavrin/identity/authn/key_retrieval.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/oauth2/token_provider.h"
#include "lib/tavrin/utils/cache.h"

namespace lib::tavrin::identity::ostreld {

inline constexpr std::chrono::seconds defaultCurrentContextCacheTTL{10};

enum class EndpointID { kTokensKeys, kEvalContext, kCurrentContext };
enum class Authorization {
  kNone,
  kBearer,  // "Bearer " and the provider's token
  kScheme,  // the given scheme, a blank and the token
};
struct Endpoint {
  EndpointID id;
  std::string_view name;
  std::string_view method;
  std::string_view path;
  bool form;  // output_mode in the form body, else in the query
  Authorization authorization;
  int status;
};
std::span<const Endpoint> Endpoints();
const Endpoint& EndpointOf(EndpointID id);

struct ClientConfig {
  std::string Scheme, Host, MgmtPort;
  lib::http::RoundTripperPtr HttpClient;  // none: one attempt of the shared client
  std::shared_ptr<oauth2::TokenProvider> TokenProvider;
};
ClientConfig ClientConfigFrom(std::string scheme, std::string host, std::string mgmt_port);

struct EvalContextResponses {
  std::vector<authz::EvalContextResponse> Responses;  // "responses"
};

struct CurrentContextEntry {
  std::string Name, ID;
  std::optional<std::vector<std::string>> Capabilities;  // "content"."capabilities"; null when absent
  std::string Username;                                  // "content"."username"
};
struct CurrentContext {
  std::vector<CurrentContextEntry> Entry;
};
lib::json::Value MarshalJSON(const CurrentContext& c);
Error UnmarshalJSON(const lib::json::Value& v, CurrentContext& out);

// True when err is the daemon's 400 saying its authorization policies are
// disabled.
bool IsEvalContextDisabledError(const Error& err);

// The key lists of every daemon, under each one's key URL.
authn::ResponseCache& jwkCache();

// The non-null "content" keys of the daemon's "entry" list, in order; none
// at all is "jwks: no signing keys returned from <key>". The one decoder of
// daemon key documents: an entry or key that does not decode fails the
// list, as in the other key decoders.
Result<std::vector<jose::Jwk>> decodeOstreldSigningKeys(std::string_view body, std::string_view request_key);

class Client : public authz::AuthorizationSource, public authn::SigningKeySource {
 public:
  explicit Client(ClientConfig config);

  // The daemon's token-signing keys (kept 10 min, sent without a token).
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) override;
  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) override;

  // Turns on the current-context cache (ttl <= 0: defaultCurrentContextCacheTTL).
  void SetCurrentContextCache(std::shared_ptr<utils::Cache<lib::json::Value>> cache,
                              std::chrono::nanoseconds ttl = defaultCurrentContextCacheTTL);

  // Only Context and Capabilities of the request count.
  Error Authorize(const lib::Context& ctx, const authz::AuthorizationRequest& request) override;
  Result<EvalContextResponses> EvalContext(const Context& ctx, const std::vector<authz::EvalContextRequest>& requests);
  // The token's capabilities.
  Result<std::vector<std::string>> CurrentContext(const Context& ctx);
  // Those of a token the caller gives ("Bearer" when scheme is empty).
  Result<std::vector<std::string>> FetchCurrentContext(const Context& ctx, std::string_view access_token,
                                                       std::string_view scheme = {});

  const httpx::HTTPTransport& transport() const { return transport_; }

 private:
  Result<std::string> accessToken();
  Result<ostreld::CurrentContext> fetchCurrentContext(const Context& ctx, std::string_view token,
                                                      std::string_view scheme);
  Error checkTLS() const;

  authn::ResponseCache* jwkCache_;
  std::shared_ptr<oauth2::TokenProvider> tokenProvider_;
  httpx::HTTPTransport transport_;
  std::string scheme_;
  std::shared_ptr<utils::Cache<lib::json::Value>> currentContextCache_;
  std::chrono::nanoseconds currentContextCacheTTL_{0};
};

Client NewClient(ClientConfig config);

// The capability list of a current context.
Result<std::vector<std::string>> extractCurrentContext(const ostreld::CurrentContext& c);

}  // namespace lib::tavrin::identity::ostreld
