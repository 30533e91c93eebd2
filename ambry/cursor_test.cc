// Server-side cursors against a real tenant database: reading in pieces by
// count and by byte budget, closing during a long FETCH, the life of the
// transaction, and recovery conflicts.
#include "ambry/cursor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ambry/query/commands.h"
#include "ambry/collection_fixture_test.h"
#include "lib/sql/pg/errors.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace json = lib::json;
namespace pg = lib::sql::pg;
using testing::LogCapture;

class CursorTest : public testing::CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    c_ = newCollection("cursor");
    // Tests that write or select with raw SQL need the table's hashed name, not the collection
    // name that the cursor functions take.
    table_ = "tenant." + quoted(HashedCollectionName(c_));
  }
  void TearDown() override {
    // Development mode and the environment belong to the whole process; left set, they would
    // inject faults into the tests that run after this one.
    cfg::DevMode = false;
    unsetenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_FAULT_MODE");
    unsetenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_COLLECTION");
    CollectionTest::TearDown();
  }

  // n records with keys 00001.. and a text member of padding bytes.
  void seed(int n, int padding) {
    // Keys are padded to five digits so that text order equals number order: "00009" comes before
    // "00010". The owner u1 is the one that open restricts its query to. A failed assertion here
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(exec("INSERT INTO " + table_ +
                     " (_user, _key, _doc) SELECT 'u1', lpad(i::text, 5, '0'), jsonb_build_object('i', i, 'p', "
                     "repeat('x', " +
                     std::to_string(padding) + ")) FROM generate_series(1, " + std::to_string(n) + ") AS i")
                    .ok());
  }

  std::shared_ptr<Cursor> open(std::vector<QueryOption> options, const lib::Context& ctx = {},
                               std::string_view id = "c1") {
    // Failures are noted with EXPECT, because ASSERT cannot be used in a function that returns a
    // value. The null pointer tells the caller, which has to check it before going on.
    auto prepared = PrepareCursor(ctx, tenant(), "tenant", c_, std::string_view("u1"), options);
    EXPECT_TRUE(prepared.ok()) << prepared.error().Message();
    if (!prepared.ok()) return nullptr;
    auto cursor = CreateCursor(ctx, tenant(), c_, id, prepared->statement, std::move(prepared->parameters));
    EXPECT_TRUE(cursor.ok()) << cursor.error().Message();
    return cursor.ok() ? *cursor : nullptr;
  }

  // Keys and Values are parallel lists. The value is JSON text, so a key comes back with its
  // quotes, as "\"00001\"".
  static std::string keyOf(const Record& r) {
    for (size_t i = 0; i < r.Keys.size(); ++i) {
      if (r.Keys[i] == "_key") return r.Values[i];
    }
    return "";
  }

  std::string c_;
  std::string table_;
};

TEST_F(CursorTest, ReadsTenThousandRowsByCount) {
  seed(10000, 50);
  auto cursor = open({OrderBy({"_key"})});
  ASSERT_NE(cursor, nullptr);
  std::vector<std::string> keys;
  // A count of 0 or less reads nothing (FETCH 0 would repeat the current row).
  auto first = cursor->Fetch(lib::Context(), 1);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  keys.push_back(keyOf(first->at(0)));
  // One record has been read by now, so a FETCH 0 would give 00001 again and a negative count
  // would go backwards. The total of 10000 at the end would show either.
  for (int64_t n : {0, -3}) {
    auto none = cursor->Fetch(lib::Context(), n);
    ASSERT_TRUE(none.ok()) << none.error().Message();
    EXPECT_TRUE(none->empty()) << n;
  }
  auto second = cursor->Fetch(lib::Context(), 999);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  for (const Record& r : *second) keys.push_back(keyOf(r));
  // The first 1 + 999 records and nine batches of 1000 make 10000. The batches for i = 10 and 11
  // are empty, so reading past the end stays harmless when repeated.
  for (int i = 1; i < 12; ++i) {
    auto batch = cursor->Fetch(lib::Context(), 1000);
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    EXPECT_EQ(batch->size(), i < 10 ? 1000u : 0u) << i;
    for (const Record& r : *batch) keys.push_back(keyOf(r));
  }
  ASSERT_EQ(keys.size(), 10000u);
  EXPECT_EQ(keys.front(), "\"00001\"");
  EXPECT_EQ(keys.back(), "\"10000\"");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_TRUE(cursor->Close(lib::Context()).ok());
  // Closed: nothing more comes.
  EXPECT_FALSE(cursor->Fetch(lib::Context(), 10).ok());
}

