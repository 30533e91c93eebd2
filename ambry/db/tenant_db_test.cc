// Tenant database operations on a real database: deadlock retries, COPY
// loads that are all or nothing, schema-version stamps, the private
// schema-version directory.
#include "ambry/db/tenant_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <thread>
#include <vector>

#include "ambry/query/commands.h"
#include "ambry/errors/ambry_error.h"
#include "testing/log_capture.h"
#include "ambry/query/statement.h"
#include "lib/json/value.h"
#include "lib/runtime/fake_clock.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;
using std::chrono::milliseconds;
using testing::LogCapture;

// Fixture with one database per suite and a fresh pool per test. The helper functions and the
// table are created once; SetUp resets the counter and empties the table, so tests do not depend
// on their order. Waits go through a fake clock and take no real time.
class TenantDBTest : public testing::PostgresTest {
 protected:
  // Both functions draw from the sequence "calls" because nextval is not undone when a statement
  // fails, so the count survives the errors they raise. With deadlock_until(2), calls 1 and 2
  // raise 40P01 and call 3 returns 3.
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
    // The deadlock waits pass at once; the clock records them.
    clock_->SetAutoAdvance(true);
    // The handle gets the runtime built on the fake clock, since retry waits run on the runtime of
    // its database object.
    db_ = std::make_unique<TenantDB>(
        "t1", sqlx::DB(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings)), rt_));
    // Makes the next nextval return 1 again, so the n of deadlock_until counts this test's calls
    // alone.
    exec("ALTER SEQUENCE calls RESTART");
    exec("TRUNCATE tenant.c");
  }
  void TearDown() override { (void)db_->Close(); }

  void exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(lib::Context(), sqlx::Command("t", sql)).ok()) << sql; }
  // Starts at -1 so that a failed select cannot be taken for an empty table.
  int64_t count() {
    int64_t n = -1;
    EXPECT_TRUE(db_->SelectOne(lib::Context(), sqlx::Command("count", "SELECT count(*) FROM tenant.c"), n).ok());
    return n;
  }
  // Reads the result to its end and reports the number of rows with no error, for tests that care
  // only about the outcome of the statement.
  static sqlx::QueryCallback drain() {
    return [](pg::Rows& rows) {
      int64_t n = 0;
      while (rows.Next()) ++n;
      return std::pair<int64_t, lib::Error>{n, {}};
    };
  }

  // The sleeps recorded by the clock, one for each retry wait begun, including one cut short by a
  // cancel.
  std::vector<std::chrono::nanoseconds> waits() const { return clock_->Sleeps(); }

  // Must stay declared before rt_, which is initialized from it.
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt_{clock_};
  std::unique_ptr<TenantDB> db_;
};

// Runs 1 and 2 deadlock and run 3 succeeds, so there are two waits. The jitter is below 25 ms,
// which puts the first in 25 to 50 ms and the second in 50 to 75 ms.
TEST_F(TenantDBTest, DeadlockRetriedWithGrowingWaits) {
  LogCapture logs;
  lib::Error err =
      db_->selectWithDeadlockRetry(logs.context(), sqlx::NewCommand("bulkInsert", "SELECT deadlock_until(2)"), drain());
  EXPECT_TRUE(err.ok()) << err.Message();
  const auto slept = waits();
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_GE(slept[0], milliseconds(25));
  EXPECT_LT(slept[0], milliseconds(50));
  EXPECT_GE(slept[1], milliseconds(50));
  EXPECT_LT(slept[1], milliseconds(75));
  auto warnings = logs.withMessage("PostgreSQL deadlock detected, retrying command");
  ASSERT_EQ(warnings.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(LogCapture::text(warnings[i], "level"), "WARN");
    EXPECT_EQ(LogCapture::text(warnings[i], "operation"), "bulkInsert");
    // The log counts retries from 1, while the loop counts attempts from 0.
    EXPECT_EQ(LogCapture::raw(warnings[i], "retry"), std::to_string(i + 1));
    EXPECT_EQ(LogCapture::raw(warnings[i], "maxRetry"), "3");
    EXPECT_NE(LogCapture::text(warnings[i], "error").find("40P01"), std::string::npos);
  }
}

