// Pool diagnostics: the schedule of the snapshots and the process-wide
// throttle of triggered ones, on an injected clock; snapshot contents from
// the real server.
#include "ambry/db/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/db/db_error.h"
#include "ambry/db/pools.h"
#include "testing/log_capture.h"
#include "ambry/db/test_strategy.h"
#include "lib/observability/logging/logger.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace logging = lib::observability::logging;
using std::chrono::seconds;
using testing::LogCapture;
using SteadyTime = DiagnosticsRuntime::SteadyTime;

class DiagnosticsTest : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    setConnectionStrategyInstance(std::make_shared<testing::TestStrategy>(ConnInfo()));
    savedFeature_ = cfg::Feature;
    previousLogger_ = logging::globalLogger();
    logging::SetGlobalLogger(logs_.logger());
    resetDBPoolDiagnosticsThrottle();
    previousRuntime_ = SetDiagnosticsRuntime(DiagnosticsRuntime{
        .now =
            [this] {
              std::lock_guard lock(mu_);
              return now_;
            },
        .wallNow = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489120)); },
        .sleepUntil =
            [this](SteadyTime t) {
              std::lock_guard lock(mu_);
              sleeps_.push_back(t);
              if (static_cast<int>(sleeps_.size()) > ticks_) return false;
              now_ = t;
              return true;
            },
        // Tasks run at once, so each test sees their lines when the call returns.
        .start = [](std::function<void()> task) { task(); },
    });
  }
  void TearDown() override {
    SetDiagnosticsRuntime(previousRuntime_);
    logging::SetGlobalLogger(previousLogger_);
    cfg::Feature = savedFeature_;
    SetTenantLister(nullptr);
  }

  void advance(seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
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

  LogCapture logs_;
  std::mutex mu_;
  SteadyTime now_{seconds(1000)};   // guarded by mu_
  std::vector<SteadyTime> sleeps_;  // guarded by mu_
  int ticks_ = 2;                   // sleeps granted before a ticker stops
  cfg::FeatureConfig savedFeature_;
  logging::Logger previousLogger_;
  DiagnosticsRuntime previousRuntime_;
};

TEST_F(DiagnosticsTest, TriggeredSnapshotsAtMostOncePerMinute) {
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  const lib::Context canceled = canceledContext();
  EXPECT_TRUE(dbError(canceled, lib::errors::New("x")).Is(errors::ErrClientClosed));
  advance(seconds(10));
  EXPECT_TRUE(dbError(canceled, lib::errors::New("x")).Is(errors::ErrClientClosed));
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"db-context-canceled"}));
  advance(seconds(51));
  logDBPoolDiagnosticsForContextError(lib::Context(), lib::DeadlineExceeded());
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"db-context-canceled", "db-context-deadline-exceeded"}));
  // A live context and an ordinary failure trigger nothing.
  advance(seconds(120));
  logDBPoolDiagnosticsForContextError(lib::Context(), lib::errors::New("x"));
  EXPECT_EQ(snapshotReasons().size(), 2u);
}

TEST_F(DiagnosticsTest, TimedOutCallGivesDeadlineReason) {
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  auto [ctx, stop] = lib::WithTimeout(lib::Context(), std::chrono::nanoseconds(1));
  ctx.WaitFor(seconds(1));
  EXPECT_TRUE(dbError(ctx, lib::errors::New("x")).Is(errors::ErrServer));
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"db-context-deadline-exceeded"}));
  stop();
}

TEST_F(DiagnosticsTest, DisabledTriggersNothing) {
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  (void)dbError(canceledContext(), lib::errors::New("x"));
  EXPECT_TRUE(snapshotReasons().empty());
}

TEST_F(DiagnosticsTest, SnapshotContents) {
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  const std::string tenant = testing::uniqueTenant("diag");
  TenantDBHandle h = DB(tenant, Read);
  ASSERT_TRUE(h->Ping(lib::Context()).ok());
  logDBPoolDiagnostics("periodic");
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
      EXPECT_NE(LogCapture::raw(e, "MaxLifetimeClosed"), "");
    }
  }
  EXPECT_TRUE(sawTenant);
  auto backend = logs_.withMessage("DB backend connection information");
  ASSERT_FALSE(backend.empty());
  EXPECT_EQ(LogCapture::text(backend[0], "reason"), "periodic");
  EXPECT_NE(LogCapture::raw(backend[0], "connCount"), "");
}

TEST_F(DiagnosticsTest, BothSwitchesOff) {
  cfg::Feature.LogDBConnectionInfo = false;
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  DbConnectionInfoTicker();
  EXPECT_EQ(logs_.entries().size(), 1u);
  EXPECT_EQ(logs_.count("DB connection diagnostics are disabled"), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(DiagnosticsTest, ZeroIntervalUsesTheDefault) {
  cfg::Feature.LogDBConnectionInfo = false;
  cfg::Feature.DBPoolDiagnosticsEnabled = true;
  cfg::Feature.DBPoolDiagnosticsIntervalSeconds = 0;
  const SteadyTime start = now_;
  DbConnectionInfoTicker();
  auto warning = logs_.withMessage("Invalid DB pool diagnostics interval; using default");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(LogCapture::raw(warning[0], "configuredSeconds"), "0");
  EXPECT_EQ(snapshotReasons(), (std::vector<std::string>{"startup", "periodic", "periodic"}));
  EXPECT_EQ(sleeps_, (std::vector<SteadyTime>{start + seconds(60), start + seconds(120), start + seconds(180)}));
}

TEST_F(DiagnosticsTest, ConnectionInfoEveryFiveMinutes) {
  cfg::Feature.LogDBConnectionInfo = true;
  cfg::Feature.DBPoolDiagnosticsEnabled = false;
  const std::vector<std::string> tenants = {testing::uniqueTenant("info"), testing::uniqueTenant("info"),
                                            testing::uniqueTenant("info")};
  SetTenantLister([tenants](const lib::Context&) { return lib::Result<std::vector<std::string>>(tenants); });
  const SteadyTime start = now_;
  DbConnectionInfoTicker();
  EXPECT_TRUE(snapshotReasons().empty());
  EXPECT_EQ(sleeps_, (std::vector<SteadyTime>{start + seconds(300), start + seconds(600), start + seconds(900)}));
  EXPECT_EQ(logs_.count("Ticker started"), 2u);
  EXPECT_FALSE(logs_.withMessage("Connection information from db").empty());
  for (const std::string& t : tenants) EXPECT_NE(tenantDBWritePool().Load(t), nullptr) << t;
}

TEST_F(DiagnosticsTest, NullColumnsOfBackendRows) {
  // The server's own processes (checkpointer, background writer) have no
  // database: their datname is NULL.
  logBackendDBConnections(lib::Context(), logs_.logger(), "periodic");
  bool emptyDatname = false;
  for (const auto& e : logs_.withMessage("DB backend connection information")) {
    if (LogCapture::raw(e, "datname") == "\"\"") emptyDatname = true;
  }
  EXPECT_TRUE(emptyDatname);

  logDbConnections();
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