TEST_F(CursorTest, ReadsTenThousandRowsByByteBudget) {
  seed(10000, 300);
  auto cursor = open({OrderBy({"_key"}), BatchSize(1)});
  ASSERT_NE(cursor, nullptr);
  std::vector<std::string> keys;
  int fetches = 0;
  for (;;) {
    // The count is larger than the table, so only the byte budget or the end of the rows can end a
    // piece.
    auto batch = cursor->Fetch(lib::Context(), 100000);
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    if (batch->empty()) break;
    ++fetches;
    int64_t bytes = 0;
    for (const Record& r : *batch) {
      bytes += cursorRecordSize(r);
      keys.push_back(keyOf(r));
    }
    // This bound holds because each record is far smaller than the budget; a single record above
    // it would still be handed out.
    EXPECT_LE(bytes, kBytesPerMB);
    // Each piece fills the budget but for the last record's worth.
    if (keys.size() < 10000) {
      // A piece stops when the next record would not fit, so it may fall short by less than one
      // record. The 400 leaves room for 300 bytes of padding and the rest of the record. The final
      // piece is not checked, as it ends with the rows.
      EXPECT_GT(bytes, kBytesPerMB - 400);
    }
  }
  EXPECT_EQ(keys.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::vector<std::string> unique(keys);
  // std::unique drops only neighbouring duplicates, so it relies on the order checked just above.
  // A count that stays at 10000 shows that no buffered record was handed out twice.
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_EQ(unique.size(), 10000u);
  // The padding alone comes to 3,000,000 bytes, which two pieces of 1 MB cannot hold.
  EXPECT_GT(fetches, 2);

  // The count bounds a piece as well.
  auto counted = open({OrderBy({"_key"}), BatchSize(1)}, {}, "c2");
  ASSERT_NE(counted, nullptr);
  // Five records stay far below the budget. The first FETCH asks for one row and the second for
  // the four still wanted, although its limit is 8.
  auto five = counted->Fetch(lib::Context(), 5);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->size(), 5u);
  EXPECT_TRUE(cursor->Close(lib::Context()).ok());
  EXPECT_TRUE(counted->Close(lib::Context()).ok());
}

TEST_F(CursorTest, RecordsBeyondTheBudget) {
  // Records of 614,400 bytes against a budget of 1 MB: one per fetch, and
  // the one read past the budget comes first next time.
  seed(3, 614400);
  auto cursor = open({OrderBy({"_key"}), BatchSize(1)});
  ASSERT_NE(cursor, nullptr);
  // Two records make 1,228,800 bytes, over the budget. The first call reads 00001, then asks for
  // one more row, and 00002 goes to the buffer; the second call starts from there.
  for (const char* want : {"\"00001\"", "\"00002\"", "\"00003\""}) {
    // A count of 0 returns before the buffer is touched. From the second pass on, this call comes
    // while a record is held back, and that record must still be the next one.
    auto none = cursor->Fetch(lib::Context(), 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto batch = cursor->Fetch(lib::Context(), 10);
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(keyOf((*batch)[0]), want);
  }
  auto end = cursor->Fetch(lib::Context(), 10);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->empty());
  EXPECT_TRUE(cursor->Close(lib::Context()).ok());

  // A record larger than the whole budget comes alone.
  const std::string c2 = newCollection("big");
  ASSERT_TRUE(exec("INSERT INTO tenant." + quoted(HashedCollectionName(c2)) +
                   " (_user, _key, _doc) VALUES ('u1', 'a', jsonb_build_object('p', repeat('x', 2000000))), "
                   "('u1', 'b', '{}'), ('u1', 'c', '{}')")
                  .ok());
  // open reads the collection from c_, so it has to be switched before the next cursor is made.
  c_ = c2;
  auto big = open({OrderBy({"_key"}), BatchSize(1)}, {}, "c3");
  ASSERT_NE(big, nullptr);
  // The first record is taken whatever its size, and its 2,000,000 bytes complete the piece at
  // once, so no further FETCH is made and nothing is buffered.
  auto alone = big->Fetch(lib::Context(), 10);
  ASSERT_TRUE(alone.ok()) << alone.error().Message();
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ(keyOf((*alone)[0]), "\"a\"");
  // The large average makes the next FETCH ask for a single row although the limit has grown to 8;
  // take then goes on until b and c are read and a FETCH comes back empty.
  auto rest = big->Fetch(lib::Context(), 10);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 2u);
  EXPECT_TRUE(big->Close(lib::Context()).ok());
}