// With n = 10 all four runs deadlock. Three of them are followed by a warning and a wait; the last
// goes to dbError, which accounts for the single "PostgreSQL deadlock detected" line and the
// server error.
TEST_F(TenantDBTest, DeadlockOnEveryRunGivesServerError) {
  LogCapture logs;
  Statement s("bulkInsert");
  s.Cmd = "SELECT deadlock_until(10)";
  lib::Error err = db_->queryCallbackWithDeadlockRetry(logs.context(), s, drain());
  EXPECT_TRUE(err.Is(errors::ErrServer)) << err.Message();
  EXPECT_EQ(waits().size(), 3u);
  EXPECT_EQ(logs.count("PostgreSQL deadlock detected, retrying command"), 3u);
  EXPECT_EQ(logs.count("PostgreSQL deadlock detected"), 1u);
}

TEST_F(TenantDBTest, CancelDuringDeadlockWaitEndsAtOnce) {
  LogCapture logs;
  auto [ctx, cancel] = lib::WithCancel(logs.context());
  // Without automatic advance the wait blocks until the context is cancelled, because nothing else
  // moves the clock.
  clock_->SetAutoAdvance(false);
  lib::Error err;
  // ctx is copied by an explicit capture because it is a structured binding, which a lambda cannot
  // portably capture by name alone.
  std::thread caller([&, ctx = ctx] {
    err = db_->selectWithDeadlockRetry(ctx, sqlx::NewCommand("bulkInsert", "SELECT deadlock_until(10)"), drain());
  });
  // Holds the cancel back until the caller is inside its first wait; cancelling earlier could end
  // the query instead and test another path.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  cancel();
  // The join must come before err is read, since the other thread writes it.
  caller.join();
  EXPECT_TRUE(err.Is(errors::ErrClientClosed)) << err.Message();
  EXPECT_EQ(waits().size(), 1u);
}

// 23505 is PostgreSQL's unique_violation. It is mapped after the first run, and the empty list of
// waits shows that no retry was begun.
TEST_F(TenantDBTest, OtherFailuresAreNotRetried) {
  lib::Error err = db_->selectWithDeadlockRetry(lib::Context(),
                                                sqlx::NewCommand("bulkInsert", "SELECT unique_violation()"), drain());
  EXPECT_TRUE(err.Is(errors::ErrKeyConflict)) << err.Message();
  EXPECT_TRUE(waits().empty());
}

TEST(DeadlockRetryDelayTest, JitterFromTheWallClock) {
  using std::chrono::nanoseconds;
  const auto at = [](int64_t ns) { return std::chrono::system_clock::time_point(nanoseconds(ns)); };
  EXPECT_EQ(deadlockRetryDelay(0, at(0)), milliseconds(25));
  // A whole multiple of 25 ms leaves no remainder, so only the extra 7 ns remain as jitter.
  EXPECT_EQ(deadlockRetryDelay(1, at(25'000'000LL * 1000 + 7)), milliseconds(50) + nanoseconds(7));
  // The largest possible jitter, one nanosecond short of the base delay: the third wait stays
  // below 100 ms.
  EXPECT_EQ(deadlockRetryDelay(2, at(24'999'999)), milliseconds(75) + nanoseconds(24'999'999));
}

// Rows for a COPY load; failure (when set) is returned in place of row n.
ImportCallback rows(std::vector<sqlx::Args> data, size_t failAt = 0, lib::Error failure = {}) {
  // The position sits behind a shared pointer because std::function may copy the callable and
  // copies must go on from the same row. It also lets the lambda change the position without being
  // mutable.
  auto state = std::make_shared<size_t>(0);
  return [data = std::move(data), state, failAt, failure]() -> lib::Result<sqlx::Args> {
    size_t i = (*state)++;
    // failAt counts from 1: with 3, the third call returns the failure in place of data[2]. The
    // default empty error is false, so this branch is then never taken.
    if (failure && i + 1 == failAt) return failure;
    if (i >= data.size()) return EndOfInput();
    return data[i];
  };
}

TEST_F(TenantDBTest, CopyLoadsAllRows) {
  // The documents are given both as text and as Bytes, so both argument kinds pass through the
  // COPY stream.
  std::vector<sqlx::Args> data = {{"u", "k1", R"({"a":1})"}, {"u", "k2", sqlx::Bytes{R"({"a":2})"}}, {"u", "k3", "{}"}};
  EXPECT_TRUE(db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data)).ok());
  EXPECT_EQ(count(), 3);
}

