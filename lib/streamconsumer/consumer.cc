/*
 * Builds a consumer from defaults and options, then scans a stream with one task per shard. Scan
 * lists the shards and starts the scanners, which share one cancellable context; ScanShard looks
 * up the checkpoint, starts a reader there and passes each queued record to the callback. The
 * first scanner to end cancels the others, and Scan joins them all before it returns the first
 * shard error.
 */
#include "lib/streamconsumer/consumer.h"

#include "lib/errors/error.h"
#include "lib/observability/logging/context.h"
#include "lib/streamconsumer/kinesis_client.h"

namespace lib::streamconsumer {

namespace logging = lib::observability::logging;

// The pointer must not be null: it replaces the no-op default as it is. The option keeps its own
// reference, so it can serve several consumers.
Option WithCheckpoint(std::shared_ptr<Checkpoint> checkpoint) {
  return [checkpoint = std::move(checkpoint)](Consumer& c) {
    c.checkpoint_ = checkpoint;
    return Error();
  };
}

Option WithCounter(std::shared_ptr<Counter> counter) {
  return [counter = std::move(counter)](Consumer& c) {
    c.counter_ = counter;
    return Error();
  };
}

Option WithGauge(std::shared_ptr<Gauge> gauge) {
  return [gauge = std::move(gauge)](Consumer& c) {
    c.gauge_ = gauge;
    return Error();
  };
}

Result<std::shared_ptr<Consumer>> New(std::shared_ptr<lib::aws::KinesisClient> svc, std::string streamName,
                                      std::vector<Option> options) {
  if (streamName.empty()) return errors::New("must provide stream name");
  // The constructor is private and open to New as a friend, which std::make_shared is not.
  std::shared_ptr<Consumer> c(new Consumer());
  c->streamName_ = std::move(streamName);
  // The no-op defaults come before the options, so that an option can replace them.
  c->checkpoint_ = std::make_shared<noopCheckpoint>();
  c->counter_ = std::make_shared<noopCounter>();
  c->gauge_ = std::make_shared<noopGauge>();
  for (const Option& o : options) {
    if (Error e = o(*c)) return e;
  }
  // After the options, so that the record client is always this one.
  c->runtime_ = &svc->session()->runtime();
  // Moves svc away, so the runtime had to be taken from it before.
  c->client_ = std::make_shared<KinesisClient>(std::move(svc), getDelay(), c->gauge_);
  return c;
}

Error Consumer::ScanShard(const Context& ctx, const std::string& shardID, const Callback& fn) const {
  logging::Logger log = logging::From(ctx).With("stream", streamName_, "shard_id", shardID);
  Result<std::string> seq = checkpoint_->Get(ctx, streamName_, shardID);
  if (!seq.ok()) {
    log.Error(seq.error(), "get checkpoint error");
    return seq.error();
  }
  log.Info("scanning records", "seq_num", *seq);
  Result<Reading> reading = client_->GetRecords(ctx, streamName_, shardID, *seq);
  if (!reading.ok()) {
    log.Error(reading.error(), "get records error");
    return reading.error();
  }
  // The reader is joined on every return; when the scanner stops taking
  // records early, stopping it also ends a wait for room in the queue.
  struct joinReader {
    lib::runtime::Task reader;
    ~joinReader() { reader.Stop(); }
  } join{reading->reader};
  log.Info("scanned records", "consumer_num_records", reading->records->Size());
  // Queued records still come out after the reader has closed the queue; Pop is empty only once it
  // is closed and drained.
  while (std::optional<Record> r = reading->records->Pop()) {
    log.Info("processing record", "seq_num", r->SequenceNumber);
    const ScanResult res = fn(*r);
    if (res.checkpoint) {
      // Counted before the checkpoint is stored, so a record whose Set fails is in the count too.
      counter_->Add("records", 1);
      if (Error e = checkpoint_->Set(streamName_, shardID, r->SequenceNumber)) {
        log.Error(e, "set checkpoint error");
        return e;
      }
      log.Info("processed record", "seq_num", r->SequenceNumber);
    }
    if (!res.cont) break;
  }
  log.Info("exiting", "shard_id", shardID);
  std::optional<Error> err = reading->errors->Pop();
  return err ? *err : Error();
}

Error Consumer::Scan(const Context& ctx, const Callback& fn) const {
  logging::Logger log = logging::From(ctx).With("stream", streamName_);
  Result<std::vector<std::string>> ids = client_->GetShardIDs(ctx, streamName_);
  if (!ids.ok()) {
    log.Error(ids.error(), "get shards error");
    return ids.error();
  }
  if (ids->empty()) {
    Error e = errors::New("no shards available");
    log.Error(e, "no shards available");
    return e;
  }
  auto [scanCtx, cancel] = WithCancel(ctx);
  // The runtime's stop ends the scan as an outside cancel does.
  DoneCallback onStop = runtime_->context().OnDone(cancel);
  // Room for one error: TryPush drops the later ones, so the first stays.
  auto errc = std::make_shared<Queue<Error>>(1);
  std::vector<lib::runtime::Task> tasks;
  tasks.reserve(ids->size());
  for (const std::string& id : *ids) {
    tasks.push_back(
        runtime_->Start("stream scanner " + id, [this, &fn, &log, scanCtx, cancel, errc, id](const Context&) {
          if (Error err = ScanShard(scanCtx, id, fn)) {
            log.Warn("error while scanning the shard", "error", err);
            // Must come before cancel, or a shard that fails only because of the cancel could
            // report first.
            errc->TryPush(errors::Errorf("shard %s error: %v", id, err));
          }
          cancel();
        }));
    if (!tasks.back().Started()) cancel();
  }
  // The scanners use fn and log by reference, so none may outlive this call.
  for (const lib::runtime::Task& t : tasks) t.Stop();
  // Without the close, Pop would wait forever when no shard failed.
  errc->Close();
  std::optional<Error> first = errc->Pop();
  cancel();
  // Shards cut short by an outside cancel may report it; the scan does not.
  if (ctx.Done() || !first) return Error();
  return *first;
}

}  // namespace lib::streamconsumer
