// The tracer's log output through the structured logger: JaegerLogger is the
// tracer client's logger (its errors, such as spans the agent reporter could
// not send, and its info lines) and SpanReporter writes one debug entry per
// finished span.
// Thread-safe: both are immutable and may be used from any thread.
#pragma once

#include <string_view>

#include "lib/format/format.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/tracing/recording_tracer.h"

namespace lib::observability::tracing {

class JaegerLogger {
 public:
  // Writes nothing.
  JaegerLogger() = default;
  explicit JaegerLogger(logging::Logger logger) : logger_(std::move(logger)) {}

  // The error entry "jaeger tracer error" whose "error" is message.
  void Error(std::string_view message) const;
  // The info entry of format filled with args.
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    if (!logger_.Enabled(logging::InfoLevel)) return;
    const std::string text = lib::format::Sprintf(format, args...);
    logger_.Info(text);
  }

 private:
  logging::Logger logger_;
};

JaegerLogger newJaegerLogger(logging::Logger logger);

// Logs every finished span: debug "Span finished" with "traceID" (16 or 32
// hex digits), "spanID", "parentSpanID" (hex, 0 for a root span) and
// "operation"; warn "cannot extract jaeger span for logging" for a span
// without valid ids.
class SpanReporter : public Reporter {
 public:
  explicit SpanReporter(logging::Logger logger) : logger_(std::move(logger)) {}
  void Report(const FinishedSpan& span) override;
  // Flushes the logger's output.
  void Close() override;

 private:
  logging::Logger logger_;
};

std::unique_ptr<SpanReporter> NewSpanReporter(logging::Logger logger);

}  // namespace lib::observability::tracing
