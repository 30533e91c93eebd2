// The tenant event stream's consumer set-up: checks that the stream exists,
// makes sure the checkpoint table exists (creating it when missing), and
// assembles a KinesisConsumer from the stream consumer, the checkpoint table
// store and the caller's MessageProcessor. Service failures come back as
// they are; a few passing codes are retried, 500 ms apart, 10 attempts at most.
// Thread-safe: the set-up functions may be called concurrently. A
// KinesisConsumer is for one cycle: Run once, then Stop once after Run has
// returned; Process is called from every shard at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/aws/dynamodb_client.h"
#include "lib/aws/kinesis_client.h"
#include "lib/aws/session.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/streamconsumer/consumer.h"
#include "lib/streamconsumer/ddb/checkpoint.h"

namespace ambry::awsx {

inline constexpr std::chrono::milliseconds kEnsurePause{500};
inline constexpr int kEnsureAttempts = 10;
// How long a newly created checkpoint table is waited for.
inline constexpr lib::aws::TableWait kTableExistsWait{std::chrono::seconds(1), 60};

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  // kinesis: the stream client for replies. True when the record is done
  // with, whatever its outcome; false when the processor is shutting down
  // and left it for the next consumer.
  virtual bool Process(std::string_view body, std::optional<std::chrono::system_clock::time_point> arrival,
                       const std::shared_ptr<lib::aws::KinesisClient>& kinesis) = 0;
};

class KinesisConsumer {
 public:
  KinesisConsumer(std::shared_ptr<MessageProcessor> processor,
                  std::shared_ptr<lib::streamconsumer::ddb::Checkpoint> checkpoint,
                  std::shared_ptr<lib::streamconsumer::Consumer> consumer,
                  std::shared_ptr<lib::aws::KinesisClient> kinesisSession);

  // Scans the stream until the scan ends; its error.
  lib::Error Run(const lib::Context& ctx) const;
  // Ends the checkpoint store, writing every checkpoint once; that write's error.
  lib::Error Stop() const;
  // Hands the record to the processor; a record it is done with is
  // checkpointed and the reading goes on, whatever its outcome. A record it
  // left ends the shard's reading without a checkpoint, so the next consumer
  // reads it again.
  lib::streamconsumer::ScanResult processRecord(const lib::streamconsumer::Record& record) const;

  const std::shared_ptr<MessageProcessor> Processor;

 private:
  const std::shared_ptr<lib::streamconsumer::ddb::Checkpoint> checkpoint_;
  const std::shared_ptr<lib::streamconsumer::Consumer> consumer_;
  const std::shared_ptr<lib::aws::KinesisClient> kinesisSession_;
};

lib::Result<std::shared_ptr<KinesisConsumer>> EnsureKinesisConsumer(
    const lib::Context& ctx, std::shared_ptr<lib::aws::Session> session, std::shared_ptr<MessageProcessor> processor,
    std::string_view appName, std::string_view tableName, std::string_view streamName, int64_t readCapacity,
    int64_t writeCapacity);

lib::Result<std::shared_ptr<KinesisConsumer>> NewKinesisConsumer(const lib::Context& ctx,
                                                                 std::shared_ptr<lib::aws::Session> session,
                                                                 std::shared_ptr<MessageProcessor> processor,
                                                                 std::string_view appName, std::string_view tableName,
                                                                 std::string_view streamName,
                                                                 std::shared_ptr<lib::aws::KinesisClient> kinesis);

// The table as it is when it can be described; otherwise created and waited for.
lib::Error ensureTable(const lib::Context& ctx, const lib::aws::DynamoDBClient& client, std::string_view tableName,
                       int64_t readCapacity, int64_t writeCapacity);
// "ResourceInUseException" (created meanwhile by another instance) counts as success.
lib::Error createTable(const lib::Context& ctx, const lib::aws::DynamoDBClient& client, std::string_view tableName,
                       int64_t readCapacity, int64_t writeCapacity);

}  // namespace ambry::awsx
