/*
 * Exercises transactions, streamed row sets and COPY loads against a PostgreSQL server through a
 * pool. Each test gets a table of its own, named after the test, which the fixture creates before
 * the test starts. Statements under test run on the Tx, while the fixture's row count goes through
 * the pool and so sees committed rows only. The pool's InUse figure shows whether the end of a
 * transaction or row set gave the connection back. An Error tests true when it holds a failure and
 * a Result when it holds a value, so EXPECT_FALSE on Commit or Rollback expects success.
 */
#include "lib/sql/pg/tx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/pg/quote.h"
#include "lib/sql/pg/pg_settings_test.h"
#include "testing/postgres.h"

namespace lib::sql::pg {
namespace {

using namespace std::chrono_literals;

class TxTest : public ambry::testing::PostgresTest {
 protected:
  static Settings Local() { return SuiteSettings(); }
  void SetUp() override {
    PostgresTest::SetUp();
    pool_ = Pool::Open(std::make_shared<SettingsConnector>(Local()));
    table_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test name has capitals, which the server folds to lower case when unquoted, so the
    // statements that use the table must quote it too. The primary key is what makes a repeated id
    // fail.
    ASSERT_TRUE(pool_->Exec(Context(), "CREATE TABLE " + QuoteIdentifier(table_) +
                                           " (id int PRIMARY KEY, owner text, doc text)"));
  }
  // Must not go through an open Tx, which would see its own uncommitted rows. Calling it while a
  // Tx is open takes a second connection from the pool. A failed query gives "", which matches no
  // expected count.
  std::string Count() {
    Result<Row> r = pool_->QueryRow(Context(), "SELECT count(*) FROM " + QuoteIdentifier(table_));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::string(r->Text(0)) : "";
  }
  std::string Insert() const { return "INSERT INTO " + QuoteIdentifier(table_) + " VALUES ($1, $2, $3)"; }

  std::shared_ptr<Pool> pool_;
  std::string table_;
};

TEST_F(TxTest, CommitKeepsAndRollbackDiscards) {
  Result<Tx> tx = pool_->Begin(Context());
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(tx->Exec(Context(), Insert(), {"1", "a", "{}"}));
  EXPECT_EQ(Count(), "0") << "not visible before commit";
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(Count(), "1");
  // A second Commit is told apart from a failed one: the transaction has already ended, so it gets
  // ErrTxDone and the committed row stays.
  EXPECT_TRUE(tx->Commit().Is(ErrTxDone()));
  EXPECT_FALSE(tx->Exec(Context(), "SELECT 1"));

  Result<Tx> rb = pool_->Begin(Context());
  ASSERT_TRUE(rb);
  ASSERT_TRUE(rb->Exec(Context(), Insert(), {"2", "a", "{}"}));
  EXPECT_FALSE(rb->Rollback());
  EXPECT_EQ(Count(), "1");
  // Both Tx objects are still in scope here, so the connections went back at Commit and Rollback,
  // not in the destructors.
  EXPECT_EQ(pool_->Stats().InUse, 0);
}

TEST_F(TxTest, OptionsSetIsolationAndReadOnly) {
  Result<Tx> tx = pool_->Begin(Context(), {IsolationLevel::kSerializable, true});
  ASSERT_TRUE(tx) << tx.error().Message();
  // Read inside the transaction, so these are the values the server applied and not just the ones
  // asked for.
  Result<Row> r = tx->QueryRow(Context(), "SELECT current_setting('transaction_isolation'), "
                                          "current_setting('transaction_read_only')");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text(0), "serializable");
  EXPECT_EQ(r->Text(1), "on");
  Result<int64_t> w = tx->Exec(Context(), Insert(), {"1", "a", "{}"});
  ASSERT_FALSE(w);
  ASSERT_NE(w.error().As<PgError>(), nullptr) << w.error().Message();
  // Code() is the SQLSTATE the server sent and CodeName() its condition name.
  EXPECT_EQ(w.error().As<PgError>()->Code(), "25006");
  EXPECT_EQ(w.error().As<PgError>()->CodeName(), "read_only_sql_transaction");
}

TEST_F(TxTest, CommitAfterFailedStatementReportsRollback) {
  Result<Tx> tx = pool_->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Context(), Insert(), {"1", "a", "{}"}));
  // The repeated id 1 breaks the primary key, and the server then refuses further work in this
  // transaction.
  EXPECT_FALSE(tx->Exec(Context(), Insert(), {"1", "a", "{}"}));
  // The server answers COMMIT of a failed transaction with a rollback and no error of its own.
  // Without ErrTxAborted the caller would believe the first insert was kept.
  Error err = tx->Commit();
  EXPECT_TRUE(err.Is(ErrTxAborted())) << err.Message();
  EXPECT_EQ(Count(), "0");
}

TEST_F(TxTest, CancelledContextRollsBack) {
  auto [ctx, cancel] = WithCancel(Context());
  Result<Tx> tx = pool_->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, Insert(), {"1", "a", "{}"}));
  // The delay lets pg_sleep get going first, so that the cancel meets a running statement.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The statement runs under another context: the transaction's own end stops it.
  Result<int64_t> slow = tx->Exec(Context(), "SELECT pg_sleep(5)");
  // Joined before the first ASSERT after the start: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(Canceled())) << slow.error().Message();
  // The cancel comes after about 150 ms and the sleep would last 5 s, so a limit of 1 s tells a
  // cancelled statement from one that ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The Exec that returned Canceled() had already rolled back, so Commit finds an ended
  // transaction and does not report the context's error again.
  EXPECT_TRUE(tx->Commit().Is(ErrTxDone()));
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(pool_->Stats().InUse, 0);
  EXPECT_TRUE(pool_->Exec(Context(), "SELECT 1"));
}

