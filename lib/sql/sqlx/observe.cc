/*
 * Wraps one database step in an observation: the constructor starts the clock and, unless the
 * tracer is a no-op, a client span, and Finish turns the step's result into span tags, one info
 * log line and a histogram sample before handing the error back. Log and span are independent, so
 * either can be off while the other still gets its details. The log line is built by two routes, a
 * direct one for successful commands and a field builder for the rest, and both must keep the same
 * field order. The histogram pointer is the only state that calls share here; until
 * MustRegisterMetrics has stored it, sampling is skipped.
 */
#include "lib/sql/sqlx/observe.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "lib/observability/logging/context.h"
#include "lib/observability/logging/fields.h"
#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/vec.h"
#include "lib/observability/tracing/request_context.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::sqlx {

namespace logging = lib::observability::logging;
namespace metrics = lib::observability::metrics;
namespace tracing = lib::observability::tracing;

namespace {

// Set once by MustRegisterMetrics, before the first database call; the
// owner keeps it alive for the process.
std::atomic<metrics::HistogramVec*> g_histogram{nullptr};

// The logged form of the observed command as a log value.
struct loggedCommand {
  // Not owned and dereferenced without a check, so a loggedCommand is built only where the command
  // is known to be non-null.
  const observableCommand* cmd;
};
void AppendLogValue(std::string& out, const loggedCommand& v) { v.cmd->appendObservable(out, LoggingTruncationLimit); }

// Milliseconds with exactly three decimals ("12.345"), rounded to the
// microsecond; integer arithmetic keeps printf off the hot path.
std::string durationMS(std::chrono::nanoseconds d) {
  // A negative duration becomes 0. Adding 500 before the division rounds half up: 12345499 ns
  // gives 12345 us, 12345500 ns gives 12346 us.
  const int64_t us = (std::max<int64_t>(d.count(), 0) + 500) / 1000;
  char buf[32];
  // An int64_t of nanoseconds has at most 13 digits as milliseconds, so 24 characters always
  // suffice and ec needs no check; the rest of buf leaves room for the point and three digits.
  auto [end, ec] = std::to_chars(buf, buf + 24, us / 1000);
  // The digits are written one by one to keep leading zeros: 12045 us has frac 45 and prints as
  // "12.045".
  const int64_t frac = us % 1000;
  *end++ = '.';
  *end++ = static_cast<char>('0' + frac / 100);
  *end++ = static_cast<char>('0' + frac / 10 % 10);
  *end++ = static_cast<char>('0' + frac % 10);
  return std::string(buf, end);
}

}  // namespace

