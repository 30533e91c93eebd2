/*
 * Exercises the no-op tracer, the recording tracer and the samplers through their public
 * interface. The recording tests give a tracer a sampler and an in-memory reporter, start and
 * finish spans, then inspect what reached the reporter. Reported spans appear in the order they
 * were finished, so a child finished before its parent comes first. Propagation is checked with
 * plain header lists in both directions.
 */
#include "lib/observability/tracing/recording_tracer.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace lib::observability::tracing {
namespace {

TEST(NoopTracer, CostsNothingAndKeepsContext) {
  NoopTracer tracer;
  lib::Context ctx;
  auto [span, child] = StartSpanFromContext(ctx, "op", tracer);
  EXPECT_EQ(span, SpanFromContext(ctx));  // the one static no-op span
  // The no-op tracer hands back the context unchanged, so the child context carries no span
  // either.
  EXPECT_FALSE(HasSpan(child));
  span->SetTag("k", "v");
  span->Finish();
  EXPECT_FALSE(span->Context().IsValid());
  HeaderCarrier h;
  // An Error that tests false means success; the no-op Inject succeeds without writing a header.
  EXPECT_FALSE(tracer.Inject(span->Context(), h));
  EXPECT_TRUE(h.headers.empty());
}

TEST(RecordingTracer, ChildSpansContinueTheTrace) {
  auto reporter = std::make_shared<InMemoryReporter>();
  auto tracer = RecordingTracer::New({.sampler = NewConstSampler(true), .reporter = reporter});
  lib::Context ctx;
  auto [root, root_ctx] = StartSpanFromContext(ctx, "FindRecordsExec", *tracer);
  auto [child, child_ctx] = StartSpanFromContext(root_ctx, "parseRows", *tracer);
  child->SetTag("tenant", "t1");
  // The int is widened to int64_t by TagArg, which is why it is read back as int64_t below.
  child->SetTag("db.rowsAffected", 3);
  child->SetTag("error", true);
  child->LogKV("db.error", "boom");
  child->Finish();
  child->Finish();  // once only
  root->Finish();

  auto spans = reporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // The child was finished first, so it is at index 0 and the root at index 1.
  const auto& c = spans[0];
  const auto& r = spans[1];
  EXPECT_EQ(c.operation, "parseRows");
  EXPECT_EQ(r.operation, "FindRecordsExec");
  EXPECT_EQ(c.context.trace_id_low, r.context.trace_id_low);
  EXPECT_EQ(c.context.parent_id, r.context.span_id);
  EXPECT_EQ(r.context.parent_id, 0u);
  ASSERT_EQ(c.tags.size(), 3u);
  EXPECT_EQ(std::get<std::string>(c.tags[0].second), "t1");
  EXPECT_EQ(std::get<int64_t>(c.tags[1].second), 3);
  EXPECT_EQ(std::get<bool>(c.tags[2].second), true);
  ASSERT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.logs[0].fields[0].first, "db.error");
  EXPECT_EQ(SpanFromContext(child_ctx), child);
}

TEST(RecordingTracer, UnsampledSpansRecordNothingButPropagate) {
  auto reporter = std::make_shared<InMemoryReporter>();
  // A probability of 0 rejects each new trace, so a span recorded further down must owe its
  // sampling to the incoming parent.
  auto tracer = RecordingTracer::New({.sampler = NewProbabilisticSampler(0), .reporter = reporter});
  auto span = tracer->StartSpan("op");
  span->SetTag("k", "v");
  span->Finish();
  EXPECT_TRUE(reporter->Spans().empty());
  HeaderCarrier h;
  ASSERT_FALSE(tracer->Inject(span->Context(), h));
  // The negative decision is sent on as well, so the next service can follow it.
  EXPECT_EQ(*h.Get("x-b3-sampled"), "0");
  // A sampled incoming parent is honoured regardless of the local sampler.
  auto parent = tracer->Extract([] {
    HeaderCarrier in;
    in.Set("uber-trace-id", "abc:def:0:1");
    return in;
  }());
  ASSERT_TRUE(parent.ok());
  // The options hold only a pointer to the parent context, so parent must stay alive during the
  // call.
  auto child = tracer->StartSpan("served", {.parent = &*parent});
  child->Finish();
  ASSERT_EQ(reporter->Spans().size(), 1u);
  // In "abc:def:0:1" the fields are trace id, span id, parent id and flags, all in hex. The
  // incoming span id 0xdef therefore becomes the parent of the new span.
  EXPECT_EQ(reporter->Spans()[0].context.parent_id, 0xdefu);
}

