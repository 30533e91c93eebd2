/*
 * Exercises DB and the statistics collector against a PostgreSQL server, checking both what a call
 * returns and what the observer logged about it. Tests create their own tables, run statements
 * through db_, then read the latest logged operation with LastOp() and the stored rows with
 * Count(), which looks from outside any transaction a test has open. LastOp() refers to the most
 * recent call, so each log check has to follow its call directly. The Wait tests replace the clock
 * so that no real seconds pass, and the last test feeds the collector fixed numbers instead of a
 * pool.
 */
#include "lib/sql/sqlx/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/observability/metrics/registry.h"
#include "lib/runtime/fake_clock.h"
#include "lib/sql/sqlx/stats.h"

#include "lib/sql/sqlx/sqlx_fixture_test.h"

namespace lib::sql::sqlx {
namespace {

using namespace std::chrono_literals;
using DBTest = testing::SqlxTest;

// The failure sits in the middle of the set, so the test can tell apart the three things that
// matter: the first insert is undone, the second reports its error, and the third never runs.
TEST_F(DBTest, CommitOfFailingSetStoresNothingAndStopsAtTheFailure) {
  MustExec("CREATE TABLE commit_t (k text PRIMARY KEY)");
  // nextval is not rolled back: it shows whether the third statement ran.
  MustExec("CREATE SEQUENCE commit_seq");
  CommandSet set = NewCommandSet("threeSteps", 3);
  set.Add("INSERT INTO commit_t VALUES ($1)", {"first"});
  // The same parameter is used for both rows, so the statement violates the primary key by itself
  // and yields SQLSTATE 23505, unique_violation.
  set.Add("INSERT INTO commit_t VALUES ($1), ($1)", {"dup"});
  set.Add("SELECT nextval('commit_seq')");
  Error err = db_->Commit(ctx_, set);
  ASSERT_TRUE(err);
  const auto* pe = dynamic_cast<const pg::PgError*>(err.failure());
  ASSERT_NE(pe, nullptr) << err.Message();
  EXPECT_EQ(pe->Code(), "23505");
  EXPECT_EQ(Count("commit_t"), 0);
  // A new sequence has is_called false until its first nextval. Since a rollback wouldn't reset
  // it, "f" proves that the third statement was not sent.
  auto called = pool_->QueryRow(Context(), "SELECT is_called FROM commit_seq");
  ASSERT_TRUE(called);
  EXPECT_EQ(called->Text(0), "f");

  lib::json::Value op = LastOp();
  EXPECT_EQ(op.Find("operation")->as_string(), "threeSteps");
  // The log shows the whole set as it was given, all three statements, although only two of them
  // ran.
  EXPECT_EQ(op.Find("command")->Find("commands")->as_array().size(), 3u);
  EXPECT_EQ(op.Find("code")->as_string(), "23505");

  // An empty set commits an empty transaction; a good set stores everything.
  EXPECT_FALSE(db_->Commit(ctx_, NewCommandSet("empty", 0)));
  CommandSet good = NewCommandSet("twoRows", 2);
  good.Add("INSERT INTO commit_t VALUES ($1)", {"a"});
  good.Add("INSERT INTO commit_t VALUES ($1)", {"b"});
  ASSERT_FALSE(db_->Commit(ctx_, good));
  EXPECT_EQ(Count("commit_t"), 2);
}

// Cancels the caller's context while the first statement is still sleeping. Had Commit used that
// context, the set would fail; had it used the carried transaction, the row would be uncommitted
// and Count would see 0.
TEST_F(DBTest, CommitIsNotInterruptedByTheCaller) {
  MustExec("CREATE TABLE commit_bg (k int)");
  CommandSet set = NewCommandSet("slowSet", 2);
  set.Add("SELECT pg_sleep(0.3)");
  set.Add("INSERT INTO commit_bg VALUES (1)");
  // A transaction carried in the context is not used either.
  auto txctx = db_->BeginTransaction(ctx_);
  ASSERT_TRUE(txctx);
  auto [cctx, cancel] = WithCancel(*txctx);
  std::thread canceller([cancel = cancel] {
    // 50 ms falls well inside the 300 ms sleep of the first statement, so the insert starts only
    // after the cancellation.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Error err = db_->Commit(cctx, set);
  canceller.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Count("commit_bg"), 1);
  // The carried transaction is still open and can be rolled back: it is bound to ctx_, and
  // cancelling cctx, a context derived from it, doesn't end it.
  EXPECT_FALSE(db_->RollbackTransaction(*txctx));
}

// The table holds 1, 2 and 3, so a condition of k > 10 matches nothing and k < 3 matches two rows.
TEST_F(DBTest, ExecVariants) {
  MustExec("CREATE TABLE exec_t (k int)");
  MustExec("INSERT INTO exec_t VALUES (1), (2), (3)");
  Error none = db_->ExecOne(ctx_, NewCommand("updateNone", "UPDATE exec_t SET k = k WHERE k > $1", 10));
  EXPECT_TRUE(none.Is(pg::ErrNoRows())) << none.Message();
  // Zero rows is an error for ExecOne, yet the count is known and is logged as 0, unlike the
  // failed statement at the end of this test.
  EXPECT_EQ(LastOp().Find("rowsAffected")->AsInt64(), 0);
  // All three rows are updated and the call still succeeds: ExecOne asks for at least one row, not
  // exactly one.
  EXPECT_FALSE(db_->ExecOne(ctx_, NewCommand("updateAll", "UPDATE exec_t SET k = k")));
  EXPECT_FALSE(db_->Exec(ctx_, NewCommand("updateNoneOk", "UPDATE exec_t SET k = k WHERE k > 10")));
  auto n = db_->ExecCount(ctx_, NewCommand("count", "DELETE FROM exec_t WHERE k < $1", 3));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(LastOp().Find("rowsAffected")->AsInt64(), 2);
  auto bad = db_->ExecCount(ctx_, NewCommand("bad", "DELETE FROM missing_t"));
  EXPECT_FALSE(bad);
  // The statement failed before there was a count, so the field is absent instead of being 0 or
  // -1.
  EXPECT_EQ(LastOp().Find("rowsAffected"), nullptr);
}

TEST_F(DBTest, SelectOneAndSelectOneRow) {
  std::string name;
  int64_t n = 0;
  // Starts with a value so that the check below proves the NULL cleared it, and not that it was
  // left untouched.
  std::optional<std::string> missing = "x";
  ASSERT_FALSE(db_->SelectOne(ctx_, NewCommand("one", "SELECT $1::text, 42, NULL::text", "abc"), name, n, missing));
  EXPECT_EQ(name, "abc");
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 1);

  Error empty = db_->SelectOne(ctx_, NewCommand("none", "SELECT 1 WHERE false"), n);
  EXPECT_TRUE(empty.Is(pg::ErrNoRows()));
  // No row is a failure with 0 rows scanned; other errors of SelectOne log 1, as the NULL case
  // below shows.
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 0);
  EXPECT_EQ(LastOp().Find("status")->as_string(), "failure");

