// The stream consumer: reads every shard of one stream at once and hands
// each record, in shard order, to the caller's callback; after each record
// the callback marks, the record's sequence number becomes the shard's
// checkpoint, where the next consumer resumes. Two tasks per shard (reader
// and scanner) run on the stream client's runtime; the end of any shard's
// scan ends them all, and Scan returns once every one has been joined.
// Thread-safe: a Consumer is immutable after New; the callback is called
// from every shard at once, one record at a time within a shard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/aws/kinesis_client.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/streamconsumer/checkpoint.h"
#include "lib/streamconsumer/client.h"

namespace lib::streamconsumer {

struct ScanResult {
  bool cont = true;        // false ends the reading of this shard
  bool checkpoint = true;  // true records the record's sequence number
};
using Callback = std::function<ScanResult(const Record&)>;

class Consumer;
// Applied to the consumer under construction; the first failure ends New.
using Option = std::function<Error(Consumer&)>;

Option WithCheckpoint(std::shared_ptr<Checkpoint> checkpoint);
Option WithCounter(std::shared_ptr<Counter> counter);
// Also the record client's gauge ("lastRecordAge").
Option WithGauge(std::shared_ptr<Gauge> gauge);

class Consumer {
 public:
  Error Scan(const Context& ctx, const Callback& fn) const;
  Error ScanShard(const Context& ctx, const std::string& shardID, const Callback& fn) const;

  const std::string& StreamName() const { return streamName_; }

 private:
  friend Result<std::shared_ptr<Consumer>> New(std::shared_ptr<lib::aws::KinesisClient>, std::string,
                                               std::vector<Option>);
  friend Option WithCheckpoint(std::shared_ptr<Checkpoint>);
  friend Option WithCounter(std::shared_ptr<Counter>);
  friend Option WithGauge(std::shared_ptr<Gauge>);
  Consumer() = default;

  // Set by New and the options, then only read.
  std::string streamName_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Checkpoint> checkpoint_;
  std::shared_ptr<Counter> counter_;
  std::shared_ptr<Gauge> gauge_;
  lib::runtime::Runtime* runtime_ = nullptr;  // the stream client's; runs the shard scanners
};

Result<std::shared_ptr<Consumer>> New(std::shared_ptr<lib::aws::KinesisClient> svc, std::string streamName,
                                      std::vector<Option> options = {});

}  // namespace lib::streamconsumer
