// The stream client (JSON 1.1): DescribeStream (paged by
// ExclusiveStartShardId), GetShardIterator, GetRecords and PutRecord.
// Record data travels base64 on the wire and is held here as the raw bytes;
// sequence numbers are text.
// Thread-safe: calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aws/session.h"

namespace lib::aws {

struct StreamDescription {
  std::string StreamName;
  std::string StreamStatus;
  std::vector<std::string> ShardIds;  // in the answer's order
  bool HasMoreShards = false;
};

struct StreamRecord {
  std::string Data;  // the bytes as put
  std::string SequenceNumber;
  std::string PartitionKey;
  std::optional<std::chrono::system_clock::time_point> ApproximateArrivalTimestamp;
};

struct GetRecordsOutput {
  std::vector<StreamRecord> Records;
  std::optional<std::string> NextShardIterator;  // absent once a closed shard is read
  int64_t MillisBehindLatest = 0;
};

struct PutRecordOutput {
  std::string ShardId;
  std::string SequenceNumber;
};

class KinesisClient {
 public:
  explicit KinesisClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  const std::shared_ptr<Session>& session() const { return session_; }

  Result<StreamDescription> DescribeStream(const Context& ctx, std::string_view stream,
                                           std::string_view exclusive_start_shard_id = {}) const;
  // type "TRIM_HORIZON", "LATEST", "AFTER_SEQUENCE_NUMBER" (with sequence_number), ...
  Result<std::string> GetShardIterator(const Context& ctx, std::string_view stream, std::string_view shard_id,
                                       std::string_view type, std::string_view sequence_number = {}) const;
  Result<GetRecordsOutput> GetRecords(const Context& ctx, std::string_view iterator, int limit = 0) const;
  Result<PutRecordOutput> PutRecord(const Context& ctx, std::string_view stream, std::string_view partition_key,
                                    std::string_view data) const;

 private:
  const std::shared_ptr<Session> session_;
};

}  // namespace lib::aws
