/*
 * Consumes tenant events from a Kinesis stream, deletes the tenants they name and posts an
 * acknowledgement to the configured stream. A background task builds a processor and a consumer
 * for each cycle, runs the consumer until it returns, and starts again until its context ends.
 * Process handles one record; its result tells whether the record is finished with or must be left
 * for a later consumer. The count of finished records links the two halves, as it decides whether
 * the loop pauses before the next cycle.
 */
#include "ambry/tenant_events/event_processor.h"

#include <typeinfo>

#include "ambry/awsx/session.h"
#include "ambry/catalog/tenants.h"
#include "ambry/cfg/config.h"
#include "ambry/metrics/metrics.h"
#include "lib/json/value.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
using std::chrono::system_clock;

// Truncates toward zero, so 1999 microseconds are logged as 1 ms.
int64_t wholeMS(system_clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

FenwyEventProcessor::FenwyEventProcessor(lib::Context ctx, TenantOperation deleteTenant)
    : Ctx(std::move(ctx)), deleteTenant_(std::move(deleteTenant)) {}

// Must be given a non-null exception. A thrown lib::Error is passed through unchanged, so its
// identity is kept; other exceptions are reduced to a message.
lib::Error panicError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const lib::Error& err) {
    return err;
  } catch (const std::exception& ex) {
    return lib::errors::New(ex.what());
  } catch (...) {
    return lib::errors::New("unknown panic of a type that is not an exception");
  }
}

bool FenwyEventProcessor::Process(std::string_view body, std::optional<system_clock::time_point> arrival,
                                  const std::shared_ptr<lib::aws::KinesisClient>& kinesis) {
  // Once the task is shutting down a record is left for the next consumer:
  // acting on it under an ended context would fail and lose it.
  if (Ctx.Done()) return false;
  const logging::Logger log = logging::From(Ctx);
  const system_clock::time_point start = system_clock::now();
  // Without an arrival time the record counts as arriving now, which makes its start delay 0.
  const system_clock::time_point arrived = arrival.value_or(start);
  try {
    auto parsed = parseMessage(body);
    if (!parsed.ok()) {
      log.Warn("Invalid message for process", "inputMessage", body, "error", parsed.error());
      // An unreadable message counts as finished, as reading it again would give the same result.
      ++processed_;
      return true;
    }
    TenantMessage m = std::move(*parsed);
    const lib::json::Value recordTime = m.Time ? lib::json::Value(*m.Time) : lib::json::Value();
    const lib::Context rctx = logging::NewRequestContext(Ctx, m.RequestID, "tenant", m.TenantID, "operation",
                                                         OperationString(m.Action), "recordTime", recordTime);
    bool cutOff = false;
    lib::Error err = process(rctx, m, kinesis, cutOff);
    // Leaves before the result is logged and counted, because the record has not been finished and
    // will be handled again.
    if (cutOff) return false;
    const logging::Logger rlog = logging::From(rctx);
    // A failed operation is logged but the record still counts as finished; only a cut-off by
    // shutdown leaves it to be redone.
    if (err) rlog.Error(err, "Process message with error returned", "inputMessage", body);
    const system_clock::time_point now = system_clock::now();
    const std::string_view status = err ? "error" : "success";
    rlog.Info("Record processed", "processStartDelayMS", wholeMS(start - arrived), "totalDurationMS",
              wholeMS(now - arrived), "totalDurationFromRecordTime",
              m.ParsedTime ? wholeMS(now - *m.ParsedTime) : int64_t{0}, "status", status);
    if (metrics::ProcessingQueueItemDurations) {
      // For a deletion, process has by now changed m.Action to the done action, so this label is
      // built from that value, while the log context above was built from the action as received.
      metrics::ProcessingQueueItemDurations->WithLabelValues({OperationString(m.Action), status})
          .Observe(std::chrono::duration<double>(now - arrived).count());
    }
  } catch (...) {
    // An exception ends with this record: it is logged, the record is counted, and the consumer
    // goes on to the next one.
    log.Error(panicError(std::current_exception()), "Handled panic for tenant creation/deletion", "inputMessage",
              body);
  }
  ++processed_;
  return true;
}

// Handles deletions only. Other actions return no error and send no acknowledgement, so they are
// logged as successful. The action is changed before the operation runs because the same message
// is the source of the acknowledgement.
lib::Error FenwyEventProcessor::process(const lib::Context& rctx, TenantMessage& m,
                                        const std::shared_ptr<lib::aws::KinesisClient>& kinesis, bool& cutOff) const {
  if (m.Action != kTenantDelete) return lib::Error();
  logging::From(rctx).Info("Start to process tenant_delete message");
  m.Action = std::string(kTenantDeleteDone);
  return processTenantOps(rctx, deleteTenant_, m, kinesis, cutOff);
}

lib::Error FenwyEventProcessor::processTenantOps(const lib::Context& rctx, const TenantOperation& op,
                                                 const TenantMessage& m,
                                                 const std::shared_ptr<lib::aws::KinesisClient>& kinesis,
                                                 bool& cutOff) const {
  lib::Error opErr = op(rctx, m.TenantID);
  // A deletion cut off by the shutdown is neither acknowledged nor
  // checkpointed: the next consumer redoes it (deletion is repeatable).
  if (opErr && Ctx.Done()) {
    cutOff = true;
    return opErr;
  }
  lib::Error ackErr = sendKinesisNotification(rctx, m, opErr ? "fail" : "success", kinesis);
  // Joins both failures into one message, such as "drop failed, stream closed". The result is a
  // new error, so a caller cannot match it against either original.
  if (opErr && ackErr) return lib::errors::New(opErr.Message() + ", " + ackErr.Message());
  return opErr ? opErr : ackErr;
}

