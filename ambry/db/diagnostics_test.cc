// Pool diagnostics: the schedule of the snapshots and the process-wide
// throttle of triggered ones, on the fake clock; snapshot contents from the
// real server.
#include "ambry/db/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/db/db_error.h"
#include "ambry/db/pools.h"
#include "testing/log_capture.h"
#include "ambry/db/strategy_fixture_test.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/fake_clock.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace logging = lib::observability::logging;
using lib::runtime::FakeClock;
using lib::runtime::Runtime;
using lib::runtime::SteadyTime;
using std::chrono::seconds;
using testing::LogCapture;

// Each test runs on a fake clock against the real test server. The feature switches, the global
// logger, the throttle and the tenant lister belong to the whole process, so what a test changes
// there would reach the next test unless set-up and tear-down reset it.
class DiagnosticsTest : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    setConnectionStrategyInstance(std::make_shared<testing::TestStrategy>(ConnInfo()));
    savedFeature_ = cfg::Feature;
    previousLogger_ = logging::globalLogger();
    logging::SetGlobalLogger(logs_.logger());
    // The throttle outlives a test: a snapshot triggered by the previous one could otherwise
    // swallow this test's first.
    resetDBPoolDiagnosticsThrottle();
  }
  void TearDown() override {
    // Stop joins the tasks before the logger and the switches are put back, so no task of rt_
    // still logs or reads them during the swap. Tests that stopped rt_ themselves stop it a second
    // time here.
    rt_.Stop();
    logging::SetGlobalLogger(previousLogger_);
    cfg::Feature = savedFeature_;
    SetTenantLister(nullptr);
  }

  // Runs fn with a context that carries a runtime of its own on the test's
  // clock, and waits for the tasks fn started there.
  void withRuntime(const lib::Context& ctx, const std::function<void(const lib::Context&)>& fn) {
    Runtime rt(clock_);
    fn(lib::runtime::WithRuntime(ctx, rt));
    // The tests read the captured lines right after this call; without the join the snapshot task
    // might not have written them yet.
    rt.Stop();
  }
  // Lets the periodic task run once: its sleep ends, it runs, it sleeps again.
  void tick() {
    // Wait until a task sleeps before moving the clock, since otherwise there is no wakeup to
    // advance to. The second wait returns once the task sleeps again, so its run is over. A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->AdvanceToNextWakeup();
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }
  std::vector<std::string> snapshotReasons() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.withMessage("DB pool diagnostics snapshot"))
      out.push_back(LogCapture::text(e, "reason"));
    return out;
  }
  static lib::Context canceledContext() {
    auto [ctx, cancel] = lib::WithCancel(lib::Context());
    cancel();
    return ctx;
  }

  // The order of these members matters: rt_ is built from clock_, and destruction runs in reverse,
  // so rt_ goes before the clock and the log capture that its tasks use.
  LogCapture logs_;
  // The wall time is 2024-03-05T07:08:09.120Z, which SnapshotContents expects in the "time" field.
  // The steady time of 1000 s is only a base: schedules are compared with the start.
  const std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(
      SteadyTime(seconds(1000)), std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489120)));
  Runtime rt_{clock_};
  cfg::FeatureConfig savedFeature_;
  logging::Logger previousLogger_;
};

TEST_F(DiagnosticsTest, TriggeredSnapshotsAtMostOncePerMinute) {
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  withRuntime(canceledContext(), [&](const lib::Context& canceled) {
    EXPECT_TRUE(dbError(canceled, lib::errors::New("x")).Is(errors::ErrClientClosed));
    // Ten seconds are inside the 60 s spacing, so the second call logs no snapshot, yet dbError
    // must still classify the failure in the same way.
    clock_->Advance(seconds(10));
    EXPECT_TRUE(dbError(canceled, lib::errors::New("x")).Is(errors::ErrClientClosed));
  });
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"db-context-canceled"}));
  // This makes 61 s since the logged snapshot but only 51 s since the suppressed one. The next
  // trigger gets through only if a suppressed call leaves the throttle's mark alone.
  clock_->Advance(seconds(51));
  withRuntime(lib::Context(), [](const lib::Context& live) {
    // The context is live here, so the reason can come only from the error.
    logDBPoolDiagnosticsForContextError(live, lib::DeadlineExceeded());
  });
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"db-context-canceled", "db-context-deadline-exceeded"}));
  // A live context and an ordinary failure trigger nothing.
  clock_->Advance(seconds(120));
  // The throttle is open again after 120 s, so a count that stays at 2 shows that the kind of
  // error decided, not the spacing.
  withRuntime(lib::Context(), [](const lib::Context& live) {
    logDBPoolDiagnosticsForContextError(live, lib::errors::New("x"));
  });
  EXPECT_EQ(snapshotReasons().size(), 2u);
}

