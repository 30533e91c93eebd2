// Access tokens from the identity provider: the client-credentials and
// refresh flows, the PKCE code challenge, and the token retrievers the
// service client asks for a grant. Each exchange has a connect and an
// overall time-out; certificates are verified and redirects not followed.
// Thread-safe: clients and retrievers hold no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/cloudsdk/credential.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"

namespace lib::cloudsdk {

inline constexpr std::string_view DefaultOIDCScopes = "openid email profile";
inline constexpr std::string_view DefaultRefreshScope = "openid email offline_access profile";

// A token grant.
struct Context {
  std::string TokenType;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string Scope;
  std::string IDToken;
  std::string RefreshToken;
  int64_t StartTime = 0;  // Unix seconds at receipt
};

class Client {
 public:
  // host: the base URL, given a trailing "/" when it lacks one. transport:
  // null gives the libcurl one with ca_file ("" for the system pool).
  Client(std::string host, http::RoundTripperPtr transport = nullptr, std::string ca_file = {});

  std::string ProviderHost, AuthnPath = "authn", AuthorizePath = "authorize", TokenPath = "token",
                            CsrfTokenPath = "csrfToken";
  // Bounds every exchange with the provider.
  std::chrono::milliseconds Timeout{10'000};

  Result<Context> ClientFlow(const std::string& client_id, const std::string& client_secret,
                             const std::string& scope) const;
  Result<Context> Refresh(const std::string& client_id, const std::string& scope,
                          const std::string& refresh_token) const;

  // A cookie as the provider set it: its name, value, and the text of the
  // Set-Cookie field.
  struct Cookie {
    std::string name, value, raw;
  };
  struct CsrfToken {
    std::string token;
    std::vector<Cookie> cookies;
  };
  Result<CsrfToken> GetCsrfToken() const;
  Result<std::string> GetSessionToken(const std::string& user, const std::string& password) const;
  // The authorization-code flow with a code challenge; its state and nonce
  // are random, and the redirect must carry the state back.
  Result<Context> PKCEFlow(const std::string& client_id, const std::string& redirect_uri, const std::string& scope,
                           const std::string& user, const std::string& password) const;

 private:
  Result<http::ClientResponse> send(http::ClientRequest req) const;
  Result<http::ClientResponse> formPost(const std::string& path, const std::map<std::string, std::string>& form,
                                        const std::string& basic_auth) const;
  http::RoundTripperPtr transport_;
};

class TokenRetriever {
 public:
  virtual ~TokenRetriever() = default;
  virtual Result<Context> GetTokenContext() = 0;
};

class NoOpTokenRetriever : public TokenRetriever {
 public:
  explicit NoOpTokenRetriever(Context c) : context_(std::move(c)) {}
  Result<Context> GetTokenContext() override { return context_; }

 private:
  Context context_;
};

class ClientCredentialsRetriever : public TokenRetriever {
 public:
  ClientCredentialsRetriever(std::shared_ptr<const Client> client, std::string id, Credential secret,
                             std::string scope)
      : client(std::move(client)), ClientID(std::move(id)), ClientSecret(std::move(secret)), Scope(std::move(scope)) {}
  Result<Context> GetTokenContext() override;

  std::shared_ptr<const Client> client;
  std::string ClientID;
  Credential ClientSecret;
  std::string Scope;
};

std::shared_ptr<ClientCredentialsRetriever> NewClientCredentialsRetriever(
    std::string client_id, std::string client_secret, std::string scope, std::string host,
    http::RoundTripperPtr transport = nullptr, std::string ca_file = {});

// n in [43, 128]: a verifier and its S256 challenge, both unpadded URL-safe base64.
struct CodeChallenge {
  std::string verifier, challenge;
};
Result<CodeChallenge> CreateCodeChallenge(int n);

// n random bytes in unpadded URL-safe base64.
Result<std::string> RandomToken(int n);
// application/x-www-form-urlencoded, keys in sorted order.
std::string FormEncode(const std::map<std::string, std::string>& values);

}  // namespace lib::cloudsdk