namespace detail {

// Keeps ctx by reference and cmd by pointer, so both must outlive the Observation. The clock
// starts in the initializer list, so the time spent opening the span counts towards the duration.
Observation::Observation(const Context& ctx, std::string_view sqlxOperation, const observableCommand* cmd)
    : start_(std::chrono::steady_clock::now()), ctx_(ctx), cmd_(cmd) {
  tracing::Tracer& tracer = tracing::GlobalTracer();
  // span_ stays empty here, which context() and Finish take as "not traced"; the span name and
  // tags are then never built.
  if (tracer.IsNoop()) return;
  std::string name(sqlxOperation);
  if (cmd != nullptr) {
    // "exec" with the command "insertKey" gives "exec.insertKey"; without a command the name stays
    // "connect".
    name.push_back('.');
    name.append(cmd->operation());
  }
  auto [span, span_ctx] = tracing::StartSpanFromContext(ctx, name, tracer);
  span_ = std::move(span);
  span_ctx_ = std::move(span_ctx);
  span_->SetTag("span.kind", "client");
  span_->SetTag("component", "sqlx");
  span_->SetTag("db.type", "postgres");
  span_->SetTag("http.request_id", tracing::RequestIDFrom(ctx));
  span_->SetTag("tenant", tracing::TenantIDFrom(ctx));
  if (cmd != nullptr) span_->SetTag("db.command.operation", cmd->operation());
}

// To be called once per Observation, since it finishes the span and adds a sample.
Error Observation::Finish(StepResult r) {
  // Taken before any tagging or logging, so their cost is left out, and the log line and the
  // histogram use the same value.
  const auto duration = std::chrono::steady_clock::now() - start_;
  const Error& err = r.err;
  const char* status = "success";
  // Compares the failure objects themselves, so a cancellation wrapped in another error counts as
  // "failure", as an expired deadline does.
  if (err) status = err.failure() == lib::Canceled().failure() ? "canceled" : "failure";

  tracing::Span* span = span_.get();
  if (span != nullptr) {
    if (err) span->SetTag("error", true);
    // Only -1 means not reported; a count of 0 is a real result and gets its tag.
    if (r.scanned != -1) span->SetTag("db.clientRowsScanned", r.scanned);
    if (r.affected != -1) span->SetTag("db.rowsAffected", r.affected);
  }

  const logging::Logger logger = logging::From(ctx_);
  const bool log = logger.Enabled(logging::InfoLevel);
  // err is empty here, so status is "success". The four calls differ only in the row counts,
  // because a count that was not reported is left out rather than logged as null.
  if (log && !err && cmd_ != nullptr) {
    // The common case, written straight into the line.
    const std::string ms = durationMS(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
    const loggedCommand logged{cmd_};
    constexpr const char* kMessage = "Database operation";
    if (r.scanned != -1 && r.affected != -1) {
      logger.Info(kMessage, "status", status, "durationMS", ms, "operation", cmd_->operation(), "command", logged,
                  "clientRowsScanned", r.scanned, "rowsAffected", r.affected, "error", nullptr);
    } else if (r.scanned != -1) {
      logger.Info(kMessage, "status", status, "durationMS", ms, "operation", cmd_->operation(), "command", logged,
                  "clientRowsScanned", r.scanned, "error", nullptr);
    } else if (r.affected != -1) {
      logger.Info(kMessage, "status", status, "durationMS", ms, "operation", cmd_->operation(), "command", logged,
                  "rowsAffected", r.affected, "error", nullptr);
    } else {
      logger.Info(kMessage, "status", status, "durationMS", ms, "operation", cmd_->operation(), "command", logged,
                  "error", nullptr);
    }
  } else if (log || span != nullptr) {
    // Reached by failures, by calls without a command, and by successes that are traced but not
    // logged. The log and the span share one inspection of the error, each guarded by its own
    // check.
    logging::FieldsBuilder fields;
    if (log) {
      fields.AddFields("status", status, "durationMS",
                       durationMS(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)));
      if (cmd_ != nullptr) fields.AddFields("operation", cmd_->operation(), "command", loggedCommand{cmd_});
      if (r.scanned != -1) fields.AddFields("clientRowsScanned", r.scanned);
      if (r.affected != -1) fields.AddFields("rowsAffected", r.affected);
    }
    if (!err) {
      if (log) fields.AddFields("error", nullptr);
    } else {
      if (log) fields.AddFields("error", err, "type", errors::FailureTypeName(err));
      // Only an error that is itself of one of these kinds gets the details.
      if (const auto* pe = dynamic_cast<const pg::PgError*>(err.failure())) {
        const std::string code_name = pe->CodeName();
        const std::string class_name = pe->ClassName();
        if (log) fields.AddFields("code", pe->Code(), "codeName", code_name, "className", class_name);
        if (span != nullptr) {
          span->SetTag("db.pq.error.code", pe->Code());
          span->SetTag("db.pq.error.codeName", code_name);
          span->SetTag("db.pq.error.className", class_name);
        }
      } else if (const auto* ne = dynamic_cast<const pg::NetError*>(err.failure())) {
        if (log) {
          fields.AddFields("op", ne->Op(), "net", ne->Net());
          // The log shows a missing source as null, while the span tag below carries the string as
          // it is.
          if (ne->Source().empty()) {
            fields.AddFields("source", nullptr);
          } else {
            fields.AddFields("source", ne->Source());
          }
          fields.AddFields("addr", ne->Addr());
        }
        if (span != nullptr) {
          span->SetTag("net.error.op", ne->Op());
          span->SetTag("net.error.net", ne->Net());
          span->SetTag("net.error.source", ne->Source());
          span->SetTag("net.error.addr", ne->Addr());
        }
      }
      if (span != nullptr) span->LogKV("db.error", err.Message());
    }
    if (log) logger.Info("Database operation", fields);
  }

  if (cmd_ != nullptr) {
    // The acquire load pairs with the release store in MustRegisterMetrics, so a thread that sees
    // the pointer also sees the finished histogram.
    if (metrics::HistogramVec* h = g_histogram.load(std::memory_order_acquire)) {
      // The values must follow the label order given at registration, operation then status. The
      // sample is in seconds, so 12.345 ms is observed as 0.012345.
      h->WithLabelValues({cmd_->operation(), std::string_view(status)})
          .Observe(std::chrono::duration<double>(duration).count());
    }
  }
  if (span != nullptr) span->Finish();
  // err refers into r, so the move has to wait until nothing reads err any more.
  return std::move(r.err);
}

}  // namespace detail

void MustRegisterMetrics(std::string_view ns, std::vector<double> buckets) {
  metrics::HistogramOpts opts;
  opts.ns = std::string(ns);
  opts.name = "db_duration_seconds";
  opts.help = "Database latency distributions";
  opts.buckets = buckets.empty() ? metrics::DefBuckets() : std::move(buckets);
  auto histogram = std::make_shared<metrics::HistogramVec>(opts, std::vector<std::string>{"operation", "status"});
  // The registry keeps the histogram for the life of the process.
  metrics::DefaultRegistry().MustRegister(histogram);
  // Stored only after MustRegister has returned: the registry then shares ownership, so the raw
  // pointer outlives the local shared_ptr. If registration throws, the previous pointer stays in
  // place.
  g_histogram.store(histogram.get(), std::memory_order_release);
}

}  // namespace lib::sql::sqlx
