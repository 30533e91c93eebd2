/*
 * Checks the traced client transport against a fake base: the spans it reports, their parents and
 * tags, and the headers that reach the base. MemoryTracer supplies a tracer whose finished spans
 * can be read back through its reporter, and FakeTransport keeps the requests as sent. The
 * RoundTripper tests send requests made by outgoing() and then compare these records with what
 * they expect. The process-wide tracer is shared state; the test that replaces it installs a no-op
 * tracer again.
 */
#include "lib/observability/tracing/http_client.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/tracing/http_test_util.h"
#include "lib/observability/tracing/propagation.h"

namespace lib::observability::tracing {
namespace {

using tracingtest::MemoryTracer;
using tracingtest::Tag;

// Records the requests it is given and answers with a fixed status, or fails.
class FakeTransport : public lib::http::RoundTripper {
 public:
  // An empty Error, the default, means that calls succeed with the given status.
  explicit FakeTransport(int status, Error failure = {}) : status_(status), failure_(std::move(failure)) {}
  Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    // Recorded before the failure check, so failed calls are kept too. The copy holds the headers
    // that the tracing layers added.
    sent.push_back(request);
    if (failure_) return failure_;
    lib::http::ClientResponse response;
    response.status = status_;
    response.body = "{}";
    return response;
  }
  std::vector<lib::http::ClientRequest> sent;