// The transaction belongs to the cursor, not to the request that made it.
TEST_F(CursorTest, OutlivesTheCreatingRequest) {
  seed(10, 10);
  LogCapture creating;
  auto [request, endRequest] = lib::WithCancel(creating.context());
  auto cursor = open({OrderBy({"_key"})}, request);
  ASSERT_NE(cursor, nullptr);
  // The creating context is cancelled before the first Fetch. A transaction begun under it,
  // instead of under a background context, would be cancelled with it.
  endRequest();
  auto batch = cursor->Fetch(lib::Context(), 4);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(batch->size(), 4u);
  // A fetching request that ends does not end the FETCH either.
  auto [fetching, endFetching] = lib::WithCancel(lib::Context());
  endFetching();
  batch = cursor->Fetch(fetching, 4);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(batch->size(), 4u);
  EXPECT_TRUE(cursor->Close(lib::Context()).ok());
  // Close has to end the transaction, not just the cursor. The % also matches sessions left in an
  // aborted transaction.
  EXPECT_EQ(query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + tenant() +
                  "' AND state LIKE 'idle in transaction%'"),
            (std::vector<std::string>{"0"}));
}

TEST_F(CursorTest, CloseDuringALongFetch) {
  seed(3, 10);
  // A query whose first row takes long to come.
  Statement slow = newStatement("select");
  // The join with pg_sleep holds back the first row for 30 seconds, so the FETCH is still waiting
  // in the database when Close arrives.
  slow.Cmd = "SELECT _doc,_user,_key,_version FROM " + table_ + ", pg_sleep(30) AS s";
  LogCapture logs;
  auto cursor = CreateCursor(logs.context(), tenant(), c_, "slow", slow, ParseRowsParameters{});
  ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
  const auto start = std::chrono::steady_clock::now();
  // std::launch::async makes the Fetch run in another thread right away; a deferred one would
  // start only at get(), after Close.
  auto fetching = std::async(std::launch::async, [&] { return (*cursor)->Fetch(logs.context(), 10); });
  // The pause gives the other thread time to enter the FETCH and hold the cursor's lock, so that
  // Close has something to cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lib::Error closed = (*cursor)->Close(logs.context());
  auto fetched = fetching.get();
  // Well below the 30 seconds of the sleep, so the FETCH was cancelled and Close did not wait for
  // it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fetched.ok());
  EXPECT_EQ(logs.count("Failed to fetch cursor"), 1u);
  // The interrupted transaction makes CLOSE fail; the rollback ends it.
  EXPECT_TRUE(closed.ok()) << closed.Message();
  EXPECT_EQ(logs.count("Failed to close cursor"), 1u);
  EXPECT_FALSE((*cursor)->Fetch(lib::Context(), 1).ok());
}