  // A plain string can't take NULL, so the scan fails, while the std::optional above accepts it.
  // The row did arrive, so it counts as scanned.
  Error nulls = db_->SelectOne(ctx_, NewCommand("null", "SELECT NULL::text"), name);
  EXPECT_TRUE(nulls);
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 1);

  // The column doesn't exist. The error is kept in the Row and appears only at Scan, after the
  // operation has been logged as a success.
  Row row = db_->SelectOneRow(ctx_, NewCommand("row", "SELECT nope"));
  EXPECT_EQ(LastOp().Find("status")->as_string(), "success") << "the observed call never fails";
  EXPECT_TRUE(row.Scan(n));
  Row good = db_->SelectOneRow(ctx_, NewCommand("row", "SELECT 7"));
  EXPECT_FALSE(good.Scan(n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(db_->SelectOneRow(ctx_, NewCommand("row", "SELECT 1 WHERE false")).Scan(n).Is(pg::ErrNoRows()));
}

TEST_F(DBTest, SelectHandsRowsToTheCallback) {
  std::vector<int64_t> seen;
  // The callback counts through seen, so the number it returns and the values it collected can't
  // differ.
  Error err = db_->Select(ctx_, NewCommand("series", "SELECT g FROM generate_series(1, $1) g", 4),
                          [&](pg::Rows& rows) -> std::pair<int64_t, Error> {
                            while (rows.Next()) {
                              int64_t v = 0;
                              if (Error e = ScanRow(rows, v)) return {static_cast<int64_t>(seen.size()), e};
                              seen.push_back(v);
                            }
                            return {static_cast<int64_t>(seen.size()), Error()};
                          });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 4);

  // When the query itself fails there are no rows to hand over, so the callback must not run and
  // the logged count is 0.
  Error failed = db_->Select(ctx_, NewCommand("bad", "SELECT nope"), [](pg::Rows&) -> std::pair<int64_t, Error> {
    ADD_FAILURE() << "callback called for a failed query";
    return {0, Error()};
  });
  EXPECT_TRUE(failed);
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 0);

