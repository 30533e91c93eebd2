/*
 * Checks the tracing handler by running it on made-up requests and reading the finished spans back
 * from a MemoryTracer. The tests cover where the span's trace and parent come from, which tags the
 * request and the answer leave on it, and what happens when the handler throws or the tracer is a
 * no-op. They build a fresh tracer and handler for each case, so an expected span count of 1
 * refers to that one request.
 */
#include "lib/observability/tracing/http_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/http/request.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/tracing/http_test_util.h"

namespace lib::observability::tracing {
namespace {

using tracingtest::MemoryTracer;
using tracingtest::Tag;

// Sets no app id, which lets the tag test check for an empty "appId".
lib::http::Request requestWithContext(std::string method, std::string target) {
  auto r = lib::http::MakeRequest(std::move(method), std::move(target));
  r.context = contextutils::WithOperationID(r.context, "FindRecords");
  r.context = contextutils::WithRequestID(r.context, "req-1");
  r.context = contextutils::WithTenantID(r.context, "acme");
  return r;
}

// Short ids and colons written as %3A have to parse as well: "def%3A22%3A0%3A1" gives trace 0xdef
// and parent 0x22. A header that can't be parsed counts like no header, so a new trace starts
// instead of the request failing.
TEST(TracingHandler, ContinuesIncomingTraceOfEitherFormat) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    uint64_t want_trace;   // 0: a new trace
    uint64_t want_parent;  // the caller's span
  } cases[] = {
      {"B3 only",
       {{"X-B3-TraceId", "0000000000000abc"}, {"X-B3-SpanId", "000000000000001f"}, {"X-B3-Sampled", "1"}},
       0xabc,
       0x1f},
      {"uber-trace-id only", {{"uber-trace-id", "0000000000000def:0000000000000021:0:1"}}, 0xdef, 0x21},
      {"uber-trace-id encoded", {{"Uber-Trace-Id", "def%3A22%3A0%3A1"}}, 0xdef, 0x22},
      {"no headers", {}, 0, 0},
      {"corrupt header", {{"uber-trace-id", "not-a-trace"}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTracer mt;
    // Keeps the handler's span for the checks that run after the request's context has been
    // restored.
    SpanPtr seen;
    auto handler = NewTracingHandler(
        [&](lib::http::ResponseWriter&, lib::http::Request& r) { seen = SpanFromContext(r.context); }, mt.tracer);
    auto req = requestWithContext("GET", "/acme/ambry/v1beta1/collections?limit=1");
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    lib::http::ResponseRecorder rec;
    handler(rec, req);

    auto spans = mt.reporter->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const FinishedSpan& s = spans[0];
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Context().span_id, s.context.span_id);  // the handler saw the server span
    EXPECT_FALSE(HasSpan(req.context));                       // the caller's context is given back
    EXPECT_EQ(s.operation, "FindRecords");
    if (c.want_trace != 0) {
      EXPECT_EQ(s.context.trace_id_low, c.want_trace);
    } else {
      // A new trace still needs an id of its own; the check below expects its parent to be 0.
      EXPECT_NE(s.context.trace_id_low, 0u);
    }
    EXPECT_EQ(s.context.parent_id, c.want_parent);
  }
}

// The wrapper must observe the answer without changing it. Writing "hello" without a WriteHeader
// expects status 200 and size 5; a 503 with the body "{}" expects size 2 and the error tag.
TEST(TracingHandler, SetsRequestAndResponseTags) {
  struct Case {
    const char* name;
    lib::http::HandlerFunc handler;
    int64_t want_status;
    // No value means that the size tag must be missing, not that it is 0.
    std::optional<int64_t> want_size;
    bool want_error;
  } cases[] = {
      {"nothing written", [](lib::http::ResponseWriter&, lib::http::Request&) {}, 200, std::nullopt, false},
      {"body", [](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("hello"); }, 200, 5, false},
      {"client error", [](lib::http::ResponseWriter& w, lib::http::Request&) { w.WriteHeader(404); }, 404,
       std::nullopt, false},
      {"server error",
       [](lib::http::ResponseWriter& w, lib::http::Request&) {
         w.WriteHeader(503);
         (void)w.Write("{}");
       },
       503, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTracer mt;
    auto handler = NewTracingHandler(c.handler, mt.tracer);
    auto req = requestWithContext("POST", "/acme/ambry/v1beta1/collections/c1/records?x=1");
    lib::http::ResponseRecorder rec;
    handler(rec, req);
    auto spans = mt.reporter->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const FinishedSpan& s = spans[0];
    EXPECT_EQ(Tag(s, "span.kind"), TagValue(std::string("server")));
    EXPECT_EQ(Tag(s, "http.method"), TagValue(std::string("POST")));
    EXPECT_EQ(Tag(s, "http.url"), TagValue(std::string("/acme/ambry/v1beta1/collections/c1/records?x=1")));
    EXPECT_EQ(Tag(s, "component"), TagValue(std::string(kServerComponent)));
    EXPECT_EQ(Tag(s, "http.request_id"), TagValue(std::string("req-1")));
    EXPECT_EQ(Tag(s, "tenant"), TagValue(std::string("acme")));
    EXPECT_EQ(Tag(s, "appId"), TagValue(std::string("")));  // always set, empty when absent
    EXPECT_EQ(Tag(s, "http.status_code"), TagValue(c.want_status));
    if (c.want_size) {
      EXPECT_EQ(Tag(s, "http.response_size"), TagValue(*c.want_size));
    } else {
      EXPECT_FALSE(Tag(s, "http.response_size"));
    }
    // Compares only whether the tag exists: the 404 case must leave it out, the 503 case must set
    // it.
    EXPECT_EQ(Tag(s, "error").has_value(), c.want_error);
    EXPECT_EQ(rec.status(), c.want_status);  // the answer itself is untouched
  }
}

TEST(TracingHandler, ThrowingHandlerEndsSpanWithError) {
  MemoryTracer mt;
  auto handler = NewTracingHandler(
      [](lib::http::ResponseWriter&, lib::http::Request&) { throw std::runtime_error("boom"); }, mt.tracer);
  auto req = requestWithContext("GET", "/acme/x");
  lib::http::ResponseRecorder rec;
  // The wrapper has to let the handler's exception through; the checks after this one cover what
  // it cleans up on that path.
  EXPECT_THROW(handler(rec, req), std::runtime_error);
  // The earlier context comes back on the exception path too.
  EXPECT_FALSE(HasSpan(req.context));
  auto spans = mt.reporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(Tag(spans[0], "error"), TagValue(true));
  EXPECT_FALSE(Tag(spans[0], "http.status_code"));  // nothing was answered yet
}

TEST(TracingHandler, NoopTracerLeavesRequestAlone) {
  // Starts as true, so the test also fails when the handler isn't run at all.
  bool had_span = true;
  auto handler = NewTracingHandler(
      [&](lib::http::ResponseWriter&, lib::http::Request& r) { had_span = HasSpan(r.context); },
      std::make_shared<NoopTracer>());
  auto req = requestWithContext("GET", "/acme/x");
  // A header in the accepted format, so that a span missing from the context is due to the no-op
  // tracer and not to a failed extraction.
  req.headers.Add("uber-trace-id", "def:21:0:1");
  lib::http::ResponseRecorder rec;
  handler(rec, req);
  EXPECT_FALSE(had_span);
}

}  // namespace
}  // namespace lib::observability::tracing