 private:
  int status_;
  Error failure_;
};

// The URL has a port and a query, so that "http.url" (the whole) and "peer.address" (host and
// port) come out different.
lib::http::ClientRequest outgoing(lib::Context ctx) {
  lib::http::ClientRequest r;
  r.method = "GET";
  r.url = "https://quota.internal:8443/v1/quotas/acme?x=1";
  r.context = std::move(ctx);
  return r;
}

// Sets the three ids and also the operation and component names, so that neither of the client's
// fallback names applies.
lib::Context requestContext() {
  lib::Context ctx;
  ctx = contextutils::WithRequestID(ctx, "req-7");
  ctx = contextutils::WithTenantID(ctx, "acme");
  ctx = contextutils::WithAppID(ctx, "app-9");
  ctx = contextutils::WithClientOperationID(ctx, "GetQuota");
  ctx = contextutils::WithComponent(ctx, "quota-client");
  return ctx;
}

// The pointer goes into spans, so the vector must outlive it; null when no span has the name.
const FinishedSpan* spanNamed(const std::vector<FinishedSpan>& spans, std::string_view name) {
  for (const auto& s : spans) {
    if (s.operation == name) return &s;
  }
  return nullptr;
}

TEST(RoundTripper, InjectsBothFormatsAndCountsInjections) {
  MemoryTracer mt;
  auto base = std::make_shared<FakeTransport>(200);
  std::vector<std::string> calls;
  auto rt = NewRoundTripper(
      base,
      {[&](Span& span, const lib::http::ClientRequest& r) {
         span.SetTag("first", r.method);
         calls.push_back("first");
       },
       [&](Span&, const lib::http::ClientRequest&) { calls.push_back("second"); }},
      mt.tracer);
  auto [parent, ctx] = StartSpanFromContext(requestContext(), "FindRecords", *mt.tracer);

  // The counters may already have grown in this process, so the test compares with their values
  // just before the call.
  const double zipkin = httpReqs().WithLabelValues({"zipkinInjector"}).Value();
  const double jaeger = httpReqs().WithLabelValues({"jaegerInjector"}).Value();
  auto response = rt->RoundTrip(outgoing(ctx));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(httpReqs().WithLabelValues({"zipkinInjector"}).Value(), zipkin + 1);
  EXPECT_EQ(httpReqs().WithLabelValues({"jaegerInjector"}).Value(), jaeger + 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  // Finished before the spans are read, because the reporter's list holds finished spans: parent,
  // root and request span make the 3.
  parent->Finish();

  auto spans = mt.reporter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  const FinishedSpan* root = spanNamed(spans, "GetQuota");
  const FinishedSpan* call = spanNamed(spans, "HTTP GET");
  ASSERT_TRUE(root && call);
  // The expected chain is FindRecords, then GetQuota, then HTTP GET, with the trace id taken over
  // from the parent.
  EXPECT_EQ(root->context.trace_id_low, parent->Context().trace_id_low);
  EXPECT_EQ(root->context.parent_id, parent->Context().span_id);
  EXPECT_EQ(call->context.parent_id, root->context.span_id);

  // The headers carry the request span in both formats, and the ids.
  ASSERT_EQ(base->sent.size(), 1u);
  const lib::http::Headers& h = base->sent[0].headers;
  char trace[17], span[17];
  std::snprintf(trace, sizeof trace, "%016llx", static_cast<unsigned long long>(call->context.trace_id_low));
  std::snprintf(span, sizeof span, "%016llx", static_cast<unsigned long long>(call->context.span_id));
  EXPECT_EQ(h.Get("x-b3-traceid"), trace);
  EXPECT_EQ(h.Get("x-b3-spanid"), span);
  EXPECT_EQ(h.Get("x-b3-sampled"), "1");
  // The first 35 characters are the 16-digit trace id, a colon encoded in 3 characters and the
  // 16-digit span id; the fields after them aren't compared.
  EXPECT_EQ(h.Get("uber-trace-id").substr(0, 16 + 3 + 16), std::string(trace) + "%3A" + span);
  EXPECT_EQ(h.Get("X-Request-ID"), "req-7");
  EXPECT_EQ(h.Get("Ostrel-App-Id"), "app-9");

  struct Want {
    const char* key;
    TagValue value;
  } wants[] = {
      {"span.kind", std::string("client")},
      {"component", std::string("quota-client")},
      {"http.method", std::string("GET")},
      {"http.url", std::string("https://quota.internal:8443/v1/quotas/acme?x=1")},
      {"peer.address", std::string("quota.internal:8443")},
      {"http.request_id", std::string("req-7")},
      {"tenant", std::string("acme")},
      {"appId", std::string("app-9")},
      {"first", std::string("GET")},
      {"http.status_code", int64_t{200}},
  };
  for (const auto& w : wants) EXPECT_EQ(Tag(*call, w.key), w.value) << w.key;
  EXPECT_FALSE(Tag(*call, "error"));
}

TEST(RoundTripper, ServerErrorsAndTransportFailures) {
  struct Case {
    const char* name;
    int status;
    Error failure;
  } cases[] = {
      {"server error", 503, {}},
      {"transport failure", 0, errors::New("connection refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTracer mt;
    auto base = std::make_shared<FakeTransport>(c.status, c.failure);
    auto rt = NewRoundTripper(base, {}, mt.tracer);
    // An empty context brings out the fallbacks: a root without a parent, the name "HTTP Client"
    // and the default component.
    lib::http::ClientRequest r = outgoing(lib::Context());
    r.method = "POST";
    auto response = rt->RoundTrip(std::move(r));
    auto spans = mt.reporter->Spans();
    ASSERT_EQ(spans.size(), 2u);  // both finished either way
    const FinishedSpan* root = spanNamed(spans, "HTTP Client");  // no client operation id
    const FinishedSpan* call = spanNamed(spans, "HTTP POST");
    ASSERT_TRUE(root && call);
    EXPECT_EQ(root->context.parent_id, 0u);
    EXPECT_EQ(Tag(*call, "component"), TagValue(std::string(kClientComponent)));
    EXPECT_EQ(Tag(*call, "http.request_id"), TagValue(std::string("")));
    // A transport failure has no response to take a status from, and its error must reach the
    // caller unchanged.
    if (c.failure) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().Message(), "connection refused");
      EXPECT_FALSE(Tag(*call, "http.status_code"));
      EXPECT_FALSE(Tag(*call, "error"));
    } else {
      ASSERT_TRUE(response.ok());
      EXPECT_EQ(Tag(*call, "http.status_code"), TagValue(int64_t{503}));
      EXPECT_EQ(Tag(*call, "error"), TagValue(true));
    }
  }
}

TEST(RoundTripper, UsesProcessWideTracerOfEachCall) {
  auto base = std::make_shared<FakeTransport>(200);
  // Built before either tracer below is installed, so the second call is traced only if the
  // transport looks the tracer up per call.
  auto rt = NewRoundTripper(base);

  // The no-op tracer: no trace headers, the ids still go out.
  SetGlobalTracer(std::make_shared<NoopTracer>());
  ASSERT_TRUE(rt->RoundTrip(outgoing(requestContext())).ok());
  ASSERT_EQ(base->sent.size(), 1u);
  EXPECT_FALSE(base->sent[0].headers.Has("uber-trace-id"));
  EXPECT_FALSE(base->sent[0].headers.Has("x-b3-traceid"));
  EXPECT_EQ(base->sent[0].headers.Get("X-Request-ID"), "req-7");

  MemoryTracer mt;
  SetGlobalTracer(mt.tracer);
  ASSERT_TRUE(rt->RoundTrip(outgoing(requestContext())).ok());
  // Put back ahead of the checks that follow, since a failing ASSERT leaves the test at once.
  SetGlobalTracer(std::make_shared<NoopTracer>());
  ASSERT_EQ(base->sent.size(), 2u);
  EXPECT_TRUE(base->sent[1].headers.Has("uber-trace-id"));
  EXPECT_TRUE(base->sent[1].headers.Has("x-b3-traceid"));
  // These are the root and the request span of the second call; the first call added none.
  EXPECT_EQ(mt.reporter->Spans().size(), 2u);
}

TEST(URLHost, AuthorityWithoutUserInfo) {
  EXPECT_EQ(detail::URLHost("https://u:p@h:8443/p?q"), "h:8443");
  EXPECT_EQ(detail::URLHost("http://h?x=1"), "h");
  // The brackets of an IPv6 address stay, and the colons inside them don't end the host.
  EXPECT_EQ(detail::URLHost("http://[::1]:80/"), "[::1]:80");
  EXPECT_EQ(detail::URLHost("h/p"), "h");
}

}  // namespace
}  // namespace lib::observability::tracing
