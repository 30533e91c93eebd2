// The stream consumer's checkpoint store in a key-value table: one item per
// stream and shard ("namespace" = "<app>-<stream>", "shard_id",
// "sequence_number"). Get reads the table every time; Set records in memory
// only, and a flush task writes every recorded checkpoint each maxInterval
// (60 s) and once more at Shutdown.
// Thread-safe: Get and Set may be called concurrently; Shutdown once, after
// the last Set. A store destroyed without Shutdown stops and joins its flush
// task (without the final flush).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/aws/dynamodb_client.h"
#include "lib/runtime/runtime.h"
#include "lib/streamconsumer/checkpoint.h"

namespace lib::streamconsumer::ddb {

inline constexpr std::chrono::seconds kMaxInterval{60};

class Checkpoint;
// Applied to the store before its flush task starts.
using Option = std::function<Error(Checkpoint&)>;
Option WithMaxInterval(std::chrono::nanoseconds interval);

class Checkpoint final : public lib::streamconsumer::Checkpoint {
 public:
  ~Checkpoint() override;
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // An empty sequence number when the table holds none for the shard.
  Result<std::string> Get(const Context& ctx, const std::string& streamName, const std::string& shardID) override;
  Error Set(const std::string& streamName, const std::string& shardID, const std::string& sequenceNumber) override;
  // Ends the flush task (after a flush in progress), then flushes once more.
  Error Shutdown();

 private:
  friend Result<std::shared_ptr<Checkpoint>> New(const Context&, std::shared_ptr<lib::aws::DynamoDBClient>,
                                                 std::string, std::string, std::vector<Option>);
  friend Option WithMaxInterval(std::chrono::nanoseconds);

  struct key {
    std::string streamName;
    std::string shardID;
    auto operator<=>(const key&) const = default;
  };

  Checkpoint(std::shared_ptr<lib::aws::DynamoDBClient> client, std::string appName, std::string tableName);
  std::string namespaceOf(const std::string& streamName) const { return appName_ + "-" + streamName; }
  void loop(const Context& ctx);
  Error save(const Context& ctx);

  // Set by New and the options, then only read.
  const std::string tableName_;
  const std::string appName_;
  const std::shared_ptr<lib::aws::DynamoDBClient> client_;
  std::chrono::nanoseconds maxInterval_ = kMaxInterval;

  std::mutex mu_;
  std::map<key, std::string> checkpoints_;  // guarded by mu_
  lib::runtime::Task flush_;                // set once by New
};

// Describes the table (a missing one is an error) and starts the flush task.
Result<std::shared_ptr<Checkpoint>> New(const Context& ctx, std::shared_ptr<lib::aws::DynamoDBClient> client,
                                        std::string appName, std::string tableName, std::vector<Option> options = {});

}  // namespace lib::streamconsumer::ddb
