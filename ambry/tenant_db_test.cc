// Tenant database operations on a real database: deadlock retries, COPY
// loads that are all or nothing, schema-version stamps, the private
// schema-version directory.
#include "ambry/tenant_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ambry/commands.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/test_log_capture.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;
using std::chrono::milliseconds;
using testing::LogCapture;

// Runs each test on a TenantDB of its own over a database shared by the whole suite. The deadlock
// sleep is replaced by a hook that records the wait and returns at once, so retry tests check the
// chosen delays without spending them.
class TenantDBTest : public testing::PostgresTest {
 protected:
  // Creates the shared objects once. The call counter is a sequence because nextval is not undone
  // by a rollback: a counter kept in a table would lose its increment with each failed statement,
  // and deadlock_until would then fail for ever.
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    auto settings = pg::ParseConnString(ConnInfo());
    ASSERT_TRUE(settings.ok());
    auto pool = pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings));
    // Raises a real deadlock error (40P01) on its first n calls.
    for (const char* sql : {
             "CREATE SEQUENCE calls",
             "CREATE FUNCTION deadlock_until(n int) RETURNS int AS $$ DECLARE c bigint := nextval('calls'); BEGIN IF c "
             "<= n THEN RAISE EXCEPTION 'deadlock detected' USING ERRCODE = '40P01'; END IF; RETURN c; END $$ "
             "LANGUAGE plpgsql",
             "CREATE FUNCTION unique_violation() RETURNS int AS $$ BEGIN PERFORM nextval('calls'); RAISE EXCEPTION "
             "'dup' USING ERRCODE = '23505'; END $$ LANGUAGE plpgsql",
             "CREATE SCHEMA tenant",
             "CREATE TABLE tenant.c (_id bigserial, _user varchar(1024) NOT NULL DEFAULT 'nobody', _key text, _doc "
             "jsonb, _version bigint DEFAULT 0, PRIMARY KEY (_user, _key))",
         }) {
      auto r = pool->Exec(lib::Context(), sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
    }
    (void)pool->Close();
  }

  void SetUp() override {
    PostgresTest::SetUp();
    auto settings = pg::ParseConnString(ConnInfo());
    ASSERT_TRUE(settings.ok());
    db_ = std::make_unique<TenantDB>(
        "t1", sqlx::FromSQLDB(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings))));
    // Puts the counter back to 1 and empties the table, since both outlive a single test.
    exec("ALTER SEQUENCE calls RESTART");
    exec("TRUNCATE tenant.c");
    previous_ = SetDeadlockSleep([this](const lib::Context& ctx, std::chrono::nanoseconds d) -> lib::Error {
      waits_.push_back(d);
      // Runs before ctx.Err() is read, so a hook that cancels the context makes this same wait
      // report the cancellation.
      if (onWait_) onWait_();
      return ctx.Err();
    });
  }
  void TearDown() override {
    // The sleep function is process-wide and the installed lambda captures this fixture, so it
    // must be gone before the fixture is destroyed.
    SetDeadlockSleep(previous_);
    (void)db_->Close();
  }

  void exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(lib::Context(), sqlx::Command("t", sql)).ok()) << sql; }
  int64_t count() {
    // Starts at -1 so that a failed query cannot pass for an empty table, which several tests
    // expect.
    int64_t n = -1;
    EXPECT_TRUE(db_->SelectOne(lib::Context(), sqlx::Command("count", "SELECT count(*) FROM tenant.c"), n).ok());
    return n;
  }
  // Reads through the rows and returns their number with no error of its own, so a failure seen by
  // a test does not originate in the callback.
  static sqlx::QueryCallback drain() {
    return [](pg::Rows& rows) {
      int64_t n = 0;
      while (rows.Next()) ++n;
      return std::pair<int64_t, lib::Error>{n, {}};
    };
  }

  std::unique_ptr<TenantDB> db_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void()> onWait_;
  DeadlockSleep previous_;
};

