// Test support: an RDS fake for the HTTPS cloud fake. It answers
// DescribeDBClusters and DescribeDBInstances (filtered on "db-cluster-id")
// from the clusters a test sets, in the service's Query XML.
// Thread-safe: Handle may be called from several connection threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "testing/cloud_fake.h"

namespace ambry::testing {

struct FakeDBInstance {
  std::string id, status, address;
  bool writer = false;
};

struct FakeDBCluster {
  std::string id, endpoint, reader_endpoint;
  std::vector<FakeDBInstance> instances;
};

class FakeRds {
 public:
  void SetClusters(std::vector<FakeDBCluster> clusters);
  FakeResponse Handle(const FakeRequest& request);
  CloudFake::Handler Handler() {
    return [this](const FakeRequest& r) { return Handle(r); };
  }

 private:
  std::mutex mu_;
  std::vector<FakeDBCluster> clusters_;  // guarded by mu_
};

}  // namespace ambry::testing
