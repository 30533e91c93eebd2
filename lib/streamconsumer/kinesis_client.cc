/*
 * Reads Kinesis shards for the consumer and lists a stream's shard IDs. GetRecords fetches the
 * first shard iterator itself, then hands a shardReader to a runtime task and returns the queues
 * which that task fills. The reader pauses, polls, pushes the records and moves to the next
 * iterator; when it has none it can use, it asks for a new one from the last sequence number it
 * queued. Every way out of the reader goes through finish, which closes both queues so that
 * whoever pops from them stops waiting.
 */
#include "lib/streamconsumer/kinesis_client.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "lib/errors/error.h"
#include "lib/observability/logging/context.h"

namespace lib::streamconsumer {

namespace {

namespace logging = lib::observability::logging;

Result<std::string> getShardIterator(const lib::aws::KinesisClient& svc, const Context& ctx,
                                     const std::string& streamName, const std::string& shardID,
                                     const std::string& lastSeqNum) {
  // Resumes just behind the given record; without a number, reading starts at the oldest record
  // the shard still holds.
  if (!lastSeqNum.empty()) return svc.GetShardIterator(ctx, streamName, shardID, "AFTER_SEQUENCE_NUMBER", lastSeqNum);
  return svc.GetShardIterator(ctx, streamName, shardID, "TRIM_HORIZON");
}

// What one reader task holds: nothing of the client that made it.
struct shardReader {
  std::shared_ptr<lib::aws::KinesisClient> svc;
  int64_t delay;
  std::shared_ptr<Gauge> gauge;
  std::string streamName;
  std::string shardID;
  std::string iterator;
  std::string lastSeqNum;
  logging::Logger log;
  std::shared_ptr<Queue<Record>> records;
  std::shared_ptr<Queue<Error>> errors;

  void finish(Error err) {
    // The error goes in before the close, because a closed queue refuses it. TryPush does not
    // wait, so a full error queue drops the error instead of blocking the end of the task.
    if (err) errors->TryPush(std::move(err));
    records->Close();
    errors->Close();
  }