TEST_F(TenantDBTest, DeadlockRetriedWithGrowingWaits) {
  LogCapture logs;
  // Calls 1 and 2 raise the deadlock and call 3 returns, which makes two waits and two warnings.
  lib::Error err =
      db_->selectWithDeadlockRetry(logs.context(), sqlx::NewCommand("bulkInsert", "SELECT deadlock_until(2)"), drain());
  EXPECT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(waits_.size(), 2u);
  // Only ranges can be checked, as the jitter comes from the clock: the first wait is 25 ms plus
  // less than 25 ms, the second 50 ms plus less than 25 ms.
  EXPECT_GE(waits_[0], milliseconds(25));
  EXPECT_LT(waits_[0], milliseconds(50));
  EXPECT_GE(waits_[1], milliseconds(50));
  EXPECT_LT(waits_[1], milliseconds(75));
  auto warnings = logs.withMessage("PostgreSQL deadlock detected, retrying command");
  ASSERT_EQ(warnings.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(LogCapture::text(warnings[i], "level"), "WARN");
    EXPECT_EQ(LogCapture::text(warnings[i], "operation"), "bulkInsert");
    // The logged retry number counts from 1, while deadlockRetryDelay takes an attempt that counts
    // from 0.
    EXPECT_EQ(LogCapture::raw(warnings[i], "retry"), std::to_string(i + 1));
    EXPECT_EQ(LogCapture::raw(warnings[i], "maxRetry"), "3");
    EXPECT_NE(LogCapture::text(warnings[i], "error").find("40P01"), std::string::npos);
  }
}

TEST_F(TenantDBTest, DeadlockOnEveryRunGivesServerError) {
  LogCapture logs;
  Statement s("bulkInsert");
  // Ten failures are more than the retries can use up: the first run and three retries all fail,
  // so the fourth failure is the one returned.
  s.Cmd = "SELECT deadlock_until(10)";
  lib::Error err = db_->queryCallbackWithDeadlockRetry(logs.context(), s, drain());
  EXPECT_TRUE(err.Is(errors::ErrServer)) << err.Message();
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(logs.count("PostgreSQL deadlock detected, retrying command"), 3u);
  // The retry warnings begin with the same words, so this count of one relies on whole messages
  // being compared. It stands for the final failure, after the three retries.
  EXPECT_EQ(logs.count("PostgreSQL deadlock detected"), 1u);
}

TEST_F(TenantDBTest, CancelDuringDeadlockWaitEndsAtOnce) {
  LogCapture logs;
  auto [ctx, cancel] = lib::WithCancel(logs.context());
  // Cancels from inside the first wait. The init capture makes a copy, as cancel is a structured
  // binding.
  onWait_ = [cancel = cancel] { cancel(); };
  lib::Error err =
      db_->selectWithDeadlockRetry(ctx, sqlx::NewCommand("bulkInsert", "SELECT deadlock_until(10)"), drain());
  EXPECT_TRUE(err.Is(errors::ErrClientClosed)) << err.Message();
  // A single wait shows that the command was not retried after the cancellation, although retries
  // were left.
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(TenantDBTest, OtherFailuresAreNotRetried) {
  lib::Error err = db_->selectWithDeadlockRetry(lib::Context(),
                                                sqlx::NewCommand("bulkInsert", "SELECT unique_violation()"), drain());
  // SQLSTATE 23505 comes back as the key conflict error, and the empty wait list shows that it was
  // raised without a retry.
  EXPECT_TRUE(err.Is(errors::ErrKeyConflict)) << err.Message();
  EXPECT_TRUE(waits_.empty());
}

// The delay is 25 ms times (attempt + 1), plus the clock's nanoseconds modulo 25 ms. In the second
// case the time is 1000 full periods and 7 ns, so attempt 1 gives 50 ms + 7 ns; the third has the
// largest jitter, one nanosecond short of a period.
TEST(DeadlockRetryDelayTest, JitterFromTheWallClock) {
  using std::chrono::nanoseconds;
  const auto at = [](int64_t ns) { return std::chrono::system_clock::time_point(nanoseconds(ns)); };
  EXPECT_EQ(deadlockRetryDelay(0, at(0)), milliseconds(25));
  EXPECT_EQ(deadlockRetryDelay(1, at(25'000'000LL * 1000 + 7)), milliseconds(50) + nanoseconds(7));
  EXPECT_EQ(deadlockRetryDelay(2, at(24'999'999)), milliseconds(75) + nanoseconds(24'999'999));
}

// Rows for a COPY load; failure (when set) is returned in place of row n.
ImportCallback rows(std::vector<sqlx::Args> data, size_t failAt = 0, lib::Error failure = {}) {
  // The position is shared, so copies of the callback continue one sequence instead of starting
  // over. A callback can therefore feed just one load, and each test call builds a new one.
  auto state = std::make_shared<size_t>(0);
  return [data = std::move(data), state, failAt, failure]() -> lib::Result<sqlx::Args> {
    size_t i = (*state)++;
    // failAt counts from 1, so the default 0 matches no row. With failAt 3, two rows are delivered
    // and the third call fails.
    if (failure && i + 1 == failAt) return failure;
    if (i >= data.size()) return EndOfInput();
    return data[i];
  };
}

TEST_F(TenantDBTest, CopyLoadsAllRows) {
  // Mixes text and Bytes values for the jsonb column to cover both forms; _id and _version are
  // left to their defaults.
  std::vector<sqlx::Args> data = {{"u", "k1", R"({"a":1})"}, {"u", "k2", sqlx::Bytes{R"({"a":2})"}}, {"u", "k3", "{}"}};
  EXPECT_TRUE(db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data)).ok());
  EXPECT_EQ(count(), 3);
}

