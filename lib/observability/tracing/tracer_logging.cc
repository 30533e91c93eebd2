/*
 * Forwards tracing errors and finished spans to the structured logger. Report checks the span's
 * ids before the debug level, so a span without valid ids is warned about even when debug entries
 * are off.
 */
#include "lib/observability/tracing/tracer_logging.h"

#include <cstdio>

#include "lib/errors/error.h"

namespace lib::observability::tracing {

void JaegerLogger::Error(std::string_view message) const {
  // Checked first, so a disabled level costs neither the string copy nor the error object.
  if (!logger_.Enabled(logging::ErrorLevel)) return;
  logger_.Error(errors::New(std::string(message)), "jaeger tracer error");
}

JaegerLogger newJaegerLogger(logging::Logger logger) { return JaegerLogger(std::move(logger)); }

void SpanReporter::Report(const FinishedSpan& span) {
  if (!span.context.IsValid()) {
    logger_.Warn("cannot extract jaeger span for logging");
    return;
  }
  if (!logger_.DebugEnabled()) return;
  // A 64-bit value needs at most 16 hex digits and the terminator, so 20 bytes are enough.
  char span_id[20], parent_id[20];
  std::snprintf(span_id, sizeof span_id, "%llx", static_cast<unsigned long long>(span.context.span_id));
  std::snprintf(parent_id, sizeof parent_id, "%llx", static_cast<unsigned long long>(span.context.parent_id));
  logger_.Debug("Span finished", "traceID", span.context.TraceIDString(), "spanID", std::string_view(span_id),
                "parentSpanID", std::string_view(parent_id), "operation", span.operation);
}

void SpanReporter::Close() { (void)logger_.Flush(); }

std::unique_ptr<SpanReporter> NewSpanReporter(logging::Logger logger) {
  return std::make_unique<SpanReporter>(std::move(logger));
}

}  // namespace lib::observability::tracing