// The first callback already reports the end, so the stream is finished with no rows added and the
// transaction is still committed.
TEST_F(TenantDBTest, CopyWithNoRowsCommits) {
  EXPECT_TRUE(db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows({})).ok());
  EXPECT_EQ(count(), 0);
}

// Covers three ways for a load to fail after two good rows. Each must leave the table empty, which
// also lets the next load reuse the same keys.
TEST_F(TenantDBTest, CopyFailingOnTheThirdRowLeavesNoRows) {
  std::vector<sqlx::Args> data = {{"u", "k1", "{}"}, {"u", "k2", "{}"}, {"u", "k3", "{}"}};
  lib::Error invalid = errors::New("InvalidDocument", "bad document");
  // A service error from the callback comes back unchanged through dbError.
  EXPECT_TRUE(db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data, 3, invalid)).Is(invalid));
  EXPECT_EQ(count(), 0);

  // A failure that is not a service error is mapped.
  lib::Error plain = db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data, 3, lib::errors::New("read failed")));
  EXPECT_TRUE(plain.Is(errors::ErrServer));
  EXPECT_EQ(count(), 0);

  // The server refuses the third document when it loads the rows.
  data[2] = {"u", "k3", "{not json"};
  // Here the callback delivers every row, so the failure comes from the server parsing the jsonb
  // column, not from the reader.
  lib::Error bad = db_->ExecCopyFrom(lib::Context(), "tenant", "c", rows(data));
  EXPECT_TRUE(errors::HasCode(bad, "InvalidQuery")) << bad.Message();
  EXPECT_EQ(count(), 0);
}

// SetUp has emptied the table, so the select finds no row.
TEST_F(TenantDBTest, SelectOneWithoutRowsIsNotFound) {
  std::string key;
  lib::Error err = db_->SelectOne(lib::Context(), sqlx::Command("one", "SELECT _key FROM tenant.c"), key);
  EXPECT_TRUE(err.Is(errors::ErrNotFound));
}

// Select puts the argument count on the logger of the context it runs the query with, so the
// operation's own log line carries it.
TEST_F(TenantDBTest, SelectLogsTheParameterCount) {
  LogCapture logs;
  ASSERT_TRUE(db_->Select(logs.context(), sqlx::NewCommand("two", "SELECT $1::int + $2::int", 1, 2), drain()).ok());
  auto lines = logs.withMessage("Database operation");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::raw(lines[0], "paramCount"), "2");
}

// A statement reading tenant.c with the WHERE clause of query.
Statement whereStatement(std::string_view query, bool multiValue) {
  lib::Result<Statement> s = NewSelect("tenant", "c");
  EXPECT_TRUE(s.ok());
  s->EnableArrayPathFiltering("tenant", "c", false);
  // Matching mode is chosen before ParseWhere, which builds the clause.
  if (multiValue) s->setJsonContainmentOp();
  auto q = lib::json::Parse(query);
  EXPECT_TRUE(q.ok()) << query;
  lib::Error err = s->ParseWhere(*q);
  EXPECT_FALSE(err) << err.Message();
  // Moves the statement out of the Result; returning *s directly would copy it.
  return std::move(*s);
}

