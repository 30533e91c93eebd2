/*
 * Checks the registration of the request metrics and the middleware that updates them. The fixture
 * swaps fresh vectors into the package slots and restores the old ones afterwards, because the
 * middleware reaches its metrics only through those globals. A scripted clock makes durations
 * exact, and handlers run directly against a recorder. The pass-through test works without the
 * fixture, since it needs the slots empty.
 */
#include "lib/observability/metrics/http_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "lib/http/request.h"
#include "lib/observability/contextutils/contextutils.h"

namespace lib::observability::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(RegisterHTTPMetrics, NamesHelpLabelsAndBuckets) {
  Registry registry;
  std::shared_ptr<GaugeVec> active;
  std::shared_ptr<HistogramVec> duration;
  // The empty bucket list asks for the defaults, which are spelled out in the bucket check below.
  RegisterHTTPMetricsWithVecs("my-service", active, duration, {}, registry);
  ASSERT_TRUE(active && duration);

  EXPECT_EQ(active->desc()->fq_name(), "my_service_http_requests_active");
  EXPECT_EQ(active->desc()->help(), "The count of current active http requests, partitioned by method and operation");
  EXPECT_THAT(active->desc()->variable_labels(), ElementsAre("method", "operation"));
  EXPECT_EQ(active->desc()->type(), MetricType::kGauge);

  EXPECT_EQ(duration->desc()->fq_name(), "my_service_http_request_duration_seconds");
  EXPECT_EQ(duration->desc()->help(), "Http request latency distributions, partitioned by method, operation and code");
  EXPECT_THAT(duration->desc()->variable_labels(), ElementsAre("method", "operation", "code"));
  EXPECT_THAT(duration->buckets(), ElementsAre(0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10));

  // Both are on the registry: a second registration of the names is refused.
  std::shared_ptr<GaugeVec> active2;
  std::shared_ptr<HistogramVec> duration2;
  // "my_service" collides with the earlier "my-service", because both become the same prefix once
  // '-' is replaced.
  EXPECT_THROW(RegisterHTTPMetricsWithVecs("my_service", active2, duration2, {}, registry), std::logic_error);

  Registry other;
  // A separate registry accepts the names, and the call overwrites the vectors left from the
  // refused attempt.
  RegisterHTTPMetricsWithVecs("svc", active2, duration2, {0.1, 1}, other);
  EXPECT_THAT(duration2->buckets(), ElementsAre(0.1, 1));
}

// Installs fresh vectors in the package slots for each test, on a registry
// of the test's own.
class AccessHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals are saved before install() overwrites them, so TearDown can put back whatever
    // other tests had there.
    saved_active = httpRequestsActive;
    saved_duration = httpRequestsDuration;
    install();
  }
  // Also called between the cases of a test: new vectors hold no series, so earlier cases cannot
  // show up in the next count.
  void install() {
    registry = std::make_unique<Registry>();
    RegisterHTTPMetricsWithVecs("ambry", httpRequestsActive, httpRequestsDuration, {}, *registry);
  }
  void TearDown() override {
    httpRequestsActive = std::move(saved_active);
    httpRequestsDuration = std::move(saved_duration);
  }

  // Each reading of the clock is 1.5 s after the previous one.
  MonotonicClockFunc clock() {
    // Captures the fixture, so the returned clock must not outlive the test. From ticks 0 the
    // first reading is 1.5 s and the second 3.0 s, which makes a request that reads the clock
    // twice last 1.5 s.
    return [this] {
      ticks += 1;
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500 * ticks));
    };
  }

  // The series of the duration family: labels, count and sum.
  struct Observed {
    Labels labels;
    uint64_t count;
    double sum;
  };
  // Reads the vector straight from the global slot. A label combination that was never observed
  // has no entry in the result.
  std::vector<Observed> durations() {
    std::vector<Metric> out;
    httpRequestsDuration->Collect(out);
    std::vector<Observed> got;
    for (auto& m : out) got.push_back({m.labels, m.count, m.sum});
    return got;
  }

  std::unique_ptr<Registry> registry;
  std::shared_ptr<GaugeVec> saved_active;
  std::shared_ptr<HistogramVec> saved_duration;
  int ticks = 0;
};