TEST(RecordingTracer, DebugIDStartsSampledDebugTrace) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool new_trace;
    bool debug;
    const char* debug_tag;  // nullptr: no "jaeger-debug-id" tag
  } cases[] = {
      {"debug id only", {{"jaeger-debug-id", "req-1"}, {"jaeger-baggage", "k=v"}}, true, true, "req-1"},
      {"trace present, debug id ignored", {{"uber-trace-id", "abc:def:0:1"}, {"jaeger-debug-id", "req-2"}}, false,
       false, nullptr},
  };
  for (const auto& c : cases) {
    auto reporter = std::make_shared<InMemoryReporter>();
    // The local sampler would drop every new trace.
    auto tracer = RecordingTracer::New({.sampler = NewConstSampler(false), .reporter = reporter});
    HeaderCarrier in;
    in.headers = c.headers;
    auto parent = tracer->Extract(in);
    ASSERT_TRUE(parent.ok()) << c.name;
    auto span = tracer->StartSpan("served", {.parent = &*parent, .tags = {{"span.kind", "server"}}});
    // Putting the served span into a fresh context makes it the parent of "inner".
    auto [child, child_ctx] = StartSpanFromContext(ContextWithSpan(lib::Context(), span), "inner", *tracer);
    child->Finish();
    span->Finish();

    auto spans = reporter->Spans();
    ASSERT_EQ(spans.size(), 2u) << c.name;
    const auto& served = spans[1].context;
    EXPECT_TRUE(served.IsValid()) << c.name;
    EXPECT_TRUE(served.sampled) << c.name;
    EXPECT_EQ(served.debug, c.debug) << c.name;
    // The debug id serves only to start the trace: it ends up as a tag and is not kept in the new
    // span's context.
    EXPECT_EQ(served.debug_id, "") << c.name;
    if (c.new_trace) {
      EXPECT_EQ(served.parent_id, 0u) << c.name;
      // Baggage that arrives beside a lone debug id must survive although a new trace is started.
      EXPECT_EQ(served.baggage, parent->baggage) << c.name;
    } else {
      EXPECT_EQ(served.trace_id_low, 0xabcu) << c.name;
    }
    const auto& tags = spans[1].tags;
    auto tag = std::find_if(tags.begin(), tags.end(), [](const auto& t) { return t.first == "jaeger-debug-id"; });
    if (c.debug_tag) {
      ASSERT_NE(tag, tags.end()) << c.name;
      EXPECT_EQ(std::get<std::string>(tag->second), c.debug_tag) << c.name;
    } else {
      EXPECT_EQ(tag, tags.end()) << c.name;
    }
    // Children continue the debug trace and are not tagged again.
    EXPECT_EQ(spans[0].context.trace_id_low, served.trace_id_low) << c.name;
    EXPECT_EQ(spans[0].context.debug, c.debug) << c.name;
    EXPECT_TRUE(std::none_of(spans[0].tags.begin(), spans[0].tags.end(),
                             [](const auto& t) { return t.first == "jaeger-debug-id"; }))
        << c.name;

    HeaderCarrier out;
    ASSERT_FALSE(tracer->Inject(served, out));
    // The flags header is expected for debug traces only, so its mere presence is compared with
    // the debug flag.
    EXPECT_EQ(out.Get("x-b3-flags") != nullptr, c.debug) << c.name;
  }
}

TEST(RecordingTracer, CloseStopsReporting) {
  auto reporter = std::make_shared<InMemoryReporter>();
  auto tracer = RecordingTracer::New({.sampler = NewConstSampler(true), .reporter = reporter});
  auto span = tracer->StartSpan("late");
  // The span is still open when the tracer closes, so finishing it afterwards must report nothing.
  tracer->Close();
  span->Finish();
  EXPECT_TRUE(reporter->Spans().empty());
}

TEST(Samplers, RateLimitingAllowsBurstOfOne) {
  // At 0.001 spans per second the first call uses up the single credit, and the next would take
  // about 1000 seconds to build up, so the second call is refused.
  auto s = NewRateLimitingSampler(0.001);
  EXPECT_TRUE(s->IsSampled(1, "op"));
  EXPECT_FALSE(s->IsSampled(2, "op"));
  auto all = NewProbabilisticSampler(1);
  // The largest possible id checks the upper end of the range: a probability of 1 must not exclude
  // it.
  EXPECT_TRUE(all->IsSampled(~0ull, "op"));
}

}  // namespace
}  // namespace lib::observability::tracing