TEST_F(DiagnosticsTest, TimedOutCallGivesDeadlineReason) {
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  auto [ctx, stop] = lib::WithTimeout(lib::Context(), std::chrono::nanoseconds(1));
  // The 1 ns deadline has to be over before dbError looks at the context; the wait allows it up to
  // a second.
  ctx.WaitFor(seconds(1));
  withRuntime(ctx, [](const lib::Context& timedOut) {
    // The error "x" says nothing of a timeout. The ended context alone gives the deadline reason,
    // and ErrServer where a cancelled one gives ErrClientClosed.
    EXPECT_TRUE(dbError(timedOut, lib::errors::New("x")).Is(errors::ErrServer));
  });
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"db-context-deadline-exceeded"}));
  stop();
}

// The same cancelled call logs a snapshot in the first test, and the throttle is fresh, so only
// the switch can explain the empty list.
TEST_F(DiagnosticsTest, DisabledTriggersNothing) {
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  withRuntime(canceledContext(),
              [](const lib::Context& canceled) { (void)dbError(canceled, lib::errors::New("x")); });
  EXPECT_TRUE(snapshotReasons().empty());
}

TEST_F(DiagnosticsTest, SnapshotContents) {
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  const std::string tenant = testing::uniqueTenant("diag");
  TenantDBHandle h = DB(tenant, Read);
  // The ping makes the pool dial, which gives the one open connection expected below.
  ASSERT_TRUE(h->Ping(lib::Context()).ok());
  logDBPoolDiagnostics(lib::runtime::WithRuntime(lib::Context(), rt_), "periodic");
  auto snapshot = logs_.withMessage("DB pool diagnostics snapshot");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(LogCapture::text(snapshot[0], "time"), "2024-03-05T07:08:09.12Z");

  bool sawTenant = false;
  for (const auto& e : logs_.withMessage("DB pool connection info")) {
    EXPECT_NE(LogCapture::text(e, "poolKind"), "service-state");
    EXPECT_NE(LogCapture::text(e, "clusterType"), "target");
    if (LogCapture::text(e, "tenant") == tenant) {
      sawTenant = true;
      EXPECT_EQ(LogCapture::text(e, "reason"), "periodic");
      EXPECT_EQ(LogCapture::text(e, "clusterType"), "source");
      EXPECT_EQ(LogCapture::text(e, "operation"), "Read");
      EXPECT_EQ(LogCapture::raw(e, "OpenConnections"), "1");
      // A missing field reads as empty raw text, so this checks that the field is there, whatever
      // its count.
      EXPECT_NE(LogCapture::raw(e, "MaxLifetimeClosed"), "");
    }
  }
  // Without this flag the loop would also pass when no line names the tenant.
  EXPECT_TRUE(sawTenant);
  auto backend = logs_.withMessage("DB backend connection information");
  ASSERT_FALSE(backend.empty());
  EXPECT_EQ(LogCapture::text(backend[0], "reason"), "periodic");
  EXPECT_NE(LogCapture::raw(backend[0], "connCount"), "");
}

TEST_F(DiagnosticsTest, BothSwitchesOff) {
  cfg::Feature.LogDBConnectionInfo = false;
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  DbConnectionInfoTicker(rt_);
  EXPECT_EQ(logs_.entries().size(), 1u);
  EXPECT_EQ(logs_.count("DB connection diagnostics are disabled"), 1u);
  // Joining first means that a task started by mistake could not add its sleep after the check.
  rt_.Stop();
  EXPECT_TRUE(clock_->Sleeps().empty());
}

