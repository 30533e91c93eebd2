// Test support: an instance metadata service fake (the token-first form)
// for the HTTPS cloud fake: PUT /latest/api/token hands out a session token,
// and the role's credentials are answered only to requests that carry it.
// Tests reach it through AWS_EC2_METADATA_SERVICE_ENDPOINT; nothing dials
// the real link-local address.
// Thread-safe: Handle may be called from several connection threads.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "testing/cloud_fake.h"
#include "testing/fake_sts.h"

namespace ambry::testing {

class FakeMetadata {
 public:
  void SetRole(std::string role, FakeRoleCredentials c);
  // Every answer waits this long (to try time-outs).
  void SetStall(std::chrono::milliseconds stall);
  FakeResponse Handle(const FakeRequest& request);
  CloudFake::Handler Handler() {
    return [this](const FakeRequest& r) { return Handle(r); };
  }
  // Credential reads answered.
  int CredentialReads() const;

 private:
  mutable std::mutex mu_;
  std::string role_;                      // guarded by mu_
  FakeRoleCredentials creds_;             // guarded by mu_
  std::chrono::milliseconds stall_{0};    // guarded by mu_
  int reads_ = 0;                         // guarded by mu_
};

}  // namespace ambry::testing
