/*
 * Checks the combined propagator through header carriers held in memory: what injection writes,
 * how extraction chooses between the formats, which inputs fail, and that ids survive a round
 * trip. Table-driven cases print their name on failure. The injection counters are process-wide,
 * so the counting test compares against values read beforehand.
 */
#include "lib/observability/tracing/propagation.h"

#include <gtest/gtest.h>

#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/text_format.h"

namespace lib::observability::tracing {
namespace {

// The ids are shorter than 16 digits, so that padding shows in the injected headers.
SpanContext sample() {
  SpanContext sc;
  sc.trace_id_low = 0xabc;
  sc.span_id = 0x1f;
  sc.parent_id = 0x2;
  sc.sampled = true;
  return sc;
}

TEST(CustomPropagator, InjectsBothFormatsAndCountsThem) {
  auto p = newCustomHTTPHeaderPropagator();
  double zipkin = httpReqs().WithLabelValues({"zipkinInjector"}).Value();
  double jaeger = httpReqs().WithLabelValues({"jaegerInjector"}).Value();
  SpanContext sc = sample();
  // The space tells the two baggage encodings apart: unchanged under B3, a plus sign under
  // uberctx-.
  sc.baggage = {{"user", "a b"}};
  HeaderCarrier h;
  ASSERT_FALSE(p->Inject(sc, h));
  EXPECT_EQ(*h.Get("X-B3-TraceId"), "0000000000000abc");
  EXPECT_EQ(*h.Get("x-b3-spanid"), "000000000000001f");
  EXPECT_EQ(*h.Get("x-b3-parentspanid"), "0000000000000002");
  EXPECT_EQ(*h.Get("x-b3-sampled"), "1");
  // Absent rather than 0, because sample leaves debug unset.
  EXPECT_EQ(h.Get("x-b3-flags"), nullptr);
  EXPECT_EQ(*h.Get("baggage-user"), "a b");
  // %3A is the escaped colon; the last field is 1 for sampled without debug.
  EXPECT_EQ(*h.Get("uber-trace-id"), "0000000000000abc%3A000000000000001f%3A0000000000000002%3A1");
  EXPECT_EQ(*h.Get("uberctx-user"), "a+b");
  EXPECT_EQ(httpReqs().WithLabelValues({"zipkinInjector"}).Value(), zipkin + 1);
  EXPECT_EQ(httpReqs().WithLabelValues({"jaegerInjector"}).Value(), jaeger + 1);

  // Looks for the family in the default registry's text output, which checks registration as well
  // as counting.
  auto text = metrics::GatherText(metrics::DefaultRegistry());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("# HELP trace_injection_total How many injection processed, partitioned by zipkin and "
                       "jaeger injections.\n# TYPE trace_injection_total counter\n"),
            std::string::npos);
}

TEST(CustomPropagator, ExtractsEitherFormat) {
  auto p = newCustomHTTPHeaderPropagator();
  // In the preferred case uber-trace-id says sampled, yet false is expected: the B3 headers win
  // whole and carry no sampled header. In the fallback case zz is no hex, so B3 reports corruption
  // and 7:8:0:1 is used.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t trace_high, trace_low, span;
    bool sampled;
  } cases[] = {
      {"b3 only", {{"X-B3-TraceId", "463ac35c9f6413ad48485a3953bb6124"}, {"X-B3-SpanId", "a2fb4a1d1a96d312"},
                   {"X-B3-Sampled", "1"}},
       0x463ac35c9f6413ad, 0x48485a3953bb6124, 0xa2fb4a1d1a96d312, true},
      {"uber only, encoded", {{"Uber-Trace-Id", "abc%3Adef%3A0%3A0"}}, 0, 0xabc, 0xdef, false},
      {"uber only, raw", {{"uber-trace-id", "abc:def:1:1"}}, 0, 0xabc, 0xdef, true},
      {"b3 preferred", {{"uber-trace-id", "1:2:0:1"}, {"x-b3-traceid", "5"}, {"x-b3-spanid", "6"}}, 0, 5, 6, false},
      {"bad b3 falls back", {{"x-b3-traceid", "zz"}, {"uber-trace-id", "7:8:0:1"}}, 0, 7, 8, true},
  };
  for (const auto& c : cases) {
    HeaderCarrier h;
    h.headers = c.headers;
    auto sc = p->Extract(h);
    ASSERT_TRUE(sc.ok()) << c.name << ": " << sc.error().Message();
    EXPECT_EQ(sc->trace_id_high, c.trace_high) << c.name;
    EXPECT_EQ(sc->trace_id_low, c.trace_low) << c.name;
    EXPECT_EQ(sc->span_id, c.span) << c.name;
    EXPECT_EQ(sc->sampled, c.sampled) << c.name;
  }
}