  // scanCtx: the reading's context; taskCtx: the task's own, which ends when
  // the task is stopped or the runtime stops.
  void run(const Context& scanCtx, const Context& taskCtx) {
    // Pauses and service calls carry the reading's values but are not cut
    // short by its end; stopping the task ends them.
    auto [callCtx, cancelCall] = WithCancel(scanCtx.WithoutCancel());
    DoneCallback endCalls = taskCtx.OnDone(cancelCall);
    // The end of scanCtx reaches readCtx only. A poll under way then completes, and its records
    // are still queued while there is room; the loop ends at a Push that would have to wait, or at
    // the next Done check.
    auto [readCtx, cancelRead] = WithCancel(scanCtx);
    DoneCallback endRead = taskCtx.OnDone(cancelRead);
    const lib::runtime::Runtime& rt = svc->session()->runtime();

    // On failure this has already called finish, so callers only return.
    auto renew = [&]() -> bool {
      Result<std::string> it = getShardIterator(*svc, callCtx, streamName, shardID, lastSeqNum);
      if (!it.ok()) {
        log.Warn("get shard iterator error", "error", it.error());
        finish(errors::Errorf("get shard iterator error: %v", it.error()));
        return false;
      }
      iterator = std::move(*it);
      return true;
    };

    for (;;) {
      log.Info("position in the shard", "shardIterator", iterator, "lastSeqNum", lastSeqNum);
      if (readCtx.Done()) return finish({});
      // The pause comes before the first poll too. A zero or negative delay polls without one.
      if (delay > 0) (void)rt.Sleep(callCtx, std::chrono::seconds(delay));
      log.Info("reading records");
      Result<lib::aws::GetRecordsOutput> out = svc->GetRecords(callCtx, iterator, kGetRecordsLimit);
      if (!out.ok()) {
        // A stopped task has nobody left to read what it would report.
        if (callCtx.Done()) return finish({});
        log.Warn("get records error", "error", out.error());
        // The failed iterator is not tried again, as it may have expired; a new one is made from
        // lastSeqNum. The reading ends only if that fails as well.
        if (!renew()) return;
        continue;
      }
      log.Info("read records", "client_num_records", out->Records.size(), "nextShardIterator",
               out->NextShardIterator, "lastRecordAge", out->MillisBehindLatest);
      gauge->Set("lastRecordAge", out->MillisBehindLatest);
      for (Record& r : out->Records) {
        // Copied first, because Push takes the record away. lastSeqNum moves on only after the
        // push, so it names a record that was really queued and a renewed iterator skips nothing.
        std::string seq = r.SequenceNumber;
        if (!records->Push(readCtx, std::move(r))) return finish({});
        lastSeqNum = std::move(seq);
      }
      // A missing or unchanged next iterator does not end the reading: a new one is requested and
      // polling goes on.
      if (out->NextShardIterator && *out->NextShardIterator != iterator) {
        iterator = std::move(*out->NextShardIterator);
      } else {
        log.Debug("getting a new shard iterator");
        if (!renew()) return;
      }
    }
  }
};

}  // namespace

KinesisClient::KinesisClient(std::shared_ptr<lib::aws::KinesisClient> svc, int64_t delay,
                             std::shared_ptr<Gauge> gauge)
    : svc_(std::move(svc)), delay_(delay), gauge_(std::move(gauge)) {}

Result<Reading> KinesisClient::GetRecords(const Context& ctx, const std::string& streamName,
                                          const std::string& shardID, const std::string& lastSeqNum) {
  logging::Logger log = logging::From(ctx).With("stream", streamName, "shardId", shardID, "seq_num", lastSeqNum);
  // Fetched under the caller's context before a task exists, so a failure here is the return value
  // and not an entry in the error queue.
  Result<std::string> it = getShardIterator(*svc_, ctx, streamName, shardID, lastSeqNum);
  if (!it.ok()) {
    log.Warn("get shard iterator error", "error", it.error());
    return errors::Errorf("get shard iterator error: %v", it.error());
  }
  Reading reading{std::make_shared<Queue<Record>>(kRecordQueueCapacity),
                  std::make_shared<Queue<Error>>(kErrorQueueCapacity), {}};
  // Shared between the task and this function, which needs it for finish if the task does not
  // start.
  auto reader = std::make_shared<shardReader>(shardReader{svc_, delay_, gauge_, streamName, shardID, std::move(*it),
                                                          lastSeqNum, log, reading.records, reading.errors});
  reading.reader = svc_->session()->runtime().Start(
      "stream reader " + shardID, [reader, ctx](const Context& taskCtx) { reader->run(ctx, taskCtx); });
  // A stopped runtime starts nothing: the reading is over before it began.
  if (!reading.reader.Started()) reader->finish({});
  return reading;
}

Result<std::vector<std::string>> KinesisClient::GetShardIDs(const Context& ctx, const std::string& streamName) {
  std::vector<std::string> ids;
  std::string start;
  for (;;) {
    Result<lib::aws::StreamDescription> d = svc_->DescribeStream(ctx, streamName, start);
    if (!d.ok()) return errors::Errorf("describe stream error: %v", d.error());
    ids.insert(ids.end(), d->ShardIds.begin(), d->ShardIds.end());
    if (!d->HasMoreShards) return ids;
    // Without a last id the next page could only repeat this one.
    if (d->ShardIds.empty()) return errors::New("describe stream error: a page announced more shards but held none");
    // Pages follow the last ID seen: if the first page holds shards a and b, the next request
    // starts after b.
    start = d->ShardIds.back();
  }
}

std::shared_ptr<KinesisClient> NewKinesisClient(std::shared_ptr<lib::aws::Session> session) {
  return std::make_shared<KinesisClient>(std::make_shared<lib::aws::KinesisClient>(std::move(session)), getDelay(),
                                         std::make_shared<noopGauge>());
}

int64_t getDelay() {
  const char* v = std::getenv("DELAY_PERIOD_SECONDS");
  return delayOf(v == nullptr ? std::nullopt : std::optional<std::string_view>(v));
}

int64_t delayOf(std::optional<std::string_view> value) {
  if (!value || value->empty()) return 2;
  std::string_view s = *value;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign is not a number and gives 0, unlike an empty value, which gives 2.
  if (s.empty()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Growth stops once n exceeds kMax, so n stays below 10 * kMax + 10 and cannot overflow 64
    // bits. For "99999999999" n stops at 9999999999 after ten digits and is clamped to 2147483647,
    // while a letter at the end would still give 0.
    if (n <= kMax) n = n * 10 + (c - '0');  // past the range the digits only need checking
  }
  // n may reach 2147483648, one above kMax, so "-2147483648" comes out exact and lower values are
  // clamped to it.
  if (negative) return -n < kMin ? kMin : -n;
  return n > kMax ? kMax : n;
}

}  // namespace lib::streamconsumer
