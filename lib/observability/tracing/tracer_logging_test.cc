/*
 * Checks the log entries written for finished spans and for tracer errors. Each test points a
 * logger at a string stream, runs the code, then parses the stream back as JSON lines and compares
 * single fields. The entry count is asserted before any entry is indexed.
 */
#include "lib/observability/tracing/tracer_logging.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/json/value.h"

namespace lib::observability::tracing {
namespace {

// One parsed entry per line written.
std::vector<lib::json::Value> entriesOf(const std::ostringstream& out) {
  std::vector<lib::json::Value> got;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    auto v = lib::json::Parse(line);
    // A line that is not JSON fails the test but is skipped, so the remaining entries can still be
    // compared.
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) got.push_back(std::move(*v));
  }
  return got;
}

// A missing key and a value that is not a string both give "<absent>", so an id logged as a number
// would fail the comparison.
std::string text(const lib::json::Value& entry, std::string_view key) {
  const lib::json::Value* v = entry.Find(key);
  return v && v->is_string() ? v->as_string() : "<absent>";
}

TEST(SpanReporter, LogsIdsOfFinishedSpans) {
  // Trace ids are padded and the other ids are not: 0xab becomes 16 digits, while 0xcd stays "cd".
  // A non-zero high half widens the trace id to 32 digits.
  struct Case {
    const char* name;
    SpanContext context;
    const char* trace_id;
    const char* span_id;
    const char* parent_id;
  } cases[] = {
      {"root span", {.trace_id_low = 0xab, .span_id = 0xcd}, "00000000000000ab", "cd", "0"},
      {"child span", {.trace_id_low = 0x1234567890abcdef, .span_id = 0x10, .parent_id = 0xff}, "1234567890abcdef",
       "10", "ff"},
      {"128-bit trace id", {.trace_id_high = 0x1, .trace_id_low = 0x2, .span_id = 0x3},
       "00000000000000010000000000000002", "3", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto logger = logging::NewWithOutput("ambry", out);
    // Without debug enabled, Report returns before it writes the span entry.
    logger.SetLevel(logging::DebugLevel);
    SpanReporter reporter(logger);
    FinishedSpan span;
    span.context = c.context;
    span.operation = "FindRecords";
    reporter.Report(span);
    auto entries = entriesOf(out);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text(entries[0], "level"), "DEBUG");
    EXPECT_EQ(text(entries[0], "message"), "Span finished");
    EXPECT_EQ(text(entries[0], "traceID"), c.trace_id);
    EXPECT_EQ(text(entries[0], "spanID"), c.span_id);
    EXPECT_EQ(text(entries[0], "parentSpanID"), c.parent_id);
    EXPECT_EQ(text(entries[0], "operation"), "FindRecords");
  }
}

TEST(SpanReporter, WarnsForSpanWithoutIds) {
  std::ostringstream out;
  SpanReporter reporter(logging::NewWithOutput("ambry", out));
  // A default span has zero ids, so its context is invalid. Debug is not switched on here, because
  // the warning does not depend on it.
  reporter.Report(FinishedSpan{});
  auto entries = entriesOf(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "level"), "WARN");
  EXPECT_EQ(text(entries[0], "message"), "cannot extract jaeger span for logging");
}

TEST(JaegerLogger, ErrorAndInfof) {
  std::ostringstream out;
  auto logger = newJaegerLogger(logging::NewWithOutput("ambry", out));
  logger.Error("error sending spans over UDP: connection refused");
  logger.Infof("Initializing logging reporter for %s", "ambry");
  auto entries = entriesOf(out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text(entries[0], "level"), "ERROR");
  EXPECT_EQ(text(entries[0], "message"), "jaeger tracer error");
  EXPECT_EQ(text(entries[0], "error"), "error sending spans over UDP: connection refused");
  EXPECT_EQ(text(entries[1], "level"), "INFO");
  EXPECT_EQ(text(entries[1], "message"), "Initializing logging reporter for ambry");

  JaegerLogger silent;
  silent.Error("dropped");  // an empty logger writes nothing and does not fail
}

}  // namespace
}  // namespace lib::observability::tracing