TEST(CustomPropagator, ExtractFailures) {
  auto p = newCustomHTTPHeaderPropagator();
  HeaderCarrier none;
  EXPECT_TRUE(p->Extract(none).error().Is(ErrSpanContextNotFound()));
  HeaderCarrier corrupt;
  // Two fields instead of four: the header is present but unreadable, which must not pass for
  // missing.
  corrupt.Set("uber-trace-id", "abc:def");
  EXPECT_TRUE(p->Extract(corrupt).error().Is(ErrSpanContextCorrupted()));
}

TEST(CustomPropagator, ExtractsDebugIDAndBaggageHeaders) {
  auto p = newCustomHTTPHeaderPropagator();
  using Baggage = std::vector<std::pair<std::string, std::string>>;
  // A case with found false expects the not-found error; found with valid false expects a context
  // that carries only a debug id. Header order matters where a key repeats: uberctx-k gives 1,
  // then jaeger-baggage replaces it with 2.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool found;
    bool valid;
    std::string debug_id;
    Baggage baggage;
  } cases[] = {
      {"debug id only", {{"Jaeger-Debug-Id", "req%2042"}}, true, false, "req 42", {}},
      {"debug id undecodable is raw", {{"jaeger-debug-id", "a%zz"}}, true, false, "a%zz", {}},
      {"debug id with baggage",
       {{"jaeger-debug-id", "x"}, {"jaeger-baggage", "k1=v1, k2 = a%20b, k3=x%3Dy"}},
       true, false, "x", {{"k1", "v1"}, {"k2", " a b"}}},  // k3 decodes to two "="
      {"baggage with trace, malformed pairs skipped",
       {{"uber-trace-id", "abc:def:0:1"}, {"jaeger-baggage", "a=1,,b,c=2=3,=4, d=%20x"}, {"uberctx-e", "5"}},
       true, true, "", {{"a", "1"}, {"d", " x"}, {"e", "5"}}},
      {"later value replaces", {{"uber-trace-id", "abc:def:0:1"}, {"uberctx-k", "1"}, {"jaeger-baggage", "k=2"}},
       true, true, "", {{"k", "2"}}},
      {"debug id kept beside a trace", {{"uber-trace-id", "abc:def:0:1"}, {"jaeger-debug-id", "x"}}, true, true,
       "x", {}},
      {"baggage alone is no context", {{"jaeger-baggage", "k=v"}}, false, false, "", {}},
      {"empty debug id is no context", {{"jaeger-debug-id", ""}}, false, false, "", {}},
  };
  for (const auto& c : cases) {
    HeaderCarrier h;
    h.headers = c.headers;
    auto sc = p->Extract(h);
    if (!c.found) {
      EXPECT_TRUE(sc.error().Is(ErrSpanContextNotFound())) << c.name;
      continue;
    }
    ASSERT_TRUE(sc.ok()) << c.name << ": " << sc.error().Message();
    EXPECT_EQ(sc->IsValid(), c.valid) << c.name;
    // A context without a trace is accepted here only as a holder of a debug id.
    EXPECT_EQ(sc->IsDebugIDContainerOnly(), !c.valid) << c.name;
    EXPECT_EQ(sc->debug_id, c.debug_id) << c.name;
    EXPECT_EQ(sc->baggage, c.baggage) << c.name;
  }
}

TEST(CustomPropagator, RoundTrips128BitIds) {
  auto p = newCustomHTTPHeaderPropagator();
  SpanContext sc = sample();
  // A high half of 1 makes the id 32 digits long, and debug with sampled turns the Jaeger flags
  // into 3.
  sc.trace_id_high = 0x1;
  sc.debug = true;
  HeaderCarrier h;
  ASSERT_FALSE(p->Inject(sc, h));
  EXPECT_EQ(*h.Get("x-b3-flags"), "1");
  // Without uber-trace-id the B3 headers answer. Without x-b3-traceid the B3 context is
  // incomplete, so extraction falls through to the Jaeger header; both routes must give the same
  // id and debug flag.
  for (const char* drop : {"uber-trace-id", "x-b3-traceid"}) {
    HeaderCarrier one;
    for (const auto& [k, v] : h.headers) {
      if (k != drop) one.Set(k, v);
    }
    auto got = p->Extract(one);
    ASSERT_TRUE(got.ok()) << drop;
    EXPECT_EQ(got->TraceIDString(), "00000000000000010000000000000abc");
    EXPECT_TRUE(got->debug);
  }
}

}  // namespace
}  // namespace lib::observability::tracing