// A cancel would abort the transaction and lose its earlier writes.
TEST_F(TxTest, CancelOfRowsInsideTransactionDrainsThem) {
  Result<Tx> tx = pool_->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Context(), Insert(), {"1", "a", "{}"}));
  Result<Rows> rows =
      tx->Query(Context(), "SELECT g FROM generate_series(1, 1000) g", {}, QueryOptions{.single_row = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  // Takes one of the 1000 rows, which leaves 999 for Cancel to deal with.
  ASSERT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Cancel());
  // Works only if the transaction is not in the failed state and no unread rows are left on the
  // connection.
  ASSERT_TRUE(tx->Exec(Context(), Insert(), {"2", "a", "{}"}));
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(Count(), "2");
}

// Early cancel through a pool: the lease goes back and the connection serves
// the next caller.
TEST_F(TxTest, CancelledPoolRowsReturnTheirConnection) {
  // No transaction is at stake here, and a hundred million rows would take far longer to drain
  // than to cancel.
  Result<Rows> rows = pool_->Query(Context(), "SELECT generate_series(1, 100000000)", {},
                                   QueryOptions{.single_row = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(pool_->Stats().InUse, 1);
  EXPECT_FALSE(rows->Cancel());
  EXPECT_EQ(pool_->Stats().InUse, 0);
  // One open connection with none in use means that it went back to the pool as idle instead of
  // being closed.
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);
  EXPECT_EQ(Count(), "0");
}

TEST_F(TxTest, CopyLoadsManyRows) {
  Result<Tx> tx = pool_->Begin(Context());
  ASSERT_TRUE(tx);
  Result<CopyIn> copy = tx->Copy(Context(), "COPY " + QuoteIdentifier(table_) + " (id, owner, doc) FROM STDIN");
  ASSERT_TRUE(copy) << copy.error().Message();
  for (int i = 0; i < 100000; ++i) {
    ASSERT_FALSE(copy->AddRow({std::to_string(i), "owner", R"({"n": )" + std::to_string(i) + "}"}));
  }
  Result<int64_t> n = copy->Finish();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 100000);
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(Count(), "100000");
}

TEST_F(TxTest, CopyRoundTripsAwkwardValues) {
  // In COPY text format a tab ends a column, a newline ends a row, a backslash starts an escape
  // and \N stands for null. The list also holds an empty string next to a null, which must stay
  // distinct.
  const Params docs = {"tab\there", "new\nline\r", R"(back\slash \N)", "", std::nullopt, "ünïcode"};
  Result<Tx> tx = pool_->Begin(Context());
  ASSERT_TRUE(tx);
  Result<CopyIn> copy = tx->Copy(Context(), "COPY " + QuoteIdentifier(table_) + " (id, doc) FROM STDIN");
  ASSERT_TRUE(copy) << copy.error().Message();
  // One value for two columns is refused, but the load must stay usable. The id 1 is used again by
  // docs[1], so a refused row that slipped through would break the primary key.
  EXPECT_TRUE(copy->AddRow({"1"})) << "a row needs one value per column";
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_FALSE(copy->AddRow({std::to_string(i), docs[i]}));
  ASSERT_TRUE(copy->Finish());
  Result<Rows> rows = tx->Query(Context(), "SELECT doc FROM " + QuoteIdentifier(table_) + " ORDER BY id");
  ASSERT_TRUE(rows);
  Params back;
  while (rows->Next()) back.push_back(rows->IsNull(0) ? Param() : Param(std::string(rows->Text(0))));
  EXPECT_EQ(back, docs);
  EXPECT_FALSE(tx->Commit());
}

TEST_F(TxTest, FailedCopyLeavesNoRows) {
  Result<Tx> tx = pool_->Begin(Context());
  ASSERT_TRUE(tx);
  Result<CopyIn> copy = tx->Copy(Context(), "COPY " + QuoteIdentifier(table_) + " (id, owner, doc) FROM STDIN");
  ASSERT_TRUE(copy);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(copy->AddRow({std::to_string(i), "o", "{}"}));
  // AddRow does not check values against column types, so it accepts this row. The server's
  // refusal shows up at Finish.
  ASSERT_FALSE(copy->AddRow({"not a number", "o", "{}"}));
  Result<int64_t> n = copy->Finish();
  ASSERT_FALSE(n);
  ASSERT_NE(n.error().As<PgError>(), nullptr) << n.error().Message();
  EXPECT_EQ(n.error().As<PgError>()->Code(), "22P02");
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(Count(), "0");
  EXPECT_TRUE(pool_->Exec(Context(), "SELECT 1")) << "the connection is usable after a failed COPY";
}

TEST_F(TxTest, AbandonedCopyRollsBack) {
  {
    Result<Tx> tx = pool_->Begin(Context());
    ASSERT_TRUE(tx);
    // Declared after tx and so destroyed before it, which keeps the rule that a load is closed
    // before its transaction ends.
    Result<CopyIn> copy = tx->Copy(Context(), "COPY " + QuoteIdentifier(table_) + " (id) FROM STDIN");
    ASSERT_TRUE(copy);
    ASSERT_FALSE(copy->AddRow({"1"}));
    // Neither Finish nor Commit: the destructors abort the load and roll back.
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(pool_->Stats().InUse, 0);
  EXPECT_TRUE(pool_->Exec(Context(), "SELECT 1"));
}

}  // namespace
}  // namespace lib::sql::pg
