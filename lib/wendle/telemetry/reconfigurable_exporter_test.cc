/*
 * Drives the reconfigurable exporter through discovery, switching, failure and shutdown without a
 * network. Steering supplies the endpoint and token and can hold a configuration inside the
 * endpoint provider, while fake exporters record what the core does to them. The work runs on
 * runtime tasks, so the tests wait for call counts to reach a value and then pause briefly to
 * catch surplus configurations. The last tests check the metrics wrapper, the type name and the
 * configuration counter.
 */
#include "lib/wendle/telemetry/reconfigurable_exporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/errors/error.h"
#include "lib/wendle/telemetry/meter.h"

namespace lib::wendle::telemetry {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look, in case the condition came true during the last sleep.
  return cond();
}

// The flags and the counter are atomic because the test thread and the core's tasks both touch
// them.
class FakeSpanExporter final : public SpanExporter {
 public:
  explicit FakeSpanExporter(std::string endpoint, std::string auth)
      : endpoint(std::move(endpoint)), auth(std::move(auth)) {}
  lib::Error ExportSpans(const lib::Context&, const std::vector<SpanData>&) override {
    ++exports;
    return fail ? lib::errors::New("export failed") : lib::Error();
  }
  // Only records the call: the fake goes on answering exports afterwards, which the shutdown test
  // needs to get a failure.
  lib::Error Shutdown(const lib::Context&) override {
    shutDown = true;
    return {};
  }
  const std::string endpoint, auth;
  std::atomic<bool> fail{false};
  std::atomic<bool> shutDown{false};
  std::atomic<int> exports{0};
};