// Each case sends one request and expects a single series. The cases differ in how the handler
// sets the status: not at all, implicitly by writing a body, explicitly, or twice.
TEST_F(AccessHandlerTest, ObservesMethodOperationAndCode) {
  struct Case {
    const char* name;
    const char* method;
    const char* operation;  // nullptr: none in the context
    lib::http::HandlerFunc handler;
    const char* want_code;
  } cases[] = {
      {"no status written", "GET", "FindRecords", [](lib::http::ResponseWriter&, lib::http::Request&) {}, "200"},
      {"body only", "POST", "CreateRecords",
       [](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("{}"); }, "200"},
      {"explicit status", "DELETE", "DeleteRecords",
       [](lib::http::ResponseWriter& w, lib::http::Request&) { w.WriteHeader(404); }, "404"},
      {"late status is not recorded", "PUT", nullptr,
       [](lib::http::ResponseWriter& w, lib::http::Request&) {
         w.WriteHeader(201);
         // The answer began with 201, so the recording writer leaves this status out and the code
         // label stays "201".
         w.WriteHeader(500);
       },
       "201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    // Restarts the scripted clock, so each case sees the same pair of readings.
    ticks = 0;
    auto handler = NewHTTPAccessHandler(c.handler, clock());
    auto req = lib::http::MakeRequest(c.method, "/t1/ambry/v1beta1/collections");
    if (c.operation) req.context = contextutils::WithOperationID(req.context, c.operation);
    lib::http::ResponseRecorder rec;
    handler(rec, req);
    // A request without an operation id is labelled with the empty string, not left without the
    // label.
    const std::string op = c.operation ? c.operation : "";
    auto got = durations();
    ASSERT_EQ(got.size(), 1u);
    // Labels come out sorted by name, so code is first although it is the last one declared.
    EXPECT_THAT(got[0].labels,
                ElementsAre(Pair("code", c.want_code), Pair("method", c.method), Pair("operation", op)));
    EXPECT_EQ(got[0].count, 1u);
    EXPECT_DOUBLE_EQ(got[0].sum, 1.5);
    // The gauge is back at zero once the handler has returned.
    EXPECT_EQ(httpRequestsActive->WithLabelValues({c.method, op}).Value(), 0);
  }
}

// Nests one measured handler in another, which makes two requests active at the same time without
// threads.
TEST_F(AccessHandlerTest, CountsActiveRequestsWhileServing) {
  // Starting from -1, a value the gauge should not show here, reveals a handler that did not run.
  double inner_active = -1, outer_active = -1;
  auto inner = NewHTTPAccessHandler([&](lib::http::ResponseWriter&, lib::http::Request&) {
    inner_active = httpRequestsActive->WithLabelValues({"GET", "Op"}).Value();
  });
  auto outer = NewHTTPAccessHandler([&](lib::http::ResponseWriter& w, lib::http::Request& r) {
    outer_active = httpRequestsActive->WithLabelValues({"GET", "Op"}).Value();
    inner(w, r);
  });
  auto req = lib::http::MakeRequest("GET", "/t1/x");
  req.context = contextutils::WithOperationID(req.context, "Op");
  lib::http::ResponseRecorder rec;
  outer(rec, req);
  EXPECT_EQ(outer_active, 1);
  EXPECT_EQ(inner_active, 2);
  EXPECT_EQ(httpRequestsActive->WithLabelValues({"GET", "Op"}).Value(), 0);
  auto got = durations();
  ASSERT_EQ(got.size(), 1u);
  // Both handlers observe under GET, Op and 200, so they share one series with a count of two.
  EXPECT_EQ(got[0].count, 2u);
}

TEST_F(AccessHandlerTest, ThrowingHandlerLowersGaugeAndObservesNothing) {
  auto handler = NewHTTPAccessHandler(
      [](lib::http::ResponseWriter&, lib::http::Request&) { throw std::runtime_error("boom"); });
  auto req = lib::http::MakeRequest("GET", "/t1/x");
  lib::http::ResponseRecorder rec;
  // The exception must also reach the caller, since the middleware only measures and does not
  // handle failures.
  EXPECT_THROW(handler(rec, req), std::runtime_error);
  EXPECT_EQ(httpRequestsActive->WithLabelValues({"GET", ""}).Value(), 0);
  // The duration series is looked up only after the handler returns, so a throw leaves the family
  // with no series at all.
  EXPECT_TRUE(durations().empty());
}

TEST(AccessHandler, PassesThroughBeforeRegistration) {
  // Other tests may have filled the slots; empty them for this one.
  auto saved_active = std::exchange(httpRequestsActive, nullptr);
  // Both slots are emptied by exchange, which keeps the old vectors alive for the restore at the
  // end.
  auto saved_duration = std::exchange(httpRequestsDuration, nullptr);
  bool called = false;
  auto handler = NewHTTPAccessHandler([&](lib::http::ResponseWriter& w, lib::http::Request&) {
    called = true;
    w.WriteHeader(204);
  });
  auto req = lib::http::MakeRequest("GET", "/t1/x");
  lib::http::ResponseRecorder rec;
  handler(rec, req);
  EXPECT_TRUE(called);
  // The status arrives on the caller's own writer, as no recorder is put in between on this path.
  EXPECT_EQ(rec.status(), 204);
  httpRequestsActive = std::move(saved_active);
  httpRequestsDuration = std::move(saved_duration);
}

}  // namespace
}  // namespace lib::observability::metrics