  const Error mine = errors::New("callback failed");
  // The callback claims 3 rows without reading the single one there is. The count is logged as
  // told, also beside an error, and the error comes back as the same one that was created here.
  Error cb = db_->Select(ctx_, NewCommand("cb", "SELECT 1"),
                         [&](pg::Rows&) -> std::pair<int64_t, Error> { return {3, mine}; });
  EXPECT_TRUE(cb.Is(mine));
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 3);
}

// A query whose rows stream out and then fail (division by zero at row 3).
constexpr const char* kFailsAtThirdRow =
    "SELECT CASE WHEN g < 3 THEN g ELSE 1 / (g - g) END FROM generate_series(1, 5) g";

// Rows 1 and 2 are delivered, then row 3 divides by g - g, which is 0, and raises SQLSTATE 22012,
// division_by_zero. Writing g - g keeps the planner from evaluating a constant division before any
// row is produced. Each of the three readers must return that error and not the two values it
// already had.
TEST_F(DBTest, RowIterationErrorIsReturnedNotAShortList) {
  auto text = db_->SelectColumn(ctx_, NewCommand("column", "SELECT CASE WHEN g < 3 THEN g::text ELSE (1 / (g - g))::text END "
                                                           "FROM generate_series(1, 5) g"));
  ASSERT_FALSE(text) << "got " << text->size() << " values";
  ASSERT_NE(text.error().As<pg::PgError>(), nullptr) << text.error().Message();
  EXPECT_EQ(text.error().As<pg::PgError>()->Code(), "22012");
  EXPECT_EQ(LastOp().Find("code")->as_string(), "22012");

  auto ids = db_->ExecReturningID(ctx_, NewCommand("ids", kFailsAtThirdRow));
  ASSERT_FALSE(ids) << "got " << ids->size() << " values";
  EXPECT_EQ(ids.error().As<pg::PgError>()->Code(), "22012");

  // The callback ends its loop as if all were well and returns no error of its own; Select finds
  // the failure by asking Err() afterwards.
  Error sel = db_->Select(ctx_, NewCommand("select", kFailsAtThirdRow), [](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) ++n;
    return std::pair<int64_t, Error>{n, Error()};
  });
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel.As<pg::PgError>()->Code(), "22012");

  auto good = db_->ExecReturningID(ctx_, NewCommand("ids", "SELECT g FROM generate_series(1, 3) g"));
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(*good, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 3);
  // The row arrives without trouble, but "x" is not an integer, so this covers the scan failure
  // and not the iteration failure.
  EXPECT_FALSE(db_->ExecReturningID(ctx_, NewCommand("ids", "SELECT 'x'")));
}