// The periodic snapshots run on the fake clock: one per interval as the
// test advances it, none before.
TEST_F(DiagnosticsTest, ZeroIntervalUsesTheDefault) {
  cfg::Feature.LogDBConnectionInfo = false;
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  cfg::Feature.DBPoolDiagnosticsIntervalSeconds = 0;
  const SteadyTime start = clock_->Now();
  DbConnectionInfoTicker(rt_);
  auto warning = logs_.withMessage("Invalid DB pool diagnostics interval; using default");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(LogCapture::raw(warning[0], "configuredSeconds"), "0");
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), start + seconds(60));
  // At 59 s the task must still sleep. One second more wakes it at 60 s, and its next wakeup is
  // 120 s; the tick then runs it at 120 s and leaves 180 s, which makes two periodic snapshots.
  clock_->Advance(seconds(59));
  EXPECT_EQ(clock_->Sleepers(), 1u);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), start + seconds(120));
  tick();
  EXPECT_EQ(clock_->NextWakeup(), start + seconds(180));
  rt_.Stop();
  // The start-up snapshot runs beside the schedule.
  std::vector<std::string> reasons = snapshotReasons();
  // The start-up snapshot has no fixed place among the periodic ones, so the reasons are compared
  // sorted.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"periodic", "periodic", "startup"}));
}

TEST_F(DiagnosticsTest, ConnectionInfoEveryFiveMinutes) {
  cfg::Feature.LogDBConnectionInfo = true;
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  const std::vector<std::string> tenants = {testing::uniqueTenant("info"), testing::uniqueTenant("info"),
                                            testing::uniqueTenant("info")};
  // The lister holds its own copy of the names, because it stays installed until TearDown, after
  // the test's locals are gone.
  SetTenantLister([tenants](const lib::Context&) { return lib::Result<std::vector<std::string>>(tenants); });
  const SteadyTime start = clock_->Now();
  DbConnectionInfoTicker(rt_);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), start + seconds(300));
  tick();
  EXPECT_EQ(clock_->NextWakeup(), start + seconds(600));
  tick();
  EXPECT_EQ(clock_->NextWakeup(), start + seconds(900));
  rt_.Stop();
  EXPECT_TRUE(snapshotReasons().empty());
  // The two ticks ran the logger at 300 s and 600 s; nothing runs at time zero.
  EXPECT_EQ(logs_.count("Ticker started"), 2u);
  EXPECT_FALSE(logs_.withMessage("Connection information from db").empty());
  // The test never opens these pools itself, so finding them in the cache shows that the logger's
  // run put them there.
  for (const std::string& t : tenants) EXPECT_NE(tenantDBWritePool().Load(t), nullptr) << t;
}

// Stop ends the tasks, also one that waits for its next tick.
TEST_F(DiagnosticsTest, StopJoinsTheTasks) {
  cfg::Feature.LogDBConnectionInfo = true;
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  cfg::Feature.DBPoolDiagnosticsIntervalSeconds = 30;
  DbConnectionInfoTicker(rt_);
  // One sleeper is the 30 s snapshot task, the other the 300 s connection-info task. Both must be
  // asleep so that Stop is tried on waiting tasks.
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  rt_.Stop();
  EXPECT_EQ(clock_->Sleepers(), 0u);
  const size_t lines = logs_.entries().size();
  // An hour would bring 120 snapshots and 12 connection-info runs if a task had survived.
  clock_->Advance(seconds(3600));
  EXPECT_EQ(logs_.entries().size(), lines);
  EXPECT_EQ(logs_.count("Ticker started"), 0u);
}

TEST_F(DiagnosticsTest, NullColumnsOfBackendRows) {
  // The server's own processes (checkpointer, background writer) have no
  // database: their datname is NULL.
  logBackendDBConnections(lib::Context(), logs_.logger(), "periodic");
  bool emptyDatname = false;
  for (const auto& e : logs_.withMessage("DB backend connection information")) {
    // The snapshot path writes a NULL column as an empty string, which is a pair of quotes in raw
    // JSON.
    if (LogCapture::raw(e, "datname") == "\"\"") emptyDatname = true;
  }
  EXPECT_TRUE(emptyDatname);

  // The connection-info logger treats the same NULL differently: it logs a line of its own that
  // names the column.
  logDbConnections(lib::runtime::WithRuntime(lib::Context(), rt_));
  bool nilDatname = false;
  for (const auto& e : logs_.withMessage("Value nil for")) {
    if (LogCapture::text(e, "col") == "datname") nilDatname = true;
  }
  EXPECT_TRUE(nilDatname);
  EXPECT_FALSE(logs_.withMessage("Connection information from db").empty());
}

// Without a lister installed the run lists the tenants from the catalog;
// before, it showed no tenant at all.
}  // namespace
}  // namespace ambry
