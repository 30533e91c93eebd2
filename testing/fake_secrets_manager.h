// Test support: a Secrets Manager fake for the HTTPS cloud fake. It keeps
// secrets in memory with versions and version stages (AWSCURRENT moves leave
// AWSPREVIOUS on the old version), applies a ClientRequestToken once, and
// answers the seven calls of the cloud secret store in the service's JSON.
// Thread-safe: Handle may be called from several connection threads.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/cloud_fake.h"

namespace ambry::testing {

class FakeSecretsManager {
 public:
  FakeResponse Handle(const FakeRequest& request);
  CloudFake::Handler Handler() {
    return [this](const FakeRequest& r) { return Handle(r); };
  }

  // The stages of each version of a secret: version id -> stages.
  std::map<std::string, std::set<std::string>> Stages(const std::string& name) const;
  bool Deleted(const std::string& name) const;

 private:
  struct Version {
    std::string value;
    std::set<std::string> stages;
    long created = 0;  // seconds since the epoch
  };
  struct Secret {
    std::map<std::string, Version> versions;
    bool deleted = false;
  };
  void moveStage(Secret& s, const std::string& stage, const std::string& to);

  mutable std::mutex mu_;
  std::map<std::string, Secret> secrets_;  // guarded by mu_
  long clock_ = 1523477145;                // guarded by mu_
};

}  // namespace ambry::testing