// Text with a 0 byte would end early wherever it is treated as a C string, and a shortened value
// could be stored unnoticed. Each way into a statement is tried: a text argument, a byte string,
// an array element and the statement itself.
TEST_F(DBTest, ZeroByteInTextIsRefusedBeforeSending) {
  MustExec("CREATE TABLE zero_t (v text)");
  struct Case {
    const char* name;
    Command cmd;
  };
  // Lengths are given explicitly because std::string built from a literal alone stops at the 0
  // byte. In the last case the first 36 of the 38 characters form a complete INSERT, so a cut
  // statement would run and store a row.
  const Case cases[] = {
      {"text argument", NewCommand("insert", "INSERT INTO zero_t VALUES ($1)", std::string("victim\0x", 8))},
      {"byte string", NewCommand("insert", "INSERT INTO zero_t VALUES ($1)", Bytes{std::string("a\0b", 3)})},
      {"array element", NewCommand("insert", "INSERT INTO zero_t SELECT unnest($1::text[])",
                                   TextArray{{"ok", std::string("victim\0x", 8)}})},
      {"statement text", NewCommand("insert", std::string("INSERT INTO zero_t VALUES ('victim')\0x", 38))},
  };
  for (const Case& c : cases) {
    Error err = db_->Exec(ctx_, c.cmd);
    ASSERT_TRUE(err) << c.name;
    // Each case must be refused for the 0 byte itself; some other failure, such as a syntax error,
    // would not pass.
    EXPECT_NE(err.Message().find("0 byte"), std::string::npos) << c.name << ": " << err.Message();
  }
  EXPECT_EQ(Count("zero_t"), 0) << "nothing was stored, cut short or otherwise";
  auto inside = db_->BeginTransaction(ctx_);
  ASSERT_TRUE(inside);
  // Repeated inside a transaction: the refused statement must leave it usable, so the commit that
  // follows succeeds and stores nothing.
  EXPECT_TRUE(db_->Exec(*inside, cases[0].cmd));
  EXPECT_FALSE(db_->CommitTransaction(*inside));
  EXPECT_EQ(Count("zero_t"), 0);
}

// Follows a transaction through its whole life: shared by derived contexts, invisible outside,
// ended once, then refused. Rows 1 and 2 are the only ones ever committed, so Count stays at 2
// from the first commit to the end.
TEST_F(DBTest, TransactionCarriedInContext) {
  MustExec("CREATE TABLE tx_t (k int)");
  auto txctx = db_->BeginTransaction(ctx_);
  ASSERT_TRUE(txctx) << txctx.error().Message();
  ASSERT_FALSE(db_->Exec(*txctx, NewCommand("insert", "INSERT INTO tx_t VALUES (1)")));
  // A context derived from the transaction's context runs on it too.
  auto [derived, cancel] = WithCancel(*txctx);
  ASSERT_FALSE(db_->Exec(derived, NewCommand("insert", "INSERT INTO tx_t VALUES (2)")));
  int64_t inside = 0;
  // Reads through the derived context and sees both uncommitted inserts, which shows that reads
  // and writes reach the same transaction.
  ASSERT_FALSE(db_->SelectOne(derived, NewCommand("count", "SELECT count(*) FROM tx_t"), inside));
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(Count("tx_t"), 0) << "not visible outside before the commit";
  // Starts at -1 so that a result of 0 must come from the query. ctx_ itself is unchanged by
  // BeginTransaction, so this runs on the pool.
  int64_t outside = -1;
  ASSERT_FALSE(db_->SelectOne(ctx_, NewCommand("count", "SELECT count(*) FROM tx_t"), outside));
  EXPECT_EQ(outside, 0);
  // Committing through the derived context ends the one transaction that both contexts share,
  // which is why txctx is refused further down.
  ASSERT_FALSE(db_->CommitTransaction(derived));
  EXPECT_EQ(Count("tx_t"), 2);
  cancel();

  // The context keeps the ended transaction: statements on it fail.
  Error ended = db_->Exec(*txctx, NewCommand("insert", "INSERT INTO tx_t VALUES (3)"));
  EXPECT_TRUE(ended.Is(pg::ErrTxDone())) << ended.Message();
  EXPECT_TRUE(db_->CommitTransaction(*txctx).Is(pg::ErrTxDone()));

  auto rolled = db_->BeginTransactionWithOptions(ctx_, pg::TxOptions{pg::IsolationLevel::kSerializable, false});
  ASSERT_TRUE(rolled);
  ASSERT_FALSE(db_->Exec(*rolled, NewCommand("insert", "INSERT INTO tx_t VALUES (4)")));
  std::string level;
  // SHOW reports the level of the transaction it runs in, so it has to be sent with the carrying
  // context to prove that the option took effect.
  ASSERT_FALSE(db_->SelectOne(*rolled, NewCommand("level", "SHOW transaction_isolation"), level));
  EXPECT_EQ(level, "serializable");
  ASSERT_FALSE(db_->RollbackTransaction(*rolled));
  EXPECT_EQ(Count("tx_t"), 2);

  // The second option makes the transaction read-only, and the server refuses the insert with
  // SQLSTATE 25006, read_only_sql_transaction.
  auto ro = db_->BeginTransactionWithOptions(ctx_, pg::TxOptions{pg::IsolationLevel::kDefault, true});
  ASSERT_TRUE(ro);
  Error refused = db_->Exec(*ro, NewCommand("insert", "INSERT INTO tx_t VALUES (5)"));
  ASSERT_NE(refused.As<pg::PgError>(), nullptr) << refused.Message();
  EXPECT_EQ(refused.As<pg::PgError>()->Code(), "25006");
  EXPECT_FALSE(db_->RollbackTransaction(*ro));

  // ctx_ has never carried a transaction; the ones begun above live only in the contexts that were
  // returned.
  EXPECT_EQ(db_->CommitTransaction(ctx_).Message(), "No transaction found to commit");
  EXPECT_EQ(db_->RollbackTransaction(ctx_).Message(), "No transaction found to rollback");

  // Ending the context given to BeginTransaction rolls the transaction back.
  auto [bctx, bcancel] = WithCancel(ctx_);
  auto bound = db_->BeginTransaction(bctx);
  ASSERT_TRUE(bound);
  ASSERT_FALSE(db_->Exec(*bound, NewCommand("insert", "INSERT INTO tx_t VALUES (6)")));
  bcancel();
  // The commit must fail once the parent context has ended, and the insert of 6 must not show up
  // in the table.
  EXPECT_TRUE(db_->CommitTransaction(*bound));
  EXPECT_EQ(Count("tx_t"), 2);
}