TEST_F(CursorTest, FailedDeclare) {
  Statement bad = newStatement("select");
  // The column does not exist, so PostgreSQL rejects the DECLARE after the transaction has begun,
  // which leads into the rollback branch.
  bad.Cmd = "SELECT nothing FROM " + table_;
  LogCapture logs;
  auto cursor = CreateCursor(logs.context(), tenant(), c_, "bad", bad, ParseRowsParameters{});
  ASSERT_FALSE(cursor.ok());
  auto lines = logs.withMessage("Failed to create cursor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::text(lines[0], "cursor"), "bad");
  EXPECT_EQ(LogCapture::text(lines[0], "collection"), c_);
  // No such line means that the rollback after the failed DECLARE went through.
  EXPECT_EQ(logs.count("Failed to rollback transaction when creating cursor"), 0u);

  // A tenant without a database is reported as a missing collection, before a statement is
  // prepared.
  EXPECT_TRUE(PrepareCursor(lib::Context(), "nodb-cursor", "tenant", c_, std::nullopt, {})
                  .error()
                  .Is(errors::ErrNoSuchCollection));
}

TEST(NextFetchCountTest, EstimatesFromTheAverageRecord) {
  struct Case {
    int64_t remaining, limit, budgetLeft, average, want;
  };
  const Case cases[] = {
      {1, 1000, 500, 50, 1},            // one row left
      {5000, 1, 1 << 20, 0, 1},         // the cursor's first FETCH
      {5000, 64, 1 << 20, 0, 64},       // only empty records so far: the limit
      {5000, 1000, 1 << 20, 100, 1000}, // room for far more than 1000
      {5000, 4000, 1 << 20, 1, 1000},   // never more than 1000
      {40, 1000, 1 << 20, 100, 40},     // no more than still wanted
      {5000, 1000, 4000, 100, 41},      // 4000 / 100 + 1
      {5000, 1000, 50, 100, 1},         // less than one record left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextFetchCount(c.remaining, c.limit, c.budgetLeft, c.average), c.want)
        << c.remaining << " " << c.limit << " " << c.budgetLeft << " " << c.average;
  }
  // The limit grows from one row to 1000 in four FETCHes.
  int64_t limit = 1;
  for (int64_t want : {8, 64, 512, 1000}) {
    limit = grownFetchLimit(limit);
    EXPECT_EQ(limit, want);
  }
  // 1000 is where growth stops: 8000 is cut back to it, just as 4096 is after 512.
  EXPECT_EQ(grownFetchLimit(1000), 1000);
}

// A sink that fails takes the record it failed on; the rest of that FETCH
// comes first next time, so the cursor stays just past what it handed out.
TEST_F(CursorTest, AFailingSinkLeavesTheRestForTheNextFetch) {
  seed(100, 10);
  // Without a budget, one FETCH brings all 50 records and 45 are buffered. With one, FETCHes of 1
  // and 8 rows run, the fifth record falls in the second, and records 6 to 9 are buffered.
  for (const int64_t budget : {0, 1}) {
    SCOPED_TRACE(budget);
    std::vector<QueryOption> options = {OrderBy({"_key"})};
    if (budget != 0) options.push_back(BatchSize(budget));
    auto cursor = open(options, {}, budget == 0 ? "s0" : "s1");
    ASSERT_NE(cursor, nullptr);
    std::vector<std::string> seen;
    const lib::Error gone = lib::errors::New("client gone");
    auto failed = cursor->FetchTo(lib::Context(), 50, [&](Record& r) {
      seen.push_back(keyOf(r));
      // The key is noted before the failure is returned, so the fifth record counts as seen and
      // must not come again.
      return seen.size() == 5 ? gone : lib::Error();
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "client gone");
    auto rest = cursor->Fetch(lib::Context(), 1000);
    ASSERT_TRUE(rest.ok()) << rest.error().Message();
    for (const Record& r : *rest) seen.push_back(keyOf(r));
    ASSERT_EQ(seen.size(), 100u);
    // Comparing each position with its own key finds a lost, repeated or misplaced record at the
    // join between buffer and database.
    for (size_t i = 0; i < seen.size(); ++i) {
      char want[32];
      std::snprintf(want, sizeof want, "\"%05zu\"", i + 1);
      EXPECT_EQ(seen[i], want);
    }
    EXPECT_TRUE(cursor->Close(lib::Context()).ok());
  }
}

// The severity is left empty, because recognition looks only at the code and the message.
lib::Error pgError(std::string code, std::string message) {
  pg::PgErrorFields f;
  f.code = std::move(code);
  f.message = std::move(message);
  return lib::Error::Make<pg::PgError>(std::move(f));
}

TEST(RecoveryConflictTest, Recognised) {
  struct Case {
    const char* name;
    lib::Error err;
    bool want;
  };
  const Case cases[] = {
      {"exact", pgError("57014", "canceling statement due to conflict with recovery"), true},
      {"capitals and blanks", pgError("57014", "  CANCELING Statement due to conflict with RECOVERY \n"), true},
      {"wrapped", lib::errors::Wrap(pgError("57014", "canceling statement due to conflict with recovery"), "fetch"),
       true},
      {"other message", pgError("57014", "canceling statement due to user request"), false},
      {"other code", pgError("40001", "canceling statement due to conflict with recovery"), false},
      {"not a driver error", lib::errors::New("canceling statement due to conflict with recovery"), false},
      {"no error", lib::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPostgresRecoveryConflict(c.err), c.want) << c.name;
}

TEST(RecoveryConflictTest, InjectedFaults) {
  const char* kMode = "AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_FAULT_MODE";
  const char* kCollection = "AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_COLLECTION";
  // Tells whether a fault was injected and also checks that it is recognised as a recovery
  // conflict, as a real one would be.
  auto injects = [](std::string_view collection, int64_t fetch) {
    lib::Error err = testCursorRecoveryFault(collection, fetch);
    if (err) {
      EXPECT_TRUE(IsPostgresRecoveryConflict(err));
    }
    return !err.ok();
  };
  unsetenv(kMode);
  EXPECT_FALSE(injects("a", 1));
  setenv(kMode, " OFF ", 1);
  EXPECT_FALSE(injects("a", 1));

  // Once per mode and collection for the life of the process.
  setenv(kMode, " First_Fetch", 1);
  // The second fetch does not use up the fault, so the first one still gets it; after that the key
  // is spent. Collection names spent here stay so for the process, so another test of the same
  // mode needs names of its own.
  EXPECT_FALSE(injects("ff", 2));
  EXPECT_TRUE(injects("ff", 1));
  EXPECT_FALSE(injects("ff", 1));
  EXPECT_TRUE(injects("ff-other", 1));

  setenv(kMode, "prefetch", 1);
  EXPECT_FALSE(injects("pf", 1));
  EXPECT_TRUE(injects("pf", 2));
  EXPECT_FALSE(injects("pf", 2));

  setenv(kMode, "always", 1);
  // The collection's name is trimmed before comparing, so " only " selects "only". With "always"
  // the fault repeats at any fetch number.
  setenv(kCollection, " only ", 1);
  EXPECT_FALSE(injects("elsewhere", 1));
  EXPECT_TRUE(injects("only", 1));
  EXPECT_TRUE(injects("only", 1));
  EXPECT_TRUE(injects("only", 7));
  // A mode that is not known injects nothing, even for the selected collection.
  setenv(kMode, "sometimes", 1);
  EXPECT_FALSE(injects("only", 1));
  unsetenv(kMode);
  unsetenv(kCollection);
}

TEST_F(CursorTest, DevelopmentModeInjectsAtFetch) {
  seed(3, 10);
  auto cursor = open({OrderBy({"_key"})});
  ASSERT_NE(cursor, nullptr);
  // The mode is set while development mode is still off, so the first Fetch shows that the
  // environment alone has no effect.
  setenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_FAULT_MODE", "always", 1);
  auto plain = cursor->Fetch(lib::Context(), 1);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  cfg::DevMode = true;
  auto injected = cursor->Fetch(lib::Context(), 1);
  ASSERT_FALSE(injected.ok());
  EXPECT_TRUE(IsPostgresRecoveryConflict(injected.error()));
  // The injected fault returned before the database was asked, so the transaction is intact and
  // both CLOSE and commit succeed.
  EXPECT_TRUE(cursor->Close(lib::Context()).ok());
}

}  // namespace
}  // namespace ambry
