// The consumer's record source over the stream service: the shard list
// (every page of the stream's description) and, per shard, a reader task
// that polls GetRecords one pause apart and fills the reading's queues. The
// pause is DELAY_PERIOD_SECONDS (default 2), read once when the client is
// made; the gauge gets "lastRecordAge" from every answer.
// Thread-safe: GetRecords and GetShardIDs may be called concurrently; a
// reader holds what it uses, so it may outlive the client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aws/kinesis_client.h"
#include "lib/aws/session.h"
#include "lib/streamconsumer/checkpoint.h"
#include "lib/streamconsumer/client.h"

namespace lib::streamconsumer {

inline constexpr int kGetRecordsLimit = 10000;

class KinesisClient final : public Client {
 public:
  KinesisClient(std::shared_ptr<lib::aws::KinesisClient> svc, int64_t delay, std::shared_ptr<Gauge> gauge);

  KinesisClient& WithDelay(int64_t seconds) {
    delay_ = seconds;
    return *this;
  }
  int64_t Delay() const { return delay_; }

  Result<Reading> GetRecords(const Context& ctx, const std::string& streamName, const std::string& shardID,
                             const std::string& lastSeqNum) override;
  Result<std::vector<std::string>> GetShardIDs(const Context& ctx, const std::string& streamName) override;

 private:
  // Set at construction (delay_ also by WithDelay, before any reading).
  const std::shared_ptr<lib::aws::KinesisClient> svc_;
  int64_t delay_;
  const std::shared_ptr<Gauge> gauge_;
};

std::shared_ptr<KinesisClient> NewKinesisClient(std::shared_ptr<lib::aws::Session> session);

// The poll pause in seconds from DELAY_PERIOD_SECONDS.
int64_t getDelay();
// The same from the variable's value (none when unset): 2 when unset or
// empty, 0 when not a decimal integer, clamped to the signed 32-bit range.
int64_t delayOf(std::optional<std::string_view> value);

}  // namespace lib::streamconsumer