// Three statements but two callbacks: the third statement has to run and be committed without
// anyone reading its rows.
TEST_F(DBTest, CommitWithCallbacksSumsRowsAndRollsBackOnCallbackError) {
  MustExec("CREATE TABLE cb_t (k int)");
  CommandSet set = NewCommandSet("returning", 3);
  set.Add("INSERT INTO cb_t VALUES (1), (2) RETURNING k");
  set.Add("INSERT INTO cb_t VALUES (3) RETURNING k");
  set.Add("INSERT INTO cb_t VALUES (4) RETURNING k");  // beyond the callbacks: closed unread
  auto count = [](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) ++n;
    return std::pair<int64_t, Error>{n, Error()};
  };
  ASSERT_FALSE(db_->CommitWithCallbacks(ctx_, set, {count, count}));
  EXPECT_EQ(Count("cb_t"), 4);
  // The callbacks counted 2 rows and 1 row, so 3 are logged, while the table holds 4 because the
  // unread statement inserted one as well.
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 3);
  EXPECT_EQ(LastOp().Find("operation")->as_string(), "returning");

  const Error mine = errors::New("reader failed");
  // The first statement's callback succeeds and the second one's fails. Its insert had already
  // run, so an unchanged count of 4 shows that the rollback removed the rows of both statements.
  Error err = db_->CommitWithCallbacks(ctx_, set, {count, [&](pg::Rows&) { return std::pair<int64_t, Error>{0, mine}; }});
  EXPECT_TRUE(err.Is(mine));
  EXPECT_EQ(Count("cb_t"), 4);
}

