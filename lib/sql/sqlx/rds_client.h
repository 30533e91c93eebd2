// What cluster discovery needs of the managed database service: describe a
// cluster by identifier and describe the instances of a cluster. The cloud
// client layer installs a client factory at start-up; tests install fakes.
// Thread-safe: implementations may be called concurrently; the factory is
// installed before the first pool is opened and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace lib::sql::sqlx {

struct RdsClusterMember {
  std::string DBInstanceIdentifier;
  bool IsClusterWriter = false;
};

struct RdsCluster {
  std::string Endpoint;
  std::string ReaderEndpoint;
  std::vector<RdsClusterMember> DBClusterMembers;
};

struct RdsInstance {
  std::string DBInstanceStatus;
  std::string DBInstanceIdentifier;
  std::string EndpointAddress;
};

// A failure answered by the cloud service, with its error code
// ("DBClusterNotFoundFault", "Throttling", ...).
class RdsServiceError : public lib::errors::Failure {
 public:
  RdsServiceError(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return code_ + ": " + message_; }
  const std::string& Code() const { return code_; }

 private:
  std::string code_;
  std::string message_;
};

class RdsClient {
 public:
  virtual ~RdsClient() = default;
  virtual Result<std::vector<RdsCluster>> DescribeDBClusters(const Context& ctx, std::string_view clusterID) = 0;
  // The first page of the instances whose "db-cluster-id" is clusterID.
  virtual Result<std::vector<RdsInstance>> DescribeDBInstances(const Context& ctx, std::string_view clusterID) = 0;
};

// Makes the client of a region.
using RdsClientFactory = std::function<Result<std::shared_ptr<RdsClient>>(std::string_view region)>;

// Installs the factory; nullptr removes it (then discovery fails).
void SetRdsClientFactory(RdsClientFactory factory);

}  // namespace lib::sql::sqlx
