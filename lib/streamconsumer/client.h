// The record source of the stream consumer: the shard list of a stream and
// the reading of one shard, whose records and final error arrive on two
// queues filled by a reader task. KinesisClient (kinesis_client.h) is the
// one the consumer uses.
// Thread-safe: implementations allow concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/aws/kinesis_client.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/streamconsumer/queue.h"

namespace lib::streamconsumer {

using Record = lib::aws::StreamRecord;

inline constexpr size_t kRecordQueueCapacity = 10000;
inline constexpr size_t kErrorQueueCapacity = 1;

// One reading of a shard. The reader owns the queues' writing ends and
// closes both when it ends, the record queue first; whoever takes from them
// joins the reader through its handle.
struct Reading {
  std::shared_ptr<Queue<Record>> records;
  std::shared_ptr<Queue<lib::Error>> errors;
  lib::runtime::Task reader;
};

class Client {
 public:
  virtual ~Client() = default;
  // Reads the shard after lastSeqNum (from the oldest record when empty)
  // until ctx ends or the shard's iterator fails.
  virtual Result<Reading> GetRecords(const Context& ctx, const std::string& streamName, const std::string& shardID,
                                     const std::string& lastSeqNum) = 0;
  virtual Result<std::vector<std::string>> GetShardIDs(const Context& ctx, const std::string& streamName) = 0;
};

}  // namespace lib::streamconsumer