// Checks what the log may show of a command: nothing but the operation name when it is sensitive,
// and a limited amount of text when Truncate is set.
TEST_F(DBTest, LoggedFormsThroughTheObserver) {
  Command secret = NewCommand("createTenantRole", "SELECT $1::text", "s3cr3t");
  secret.Sensitive = true;
  ASSERT_FALSE(db_->Exec(ctx_, secret));
  // The whole object is compared, so an added args field would fail the test as surely as a leaked
  // statement text.
  EXPECT_EQ(*LastOp().Find("command"), *lib::json::Parse(R"({"operation":"createTenantRole","query":"",
                                                             "sensitive":true,"truncated":false})"));

  // Here the flag is not set by hand; a single argument of type Secret makes the whole command
  // sensitive.
  Command cred = NewCommand("checkPassword", "SELECT $1::text = 'x'", Secret{"hunter2"});
  ASSERT_FALSE(db_->Exec(ctx_, cred));
  EXPECT_TRUE(LastOp().Find("command")->Find("sensitive")->as_bool());

  // The statement is padded to 900 characters. With the first argument of 60 that makes 960, and
  // the second of 50 would bring it to 1010, past the 1000 seen in the next case, so only one
  // argument is logged.
  Command cut = NewCommand("cut", "SELECT $1::text, $2::text", std::string(60, 'a'), std::string(50, 'b'));
  cut.Query.resize(900, ' ');
  cut.Truncate = true;
  ASSERT_FALSE(db_->Exec(ctx_, cut));
  const lib::json::Value op = LastOp();
  const lib::json::Value* logged = op.Find("command");
  EXPECT_EQ(logged->Find("query")->as_string(), cut.Query);
  ASSERT_EQ(logged->Find("args")->as_array().size(), 1u);
  EXPECT_TRUE(logged->Find("truncated")->as_bool());

  // The text ends in a comment marker, so padding it with dashes to 1200 characters leaves valid
  // SQL. The logged statement is cut to 1000, which leaves no room for an argument.
  Command long_text = NewCommand("longText", "SELECT $1::text --", "arg");
  long_text.Query.resize(1200, '-');
  long_text.Truncate = true;
  ASSERT_FALSE(db_->Exec(ctx_, long_text));
  EXPECT_EQ(LastOp().Find("command")->Find("query")->as_string().size(), 1000u);
  EXPECT_EQ(LastOp().Find("command")->Find("args"), nullptr);
  EXPECT_EQ(capture_->WithMessage("Database operation").size(), 4u);

  // Searches each logged line as a whole, so a secret would be found in any field and not only
  // under "command".
  for (const auto& line : Ops()) {
    const std::string text = lib::json::Serialize(line);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
}

// Covers both ends of Wait: an immediate answer with no pause, and a server that never answers
// until the attempts run out.
TEST_F(DBTest, WaitPingsUntilTheServerAnswers) {
  auto clock = std::make_shared<runtime::FakeClock>();
  // Sleeps finish at once on this clock but are recorded, so 30 one-second pauses cost no real
  // time.
  clock->SetAutoAdvance(true);
  const runtime::Runtime rt(clock);
  DB up(pool_, rt);
  EXPECT_FALSE(up.Wait(ctx_));
  EXPECT_TRUE(clock->Sleeps().empty());

  pg::Settings s = Local();
  // Nothing listens on this port, so each ping fails at connecting.
  s.push_back({"port", testing::ClosedPort()});
  DB down(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(s)), rt);
  // Drops the lines logged by the first handle, so that the count of 30 below covers the pings of
  // this one alone.
  capture_->Clear();
  Error err = down.Wait(ctx_);
  EXPECT_EQ(err.Message(), "exhausted retries waiting for database");
  // One pause for each ping: the last failed ping is also followed by a sleep before Wait gives
  // up.
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::nanoseconds>(30, 1s));
  EXPECT_EQ(Ops().size(), 30u) << "each ping is observed";
}

TEST_F(DBTest, WaitEndsWithTheContext) {
  auto clock = std::make_shared<runtime::FakeClock>();
  // Auto-advance is left off, so the waiter stays in its first pause until the context is
  // cancelled.
  const runtime::Runtime rt(clock);
  pg::Settings s = Local();
  s.push_back({"port", testing::ClosedPort()});
  DB down(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(s)), rt);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread waiter([&, ctx = ctx] { EXPECT_TRUE(down.Wait(ctx).Is(Canceled())); });
  // Waits until the other thread is really asleep. Cancelling earlier could end the ping instead
  // of the pause this test is about.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  waiter.join();
  // Exactly one pause was started, so Wait returned from it without trying another ping.
  EXPECT_EQ(clock->Sleeps().size(), 1u);
}

