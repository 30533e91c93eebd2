// The database operation observer: every call that reaches PostgreSQL runs
// inside observeOperation, which opens a client span, times the call, logs
// one info line "Database operation" with the outcome, the logged command and
// the PostgreSQL or network error details, and feeds the latency histogram
// (once MustRegisterMetrics has made it). Used by DB, by the cluster
// connector ("connect") and by the service's own pool functions.
// Thread-safe: the observer holds no lock; the histogram is set once at
// start-up before the first database call and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/observability/tracing/tracer.h"
#include "lib/sql/sqlx/command.h"

namespace lib::sql::sqlx {

// What a step reports: scanned and affected rows (-1: not reported) and its
// error.
struct StepResult {
  int64_t scanned = -1;
  int64_t affected = -1;
  Error err;
};

namespace detail {

// One observed call: the span and the start time, then the log line and the
// histogram observation in Finish.
class Observation {
 public:
  Observation(const Context& ctx, std::string_view sqlxOperation, const observableCommand* cmd);
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  // The span's call context, for the step.
  const Context& context() const { return span_ ? span_ctx_ : ctx_; }
  // Logs, observes and finishes the span; returns r.err unchanged.
  Error Finish(StepResult r);

 private:
  std::chrono::steady_clock::time_point start_;
  const Context& ctx_;
  const observableCommand* cmd_;
  observability::tracing::SpanPtr span_;
  Context span_ctx_;
};

}  // namespace detail

// Runs step (a callable from the span's context to StepResult) as the sqlx
// operation sqlxOperation ("exec", "select", ..., "connect") with the
// command cmd (nullptr for connection attempts). Returns the step's error
// unchanged.
template <class F>
Error observeOperation(const Context& ctx, std::string_view sqlxOperation, const observableCommand* cmd, F&& step) {
  detail::Observation o(ctx, sqlxOperation, cmd);
  return o.Finish(std::forward<F>(step)(o.context()));
}

// Creates the histogram "<namespace>_db_duration_seconds" (labels "operation"
// and "status"; the default buckets when buckets is empty) and registers it
// in the default registry. Throws std::logic_error when the registry refuses
// it (a second registration): start-up cannot go on.
void MustRegisterMetrics(std::string_view ns, std::vector<double> buckets = {});

}  // namespace lib::sql::sqlx
