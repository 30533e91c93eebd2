// Test support: an identity provider's token endpoint for the HTTPS cloud
// fake. A form POST to "token" with the right basic credentials gets a grant
// with the chosen expires_in; it can be scripted to answer 401
// {"error":"invalid_client"}, a 302, an HTML 500, or to stall.
// Thread-safe: Handle may be called from several connection threads.
#pragma once

#include <chrono>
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
};

}  // namespace ambry::testing