TEST_F(DBTest, StatsCollectorReportsThePool) {
  pool_->SetMaxOpenConns(3);
  // The ping opens one connection and gives it back, which accounts for the expected values of 1
  // open, 0 in use and 1 idle under a limit of 3.
  ASSERT_FALSE(db_->Ping(ctx_));
  auto collector = NewSqlStatsCollector("tenantdb", "ambry", pool_);
  std::vector<observability::metrics::DescPtr> descs;
  collector->Describe(descs);
  std::vector<observability::metrics::Metric> got;
  collector->Collect(got);
  ASSERT_EQ(descs.size(), 8u);
  ASSERT_EQ(got.size(), 8u);
  struct Want {
    const char* name;
    observability::metrics::MetricType type;
    double value;
  };
  const Want want[] = {
      {"ambry_connections_max_open_total", observability::metrics::MetricType::kGauge, 3},
      {"ambry_connections_open_total", observability::metrics::MetricType::kGauge, 1},
      {"ambry_connections_in_use_total", observability::metrics::MetricType::kGauge, 0},
      {"ambry_connections_idle_total", observability::metrics::MetricType::kGauge, 1},
      {"ambry_connections_waited_for_total", observability::metrics::MetricType::kCounter, 0},
      {"ambry_connections_blocked_seconds", observability::metrics::MetricType::kCounter, 0},
      {"ambry_connections_closed_max_idle_total", observability::metrics::MetricType::kCounter, 0},
      {"ambry_connections_closed_max_lifetime_total", observability::metrics::MetricType::kCounter, 0},
  };
  // Descriptions, metrics and expectations are matched by position, so the collector has to keep
  // the same order in Describe and Collect.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(descs[i]->fq_name(), want[i].name);
    EXPECT_EQ(got[i].desc, descs[i]);
    EXPECT_EQ(descs[i]->type(), want[i].type) << want[i].name;
    EXPECT_EQ(got[i].value, want[i].value) << want[i].name;
    EXPECT_EQ(got[i].labels, (observability::metrics::Labels{{"db_name", "tenantdb"}}));
    EXPECT_TRUE(descs[i]->variable_labels().empty());
  }
}

// Each statistic gets a different number, so two swapped fields would show up in the comparison.
// No server is needed, since the collector only calls Stats().
TEST(StatsCollector, MapsEveryStatistic) {
  struct Fixed : StatsGetter {
    pg::PoolStats Stats() const override {
      pg::PoolStats s;
      s.MaxOpenConnections = 10;
      s.OpenConnections = 7;
      s.InUse = 5;
      s.Idle = 2;
      s.WaitCount = 4;
      // Exported in seconds: 1500 ms becomes 1.5.
      s.WaitDuration = std::chrono::milliseconds(1500);
      s.MaxIdleClosed = 3;
      s.MaxIdleTimeClosed = 99;  // not exported
      s.MaxLifetimeClosed = 6;
      return s;
    }
  };
  auto collector = NewSqlStatsCollector("db", "", std::make_shared<const Fixed>());
  std::vector<observability::metrics::Metric> got;
  collector->Collect(got);
  std::vector<double> values;
  std::vector<std::string> names;
  for (const auto& m : got) {
    values.push_back(m.value);
    names.push_back(m.desc->fq_name());
  }
  EXPECT_EQ(values, (std::vector<double>{10, 7, 5, 2, 4, 1.5, 3, 6}));
  // With an empty namespace the name has no prefix and no leading underscore.
  EXPECT_EQ(names[0], "connections_max_open_total");

  // Registered under the default registry through the DB.
  DB db(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(pg::Settings{})));
  // This pool is opened from empty settings and no statement is run on it; gathering needs only
  // its counters.
  db.MustRegisterSqlStats("registered", "ambry");
  auto families = observability::metrics::DefaultRegistry().Gather();
  ASSERT_TRUE(families.ok());
  int found = 0;
  for (const auto& f : *families) {
    if (f.name.rfind("ambry_connections_", 0) == 0) ++found;
  }
  EXPECT_EQ(found, 8);
  // The same names and label are already registered, so the second call throws instead of
  // replacing the first collector.
  EXPECT_THROW(db.MustRegisterSqlStats("registered", "ambry"), std::logic_error);
}

}  // namespace
}  // namespace lib::sql::sqlx