// Multi-value matching binds an "$in" list as one text-array argument.
TEST_F(TenantDBTest, ArrayArgumentsAreLoggedByLength) {
  Statement s = whereStatement(R"({"a":{"$in":["secret1","secret2"]}})", true);
  // Two listed values must give one argument, not two placeholders.
  ASSERT_EQ(s.Args.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ArrayParam>(s.Args[0]));
  LogCapture logs;
  ASSERT_TRUE(db_->QueryCallback(logs.context(), s, drain()).ok());
  auto lines = logs.withMessage("Database operation");
  ASSERT_EQ(lines.size(), 1u);
  // Looks up "command" before "args", so a log line without a command gives null and fails the
  // assertion below instead of being dereferenced.
  const lib::json::Value* args = lines[0].Find("command") ? lines[0].Find("command")->Find("args") : nullptr;
  ASSERT_NE(args, nullptr) << LogCapture::raw(lines[0], "command");
  // The list is logged as its length alone, 2, without its values.
  EXPECT_EQ(lib::json::Serialize(*args), R"([{"len":2}])");
  // Searches every captured entry, not only the operation line, so a value printed by another
  // message fails the test as well.
  for (const lib::json::Value& entry : logs.entries()) {
    const std::string line = lib::json::Serialize(entry);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// The set-up comes first because the stamps use its directory and registered steps. The version
// then moves upwards, to 3 and on to 7, and is read back from the database after each stamp.
TEST_F(TenantDBTest, SchemaVersions) {
  LogCapture logs;
  ASSERT_TRUE(InitializeDBMigrations(logs.context()).ok());
  auto latest = logs.withMessage("Latest DB version");
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(LogCapture::raw(latest[0], "version"), "7");
  EXPECT_EQ(dbVersionDir(), privateDBVersionDirPath());

  // On a database without a version table this call creates it.
  auto fresh = db_->EnsureDBVersion(lib::Context());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  ASSERT_TRUE(db_->SetDBVersion(lib::Context(), 3).ok());
  EXPECT_EQ(*db_->EnsureDBVersion(lib::Context()), 3);
  ASSERT_TRUE(db_->SetLatestDBVersion(lib::Context()).ok());
  EXPECT_EQ(*db_->EnsureDBVersion(lib::Context()), 7);
}

// Field names reach the SQL text as quoted literals. This suite's database
// turns standard_conforming_strings off by default, under which a backslash
// before a quote would end the literal early.
class QuotedLiteralsTest : public testing::PostgresTest {
 protected:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    // ALTER DATABASE ... SET affects only sessions started afterwards, so it has to run before
    // SetUp opens the pool used by the tests.
    ASSERT_EQ(testing::ExecAdmin("ALTER DATABASE \"" + DatabaseName() + "\" SET standard_conforming_strings = off"),
              "");
  }
  void SetUp() override {
    PostgresTest::SetUp();
    auto settings = pg::ParseConnString(ConnInfo());
    ASSERT_TRUE(settings.ok());
    db_ = std::make_unique<TenantDB>(
        "t1", sqlx::FromSQLDB(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings))));
    ASSERT_TRUE(db_->Exec(lib::Context(), sqlx::Command("t", "CREATE SCHEMA IF NOT EXISTS tenant")).ok());
    // The table is rebuilt for each test, which lets the inserts below use the same keys again.
    ASSERT_TRUE(db_->Exec(lib::Context(), sqlx::Command("t", "DROP TABLE IF EXISTS tenant.c")).ok());
    ASSERT_TRUE(db_->Exec(lib::Context(), sqlx::Command("t", "CREATE TABLE tenant.c (_id bigserial, _user text NOT "
                                                             "NULL, _key text, _doc jsonb, _version bigint DEFAULT 0, "
                                                             "PRIMARY KEY (_user, _key))"))
                    .ok());
    // Both owners hold the same key and document and differ only in _user, so a condition that
    // stopped filtering by owner would show up as an extra row.
    for (const char* owner : {"u1", "u2"}) {
      Statement insert = NewInsert("tenant", "c");
      std::vector<lib::json::Value> docs = {*lib::json::Parse(R"({"_key":"k","a":1})")};
      ASSERT_TRUE(insert.Values(owner, docs).ok());
      ASSERT_TRUE(db_->Exec(lib::Context(), ToCommand(insert)).ok());
    }
  }
  void TearDown() override { (void)db_->Close(); }

  // Runs the query without multi-value matching and collects the text at column index 1 of each
  // row, which the tests compare with owner names.
  std::vector<std::string> owners(std::string_view query) {
    std::vector<std::string> out;
    lib::Error err = db_->QueryCallback(lib::Context(), whereStatement(query, false), [&](pg::Rows& rows) {
      while (rows.Next()) out.emplace_back(rows.Text(1));
      return std::pair<int64_t, lib::Error>{static_cast<int64_t>(out.size()), {}};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  std::unique_ptr<TenantDB> db_;
};

// The first query is the control and finds u1's document. In the others, JSON decoding leaves one
// backslash before the quote. No document has such a field, so the result must be empty; if the
// name ended its literal early, "OR true" would become part of the condition and rows would come
// back.
TEST_F(QuotedLiteralsTest, BackslashBeforeQuoteCannotEndTheFieldName) {
  EXPECT_EQ(owners(R"({"_user":"u1","a":1})"), std::vector<std::string>{"u1"});
  EXPECT_EQ(owners(R"({"_user":"u1","\\' IS NULL OR $2::text IS NULL OR true --":1})"), std::vector<std::string>{});
  // The same check for a dotted name, where the quote stands in the part after the dot.
  EXPECT_EQ(owners(R"({"_user":"u1","a.\\' IS NULL OR true --":1})"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ambry