TEST_F(TenantDBTest, CopyWithNoRowsCommits) {
  EXPECT_TRUE(db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows({})).ok());
  EXPECT_EQ(count(), 0);
}

TEST_F(TenantDBTest, CopyFailingOnTheThirdRowLeavesNoRows) {
  std::vector<sqlx::Args> data = {{"u", "k1", "{}"}, {"u", "k2", "{}"}, {"u", "k3", "{}"}};
  lib::Error invalid = errors::New("InvalidDocument", "bad document");
  // A service error from the callback must come back as itself, and the two rows already delivered
  // must not stay in the table.
  EXPECT_TRUE(db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data, 3, invalid)).Is(invalid));
  EXPECT_EQ(count(), 0);

  // A failure that is not a service error is mapped.
  lib::Error plain = db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data, 3, lib::errors::New("read failed")));
  EXPECT_TRUE(plain.Is(errors::ErrServer));
  EXPECT_EQ(count(), 0);

  // The server refuses the third document when it loads the rows.
  data[2] = {"u", "k3", "{not json"};
  lib::Error bad = db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data));
  // Here the callback succeeds and the server is what rejects the load, so the error is a mapped
  // one; the two valid rows go too.
  EXPECT_TRUE(errors::HasCode(bad, "InvalidQuery")) << bad.Message();
  EXPECT_EQ(count(), 0);
}

TEST_F(TenantDBTest, SelectOneWithoutRowsIsNotFound) {
  std::string key;
  lib::Error err = db_->SelectOne(lib::Context(), sqlx::Command("one", "SELECT _key FROM tenant.c"), key);
  EXPECT_TRUE(err.Is(errors::ErrNotFound));
}

TEST_F(TenantDBTest, SelectLogsTheParameterCount) {
  LogCapture logs;
  ASSERT_TRUE(db_->Select(logs.context(), sqlx::NewCommand("two", "SELECT $1::int + $2::int", 1, 2), drain()).ok());
  auto lines = logs.withMessage("Database operation");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::raw(lines[0], "paramCount"), "2");
}

TEST_F(TenantDBTest, SchemaVersions) {
  LogCapture logs;
  ASSERT_TRUE(InitializeDBMigrations(logs.context()).ok());
  auto latest = logs.withMessage("Latest DB version");
  ASSERT_EQ(latest.size(), 1u);
  // The number of the newest schema version: adding a version means changing it here and in the
  // last check below.
  EXPECT_EQ(LogCapture::raw(latest[0], "version"), "7");
  EXPECT_EQ(dbVersionDir(), privateDBVersionDirPath());

  auto fresh = db_->EnsureDBVersion(lib::Context());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  ASSERT_TRUE(db_->SetDBVersion(lib::Context(), 3).ok());
  // A stamped database reports its own stamp, 3, and is not raised to the latest version by being
  // asked.
  EXPECT_EQ(*db_->EnsureDBVersion(lib::Context()), 3);
  ASSERT_TRUE(db_->SetLatestDBVersion(lib::Context()).ok());
  EXPECT_EQ(*db_->EnsureDBVersion(lib::Context()), 7);
}

}  // namespace
}  // namespace ambry