lib::Error FenwyEventProcessor::sendKinesisNotification(const lib::Context& rctx, const TenantMessage& m,
                                                        std::string_view status,
                                                        const std::shared_ptr<lib::aws::KinesisClient>& kinesis) const {
  // Reported as an error even after a successful deletion, since nobody would be told of the
  // result.
  if (!kinesis) return lib::errors::New("no kinesis session provided");
  const logging::Logger log = logging::From(rctx);
  const std::string input = NotificationJSON(m, cfg::FenwyEvents.ConsumerApp, status);
  // The deletion is done: its acknowledgement goes out even when the
  // shutdown has begun meanwhile.
  auto out = kinesis->PutRecord(rctx.WithoutCancel(), cfg::FenwyEvents.StreamName, "ambry", input);
  if (!out.ok()) {
    log.Error(out.error(), "Fail to post a tenant ACK message", "putRecordInput", input);
    return out.error();
  }
  lib::json::Value output(lib::json::Object{});
  output.Set("SequenceNumber", out->SequenceNumber);
  output.Set("ShardId", out->ShardId);
  log.Info("Post a tenant ACK message", "putRecordOutput", output, "putRecordInput", input);
  return lib::Error();
}

// Repeats consumer cycles until the context ends. Failures to create, run or stop a consumer are
// logged as warnings and do not leave the loop.
void runFenwyEventProcessor(const lib::Context& ctx, const lib::runtime::Runtime& rt,
                            std::shared_ptr<lib::aws::Session> session, const FenwyEventOptions& options) {
  auto [cctx, cancel] = lib::WithCancel(ctx);
  const logging::Logger log = logging::From(cctx);
  TenantOperation op = options.delete_tenant ? options.delete_tenant : TenantOperation(DeleteTenant);
  std::chrono::nanoseconds pause = options.first_pause;
  while (!cctx.Done()) {
    // A new processor for each cycle keeps the count below to the records of that cycle alone.
    auto processor = std::make_shared<FenwyEventProcessor>(cctx, op);
    auto consumer = awsx::EnsureKinesisConsumer(
        cctx, session, processor, cfg::FenwyEvents.ConsumerApp, cfg::FenwyEvents.CheckpointTableName,
        cfg::FenwyEvents.StreamName, cfg::FenwyEvents.CheckpointReadCapacity, cfg::FenwyEvents.CheckpointWriteCapacity);
    if (!consumer.ok()) {
      log.Warn("Error ensuing kinesis consumer", "error", consumer.error());
    } else {
      if (lib::Error e = (*consumer)->Run(cctx)) log.Warn("Error processing kinesis stream", "error", e);
      // Stop is called even when Run has failed, so each consumer that was created is also
      // stopped.
      if (lib::Error e = (*consumer)->Stop()) log.Warn("Error stopping kinesis stream", "error", e);
    }
    // A failing stream service or an empty cycle must not turn this loop
    // into a busy one.
    if (processor->Processed() > 0) {
      pause = options.first_pause;
      continue;
    }
    (void)rt.Sleep(cctx, pause);
    // Doubles after each idle sleep up to the maximum: with a first pause of 1 s and a maximum of
    // 5 s, the sleeps are 1, 2, 4, 5 and 5 s.
    pause = std::min(pause * 2, options.max_pause);
  }
  cancel();
}

// Does nothing when no stream is configured. The task keeps references to wg and rt, so both must
// outlive it; waiting on wg covers the whole run.
void StartFenwyEventProcessor(const lib::Context& ctx, lib::WaitGroup& wg, lib::runtime::Runtime& rt,
                              FenwyEventOptions options) {
  if (cfg::FenwyEvents.StreamName.empty()) return;
  const lib::Context tctx = logging::NewComponentContext(ctx, "fenwyevents");
  auto session = options.new_session ? options.new_session(cfg::Cluster.Region)
                                     : awsx::NewAWSSession(cfg::Cluster.Region);
  if (!session.ok()) {
    logging::From(ctx).Fatal(session.error(), "Exit fenwy event processing due to error when creating aws session");
  }
  // Added before the start, so a waiter cannot slip past before the task has begun to run.
  wg.Add();
  lib::runtime::Task started = rt.Start(
      "tenant event processor",
      [tctx, &rt, &wg, session = *session, options = std::move(options)](const lib::Context& task) {
        // Ends with the given context or with the runtime, whichever is first.
        auto [c, cancel] = lib::WithCancel(tctx);
        {
          // The hook lives only within this block, so it is gone before cancel and Done are
          // called. Done comes last, as the waiter may go on to tear things down after it.
          auto hook = task.OnDone([cancel] { cancel(); });
          runFenwyEventProcessor(c, rt, session, options);
        }
        cancel();
        wg.Done();
      });
  // The lambda that would call Done never runs in this case, so the Add above is balanced here;
  // otherwise a waiter would block for ever.
  if (!started.Started()) wg.Done();
}

}  // namespace ambry
