// Test support: an identity provider's token endpoint for the HTTPS cloud
// fake. A form POST to "token" with the right basic credentials gets a grant
// with the chosen expires_in; it can be scripted to answer 401
// {"error":"invalid_client"}, a 302, an HTML 500, or to stall. The
// interactive sign-in is there too: "csrfToken" sets a csrf cookie, "authn"
// checks it and the user's password, "authorize" takes the session token and
// an S256 challenge and redirects with a code and the state, and "token"
// trades the code for a grant when the verifier matches.
// Thread-safe: Handle may be called from several connection threads.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <mutex>
#include <string>

#include "testing/cloud_fake.h"

namespace ambry::testing {

class FakeIdentityProvider {
 public:
  enum class Mode { kGrant, kInvalidClient, kRedirect, kHTMLError };

  FakeIdentityProvider(std::string client_id, std::string client_secret)
      : id_(std::move(client_id)), secret_(std::move(client_secret)) {}

  void SetMode(Mode m);
  void AddUser(std::string name, std::string password);
  // The redirect of "authorize" carries this state instead of the one sent.
  void SetRedirectState(std::string state);
  // The query of every "authorize" call, in order.
  std::vector<std::string> AuthorizeQueries() const;
  void SetExpiresIn(int seconds);
  void SetStall(std::chrono::milliseconds d);
  // The access token of the n-th grant (from 1): "token-<n>".
  int Grants() const;

  FakeResponse Handle(const FakeRequest& request);
  CloudFake::Handler Handler() {
    return [this](const FakeRequest& r) { return Handle(r); };
  }

 private:
  const std::string id_, secret_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kGrant;              // guarded by mu_
  int expires_in_ = 3600;                 // guarded by mu_
  std::chrono::milliseconds stall_{0};    // guarded by mu_
  int grants_ = 0;                        // guarded by mu_
  std::map<std::string, std::string> users_;     // guarded by mu_
  std::set<std::string> csrf_, sessions_;        // guarded by mu_
  struct Pending {
    std::string challenge, client_id, redirect_uri;
  };
  std::map<std::string, Pending> codes_;         // guarded by mu_
  std::optional<std::string> redirect_state_;    // guarded by mu_
  std::vector<std::string> authorize_queries_;   // guarded by mu_
  int serial_ = 0;                               // guarded by mu_

  FakeResponse grant(const std::string& scope);
};

}  // namespace ambry::testing