// Endpoint and token providers a test steers: each configuration takes the
// current values; while held, the endpoint provider blocks.
class Steering {
 public:
  ServicePortProvider endpoints() {
    return [this](const lib::Context&) {
      std::unique_lock lock(mu_);
      // Counted before the wait, so a test can see that a configuration has arrived here while it
      // is still held.
      ++endpointCalls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      // Read after the hold ends, so a Set made during the hold already applies to this
      // configuration.
      return endpoint_;
    };
  }
  AuthTokenProvider tokens() {
    return [this] {
      std::lock_guard lock(mu_);
      // The core asks for the token after the endpoint and before the switch. A count of 1 thus
      // shows that discovery is over, not that the switch is.
      ++tokenCalls_;
      return token_;
    };
  }
  void Set(std::string endpoint, std::string token) {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
    token_ = std::move(token);
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  int endpointCalls() const {
    std::lock_guard lock(mu_);
    return endpointCalls_;
  }
  int tokenCalls() const {
    std::lock_guard lock(mu_);
    return tokenCalls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string endpoint_, token_;  // guarded by mu_
  bool held_ = false;             // guarded by mu_
  int endpointCalls_ = 0;         // guarded by mu_
  int tokenCalls_ = 0;            // guarded by mu_
};

class ReconfigurableExporterTest : public ::testing::Test {
 protected:
  using Core = reconfigurableExporter<SpanExporter>;

  // The hold goes first, because the endpoint provider's wait does not watch the context and a
  // held task would never return. The runtime is stopped before the fields that its tasks use are
  // destroyed.
  ~ReconfigurableExporterTest() override {
    steer.Hold(false);
    cancel();
    rt.Stop();
  }

  // The wrapper over a no-op exporter; the creator makes fakes (or fails
  // while failCreate is set).
  void Start() {
    auto creator = [this](const lib::Context&, const std::string& endpoint,
                          const std::string& auth) -> lib::Result<std::shared_ptr<SpanExporter>> {
      // The creator runs on a runtime task while the test thread reads made.
      std::lock_guard lock(mu);
      if (failCreate) return lib::errors::New("cannot create");
      made.push_back(std::make_shared<FakeSpanExporter>(endpoint, auth));
      // Set before the core gets the exporter, so that even its first export fails.
      made.back()->fail = newFail;
      return std::shared_ptr<SpanExporter>(made.back());
    };
    // Kept so that tests can tell by pointer whether the core still holds its first exporter.
    initial = std::make_shared<noopTraceExporter>();
    exporter = std::make_shared<reconfigurableTraceExporter>(
        Core::newReconfigurableExporter(rt, ctx, steer.endpoints(), steer.tokens(), initial, creator));
  }
  size_t madeCount() {
    std::lock_guard lock(mu);
    return made.size();
  }
  std::shared_ptr<FakeSpanExporter> madeAt(size_t i) {
    std::lock_guard lock(mu);
    return made.at(i);
  }
  // Sends one default span. The returned error tests true on failure, so EXPECT_TRUE on this call
  // expects a failed export.
  lib::Error exportOne() { return exporter->ExportSpans(lib::Context::Background(), {SpanData{}}); }
  // Lets the configurations under way finish and the watcher settle.
  void settle() { std::this_thread::sleep_for(100ms); }

  lib::runtime::Runtime rt;
  std::pair<lib::Context, lib::CancelFunc> cc = lib::WithCancel(lib::Context::Background());
  lib::Context ctx = cc.first;
  lib::CancelFunc cancel = cc.second;
  Steering steer;
  std::mutex mu;
  // Tests write this and newFail before Start, while no task can read them, and so do not take the
  // lock.
  bool failCreate = false;  // guarded by mu
  bool newFail = false;     // guarded by mu
  std::vector<std::shared_ptr<FakeSpanExporter>> made;  // guarded by mu
  std::shared_ptr<SpanExporter> initial;
  std::shared_ptr<reconfigurableTraceExporter> exporter;
};

TEST_F(ReconfigurableExporterTest, AcceptsAndDropsDataBeforeTheCollectorIsFound) {
  steer.Hold(true);
  steer.Set("collector:4317", "");
  Start();
  // Makes sure the first configuration is really waiting in the provider, so the exports below
  // meet the no-op exporter.
  ASSERT_TRUE(eventually([&] { return steer.endpointCalls() == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(exportOne());
  EXPECT_EQ(exporter->core().getExporter(), initial);
  steer.Hold(false);
  ASSERT_TRUE(eventually([&] { return madeCount() == 1; }));
  // The creator runs while the core holds its lock exclusively. Once the fake is counted,
  // getExporter therefore waits until the switch is complete and cannot return the old exporter.
  EXPECT_EQ(exporter->core().getExporter(), madeAt(0));
  EXPECT_EQ(madeAt(0)->endpoint, "collector:4317");
}

TEST_F(ReconfigurableExporterTest, SameEndpointAndTokenChangeNothingWhileTheExporterKeepsFailing) {
  steer.Set("collector:4317", "Bearer a");
  newFail = true;
  Start();
  ASSERT_TRUE(eventually([&] { return madeCount() == 1; }));
  // Start accounts for the first discovery and each failed export adds one, so round 2 expects 2
  // calls and round 4 expects 4.
  for (int round = 2; round <= 4; ++round) {
    // This export has to wait for a switch under way, so its error is queued after the switch has
    // emptied the queue and is not lost.
    EXPECT_TRUE(exportOne());
    ASSERT_TRUE(eventually([&] { return steer.endpointCalls() == round; }));
    settle();
  }
  // The core compares endpoint and token before it touches the old exporter, so a match neither
  // creates a new one nor shuts the old one down.
  EXPECT_EQ(madeCount(), 1u);
  EXPECT_FALSE(madeAt(0)->shutDown);
}

TEST_F(ReconfigurableExporterTest, ANewTokenForTheSameEndpointReplacesTheExporter) {
  steer.Set("collector:4317", "Bearer a");
  newFail = true;
  Start();
  ASSERT_TRUE(eventually([&] { return madeCount() == 1; }));
  // Changing the values triggers nothing by itself; the failed export below makes the core read
  // them.
  steer.Set("collector:4317", "Bearer b");
  EXPECT_TRUE(exportOne());
  // The old exporter is shut down before the creator is called, so its flag is already set when
  // the second fake appears.
  ASSERT_TRUE(eventually([&] { return madeCount() == 2; }));
  EXPECT_TRUE(madeAt(0)->shutDown);
  EXPECT_EQ(madeAt(1)->auth, "Bearer b");
  EXPECT_EQ(exporter->core().getExporter(), madeAt(1));
}

// A switch takes the waiting error out of the queue; without a switch one
// error stays for one further configuration.
TEST_F(ReconfigurableExporterTest, TenFailuresDuringAConfigurationStartAtMostOneMore) {
  // Without a switch there are 3 configurations: the first, the one for the first failure, and one
  // for the error that waited meanwhile. With a new token the second configuration switches and
  // empties the queue, which leaves 2.
  struct Case {
    const char* name;
    std::string nextToken;
    int configurations;
  } cases[] = {{"no switch", "Bearer a", 3}, {"switch", "Bearer b", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own runtime and providers, so the call counts start from zero.
    lib::runtime::Runtime runtime;
    Steering s;
    s.Set("collector:4317", "Bearer a");
    std::vector<std::shared_ptr<FakeSpanExporter>> fakes;
    std::mutex fakesMu;
    auto creator = [&](const lib::Context&, const std::string& e,
                       const std::string& a) -> lib::Result<std::shared_ptr<SpanExporter>> {
      std::lock_guard lock(fakesMu);
      fakes.push_back(std::make_shared<FakeSpanExporter>(e, a));
      fakes.back()->fail = true;
      return std::shared_ptr<SpanExporter>(fakes.back());
    };
    reconfigurableTraceExporter e(Core::newReconfigurableExporter(
        runtime, ctx, s.endpoints(), s.tokens(), std::make_shared<noopTraceExporter>(), creator));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(fakesMu);
      return fakes.size() == 1;
    }));
    // Set before the failing export, so that the configuration it starts stops inside the endpoint
    // provider.
    s.Hold(true);
    EXPECT_TRUE(e.ExportSpans(lib::Context::Background(), {SpanData{}}));
    // The watcher empties the queue before it configures. At 2 calls the slot is free again: the
    // first of the ten errors below fills it and the other nine are dropped.
    ASSERT_TRUE(eventually([&] { return s.endpointCalls() == 2; }));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(e.ExportSpans(lib::Context::Background(), {SpanData{}}));
    // The held configuration has read neither value yet, so it takes this token.
    s.Set("collector:4317", c.nextToken);
    s.Hold(false);
    // Long enough for a surplus configuration to be counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.endpointCalls(), c.configurations);
    // The tasks refer to locals that are destroyed before the runtime is, so they must be stopped
    // here.
    runtime.Stop();
  }
}

// The core starts with an empty endpoint and an empty token. Two empty values match that state, so
// nothing is created; with "Bearer t" the token differs, so the creator is called even though the
// endpoint is empty.
TEST_F(ReconfigurableExporterTest, AnEmptyEndpointAfterGiveUpMatchesTheStartOnlyWithoutAToken) {
  struct Case {
    std::string token;
    size_t made;
  } cases[] = {{"", 0}, {"Bearer t", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    lib::runtime::Runtime runtime;
    Steering s;
    s.Set("", c.token);
    std::atomic<int> made{0};
    std::atomic<int> configured{0};
    auto creator = [&](const lib::Context&, const std::string& e,
                       const std::string&) -> lib::Result<std::shared_ptr<SpanExporter>> {
      EXPECT_EQ(e, "");
      ++made;
      return std::shared_ptr<SpanExporter>(std::make_shared<noopTraceExporter>());
    };
    auto initialNoop = std::make_shared<noopTraceExporter>();
    auto core = Core::newReconfigurableExporter(runtime, ctx, s.endpoints(), s.tokens(), initialNoop, creator);
    ASSERT_TRUE(eventually([&] { return s.tokenCalls() == 1; }));
    // The token is read before the switch, so its count does not show that the switch is over; the
    // results are checked only after the stop.
    runtime.Stop();
    EXPECT_EQ(static_cast<size_t>(made.load()), c.made);
    // With no exporter made the core must still hold the first one, otherwise a different one.
    EXPECT_EQ(core->getExporter() == initialNoop, c.made == 0);
  }
}

// When creation fails, the core keeps the exporter it had. The no-op exporter reports success, so
// no error ever reaches the watcher and no further configuration starts.
TEST_F(ReconfigurableExporterTest, AFailedFirstCreationKeepsTheNoopExporterForGood) {
  steer.Set("collector:4317", "");
  failCreate = true;
  Start();
  ASSERT_TRUE(eventually([&] { return steer.tokenCalls() == 1; }));
  settle();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(exportOne());
  settle();
  // Still the discovery from the start alone, despite five exports.
  EXPECT_EQ(steer.endpointCalls(), 1);
  EXPECT_EQ(exporter->core().getExporter(), initial);
}

TEST_F(ReconfigurableExporterTest, AfterShutdownAFailedExportRediscoversAndChangesNothing) {
  steer.Set("collector:4317", "Bearer a");
  newFail = true;
  Start();
  ASSERT_TRUE(eventually([&] { return madeCount() == 1; }));
  EXPECT_FALSE(exporter->Shutdown(lib::Context::Background()));
  EXPECT_TRUE(madeAt(0)->shutDown);
  // Both values differ from the current ones, so only the shutdown flag can prevent a switch.
  steer.Set("elsewhere:4317", "Bearer b");
  // Shutdown does not block exports: the call still reaches the fake, which fails and wakes the
  // watcher.
  EXPECT_TRUE(exportOne());
  // Discovery and the token request run again, because the shutdown flag is checked only in the
  // switch that follows them.
  ASSERT_TRUE(eventually([&] { return steer.endpointCalls() == 2 && steer.tokenCalls() == 2; }));
  settle();
  EXPECT_EQ(madeCount(), 1u);
  EXPECT_EQ(exporter->core().getExporter(), madeAt(0));
}

TEST_F(ReconfigurableExporterTest, ForwardsToTheCurrentInnerExporter) {
  steer.Set("collector:4317", "");
  Start();
  ASSERT_TRUE(eventually([&] { return madeCount() == 1; }));
  // Reaches the fake and not the no-op exporter, because the export waits until the switch that
  // made the fake is complete.
  EXPECT_FALSE(exportOne());
  EXPECT_EQ(madeAt(0)->exports.load(), 1);
  EXPECT_EQ(exporter->core().typeName(), "traces");
}

// Both providers return empty strings, which match the core's initial state, so the creator is not
// called and the no-op exporter answers throughout.
TEST(ReconfigurableMetricsExporter, NoopInnerAnswersUnsetTemporalityAndDefaultAggregation) {
  lib::runtime::Runtime rt;
  auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
  auto core = reconfigurableExporter<MetricExporter>::newReconfigurableExporter(
      rt, ctx, [](const lib::Context&) { return std::string(); }, [] { return std::string(); },
      std::make_shared<noopMetricsExporter>(),
      [](const lib::Context&, const std::string&, const std::string&) -> lib::Result<std::shared_ptr<MetricExporter>> {
        return lib::errors::New("not expected");
      });
  reconfigurableMetricsExporter e(core);
  for (InstrumentKind k : {InstrumentKind::kCounter, InstrumentKind::kHistogram, InstrumentKind::kGauge}) {
    EXPECT_EQ(e.Temporality(k), Temporality::kUnset);
    EXPECT_EQ(e.Aggregation(k), Aggregation::kDefault);
  }
  EXPECT_FALSE(e.Export(lib::Context::Background(), ResourceMetrics{}));
  EXPECT_FALSE(e.ForceFlush(lib::Context::Background()));
  EXPECT_EQ(core->typeName(), "metrics");
  cancel();
  rt.Stop();
}

// The type name is decided from the initial exporter first: a null one gives "unknown" although
// the template argument is SpanExporter.
TEST(ReconfigurableExporterTypeName, IsUnknownWithoutAnInitialExporter) {
  lib::runtime::Runtime rt;
  auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
  auto core = reconfigurableExporter<SpanExporter>::newReconfigurableExporter(
      rt, ctx, [](const lib::Context&) { return std::string(); }, [] { return std::string(); }, nullptr,
      [](const lib::Context&, const std::string&, const std::string&) -> lib::Result<std::shared_ptr<SpanExporter>> {
        return lib::errors::New("not expected");
      });
  EXPECT_EQ(core->typeName(), "unknown");
  cancel();
  rt.Stop();
}

TEST(ConfigureExporterCount, RisesByOnePerConfigurationWithTheExporterType) {
  auto provider = std::make_shared<MeterProvider>(std::make_shared<const Resource>());
  // Must come before the exporters start, or their first configuration would not be counted.
  SetMeterProvider(provider);
  lib::runtime::Runtime rt;
  auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
  auto endpoint = [](const lib::Context&) { return std::string("collector:4317"); };
  auto token = [] { return std::string("Bearer a"); };
  auto failingMetrics = [](const lib::Context&, const std::string&,
                           const std::string&) -> lib::Result<std::shared_ptr<MetricExporter>> {
    // Only Export fails, so each export below wakes the watcher while shutdown and flush would
    // succeed.
    struct Failing final : MetricExporter {
      telemetry::Temporality Temporality(InstrumentKind) const override { return telemetry::Temporality::kCumulative; }
      telemetry::Aggregation Aggregation(InstrumentKind) const override { return telemetry::Aggregation::kDefault; }
      lib::Error Export(const lib::Context&, const ResourceMetrics&) override { return lib::errors::New("down"); }
      lib::Error ForceFlush(const lib::Context&) override { return {}; }
      lib::Error Shutdown(const lib::Context&) override { return {}; }
    };
    return std::shared_ptr<MetricExporter>(std::make_shared<Failing>());
  };
  reconfigurableMetricsExporter metrics(reconfigurableExporter<MetricExporter>::newReconfigurableExporter(
      rt, ctx, endpoint, token, std::make_shared<noopMetricsExporter>(), failingMetrics));
  // Shares the runtime and context with the metrics exporter but has its own error queue, so the
  // metrics failures must not configure it again.
  auto traces = reconfigurableExporter<SpanExporter>::newReconfigurableExporter(
      rt, ctx, endpoint, token, std::make_shared<noopTraceExporter>(),
      [](const lib::Context&, const std::string&, const std::string&) -> lib::Result<std::shared_ptr<SpanExporter>> {
        return std::shared_ptr<SpanExporter>(std::make_shared<noopTraceExporter>());
      });
  // Picks the point whose attributes are exactly the given exporter type, and gives 0 until that
  // type has been counted.
  auto count = [&](const std::string& type) -> int64_t {
    for (const ScopeMetrics& s : provider->Collect(0).scopes) {
      if (s.scope != "sdk-telemetry") continue;
      for (const Metric& m : s.metrics) {
        if (m.name != "configure_exporter.count") continue;
        EXPECT_EQ(m.description, "Number of times telemetry exporter was configured");
        for (const DataPoint& p : m.points) {
          if (p.attributes == Attributes{{"exporter_type", type}}) return p.value;
        }
      }
    }
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return count("metrics") == 1 && count("traces") == 1; }));
  // Two failed exports, each after the previous configuration ended: two
  // more configurations, though neither switches.
  for (int want = 2; want <= 3; ++want) {
    EXPECT_TRUE(metrics.Export(lib::Context::Background(), ResourceMetrics{}));
    // Counting is the last step of a configuration, so when the count arrives the next failure
    // cannot fall into the same one. The first configuration gives 1 and the two failures raise it
    // to 2 and 3.
    ASSERT_TRUE(eventually([&] { return count("metrics") == want; }));
  }
  EXPECT_EQ(count("traces"), 1);
  cancel();
  rt.Stop();
  // The provider is global, so it is cleared for the tests that follow.
  SetMeterProvider(nullptr);
}

}  // namespace
}  // namespace lib::wendle::telemetry
