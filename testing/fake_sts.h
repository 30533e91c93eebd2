// Test support: a security token service fake for the HTTPS cloud fake. It
// answers AssumeRoleWithWebIdentity (form-encoded, unsigned) with the
// credentials a test sets, and keeps the web-identity tokens it was sent.
// Thread-safe: Handle may be called from several connection threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "testing/cloud_fake.h"

namespace ambry::testing {

struct FakeRoleCredentials {
  std::string access_key, secret_key, session_token;
  std::string expiration;  // "2024-01-01T01:00:00Z"
};

class FakeSts {
 public:
  void SetCredentials(FakeRoleCredentials c);
  FakeResponse Handle(const FakeRequest& request);
  CloudFake::Handler Handler() {
    return [this](const FakeRequest& r) { return Handle(r); };
  }
  // The WebIdentityToken of every call, in order.
  std::vector<std::string> Tokens() const;

 private:
  mutable std::mutex mu_;
  FakeRoleCredentials creds_;       // guarded by mu_
  std::vector<std::string> tokens_;  // guarded by mu_
};

}  // namespace ambry::testing
