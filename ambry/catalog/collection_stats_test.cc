// The size readers, the storage and collection limiters that use them and the
// database-size checker, against the test server.
#include "ambry/catalog/collection_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/db_size_checker.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/stats_commands.h"
#include "ambry/catalog/stats_fixture_test.h"
#include "ambry/catalog/tenant_limiters.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/metrics/metrics.h"
#include "lib/observability/metrics/text_format.h"
#include "lib/runtime/fake_clock.h"
#include "lib/runtime/runtime.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Adds what the size tests share: bare collection tables, a reader for the size gauge, a thread
// that repeats a step to provoke races, and a count of logged statements by operation. The count
// lets a test prove which statements ran, and not just what they returned.
class SizesTest : public testing::StatsFixture {
 protected:
  // A collection table with n rows.
  static void createTable(std::string_view tenant, std::string_view collection, int rows) {
    // Creates the physical table alone, without a row in collections; StatsTest::createCollection
    // adds that row for the tests that need it.
    const std::string table = HashedCollectionName(collection);
    const lib::Error err = DB(tenant, Write)->Exec(lib::Context(), NewCreateTable("tenant", table));
    ASSERT_TRUE(err.ok()) << tenant << ": " << err.Message();
    // Three rows get the keys k1, k2 and k3. With 0 the table stays empty, and its data size is
    // then 0.
    if (rows > 0) {
      ASSERT_TRUE(exec(tenant, "INSERT INTO tenant." + quoted(table) +
                                   " (_key, _doc) SELECT 'k' || i, '{\"a\":1}' FROM generate_series(1, " +
                                   std::to_string(rows) + ") AS i")
                      .ok());
    }
  }
  // The DBSizes sample of tenant in an exposition text; -1 when absent.
  static double gauge(const std::string& text, const std::string& tenant) {
    // The closing quote and brace belong to the prefix, so a tenant whose name merely begins with
    // this one is not matched. std::stod stops at the end of the number, so the rest of the text
    // does no harm.
    const std::string prefix = "ambry_db_size_bytes{tenant=\"" + tenant + "\"} ";
    const size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + prefix.size()));
  }
  // Runs step on a thread of its own, again and again, until destroyed.
  class Churn {
   public:
    explicit Churn(std::function<void()> step)
        : thread_([this, step = std::move(step)] {
            while (!stop_.load()) step();
          }) {}
    // Joining waits for a step in progress, so what the step captures must be declared before the
    // Churn and so outlive it.
    ~Churn() {
      stop_ = true;
      thread_.join();
    }

   private:
    // Declared before thread_, so it is initialised before the thread starts and reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  // "Database operation" lines of this operation.
  static size_t operations(const LogCapture& log, std::string_view operation) {
    size_t n = 0;
    for (const auto& e : log.withMessage("Database operation")) n += LogCapture::text(e, "operation") == operation;
    return n;
  }
};

// Pins the exact text, operation name and arguments of the size statements. A change of wording
// fails here even if the server would give the same result.
TEST_F(SizesTest, SizeStatements) {
  struct Case {
    lib::sql::sqlx::Command cmd;
    std::string operation, text;
    lib::sql::sqlx::Args args;
  };
  // The index statement quotes both name parts itself: schema tenant and index byA become
  // "tenant"."byA". Without the quotes pg_table_size would fold byA to bya and not find it.
  const Case cases[] = {
      {NewSelectTableIndexStats("abc"), "selectTableIndexStats",
       "SELECT indexname, pg_table_size('\"' || schemaname || '\".\"' || indexname || '\"') FROM pg_indexes WHERE "
       "schemaname=$1 AND tablename=$2",
       {"tenant", "abc"}},
      {NewSizeCheck("acme"), "sizeCheck", "SELECT pg_database_size($1)", {"acme"}},
      {NewAllSizesCheck(), "allSizesCheck",
       "SELECT pg_database.datname as \"db_name\", pg_database_size(pg_database.datname) as \"db_size\" FROM "
       "pg_database WHERE pg_database.datistemplate=false AND NOT pg_database.datname LIKE ANY($1)",
       {"{postgres,rdsadmin,%sys$_ambry}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.cmd.Operation, c.operation);
    EXPECT_EQ(c.cmd.Query, c.text);
    EXPECT_EQ(c.cmd.Args, c.args);
  }
}

TEST_F(SizesTest, DatabaseSizes) {
  const std::string t = newTenant("db");
  // "_" of the internal pattern stands for any one character.
  const std::string internal = newDatabase(t + "sys$-ambry");
  // Nothing stands between "$" and "ambry" here, while the pattern wants one character there, so
  // this database must be listed. The one above has "-" in that place and is left out.
  const std::string near = newDatabase(t + "sys$ambry");

  lib::Result<int64_t> size = getDatabaseSize(lib::Context(), t);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(*size, number(t, "SELECT pg_database_size(current_database())"));

  const DatabaseSizes all = getAllDatabaseSizes(lib::Context());
  ASSERT_TRUE(all.err.ok()) << all.err.Message();
  EXPECT_TRUE(all.sizes.contains(t));
  EXPECT_GT(all.sizes.at(t), 0);
  EXPECT_TRUE(all.sizes.contains(near));
  // Three rules are covered: internal matches the pattern, postgres is named in the list, and the
  // two templates are dropped by datistemplate.
  for (const std::string& absent : {internal, std::string("postgres"), std::string("template0"),
                                    std::string("template1")}) {
    EXPECT_FALSE(all.sizes.contains(absent)) << absent;
  }

  // A context cancelled beforehand must show up as an error, not as an empty map that looks like a
  // server without databases.
  auto [ctx, cancel] = lib::WithCancel(lib::Context());
  cancel();
  EXPECT_FALSE(getAllDatabaseSizes(ctx).err.ok());
  EXPECT_FALSE(getDatabaseSize(ctx, t).ok());
}

TEST_F(SizesTest, AllSizesSurviveDatabasesDroppedMeanwhile) {
  // A database dropped while the statement runs: its row is seen, its name
  // no longer resolves when its size is asked.
  const std::string t = newTenant("survivor");
  const std::string churned = tenantName("churned");
  tenants_.push_back(churned);
  // The results are ignored: a create or drop that fails only costs one round of the race. The
  // thread ends when churn leaves scope, after the loop below.
  const Churn churn([&] {
    (void)testing::ExecAdmin("CREATE DATABASE " + quoted(churned));
    (void)testing::ExecAdmin("DROP DATABASE " + quoted(churned));
  });
  // Many runs make it likely that some listing overlaps a drop. The surviving tenant is looked for
  // in each result, so a rerun that lost rows would be noticed.
  for (int i = 0; i < 40; ++i) {
    const DatabaseSizes all = getAllDatabaseSizes(lib::Context());
    ASSERT_TRUE(all.err.ok()) << "run " << i << ": " << all.err.Message();
    EXPECT_TRUE(all.sizes.contains(t));
  }
}

TEST_F(SizesTest, CollectionSizeAsksTheWriterOnlyWhenTheReaderLacksTheTable) {
  // The reader of t is a database with the layout but without the new table.
  const std::string replica = newTenant("replica");
  const std::string t = tenantName("lagging");
  // From here on reads of t go to replica and writes to t's own database, which stages a lagging
  // replica without real replication.
  strategy_->SetReader(t, replica);
  EXPECT_EQ(testing::ExecAdmin("CREATE ROLE " + quoted(t + ".vyx")), "");
  newDatabase(t);
  ASSERT_TRUE(isTenantCreated(lib::Context(), t).ok());
  createTable(t, "c", 500);

  LogCapture log;
  lib::Result<int64_t> size = getCollectionSize(log.context(), t, "c");
  ASSERT_TRUE(size.ok()) << size.error().Message();
  // pg_relation_size counts the table's main data alone, without indexes, which is the figure
  // getCollectionSize promises.
  EXPECT_EQ(*size, number(t, "SELECT pg_relation_size('tenant.\"" + HashedCollectionName("c") + "\"')"));
  EXPECT_GT(*size, 0);
  // One statement failed on the reader and one succeeded on the writer; both are logged.
  EXPECT_EQ(log.count("Database operation"), 2u);

  // Missing everywhere.
  size = getCollectionSize(lib::Context(), t, "nothing");
  // Here the writer was asked too, and its own "no such collection" is the final answer.
  ASSERT_FALSE(size.ok());
  EXPECT_TRUE(size.error().Is(errors::ErrNoSuchCollection));

  // A reader that knows the table answers alone.
  createTable(replica, "c", 0);
  LogCapture one;
  size = getCollectionSize(one.context(), t, "c");
  ASSERT_TRUE(size.ok()) << size.error().Message();
  // The replica's table is empty while the writer's holds 500 rows, so 0 proves that the reader's
  // answer was used.
  EXPECT_EQ(*size, 0);
  EXPECT_EQ(operations(one, "tableSizeCheck"), 1u);

  // Any other failure of the reader is not retried on the writer.
  const std::string broken = tenantName("broken");
  // The reader points to a database that does not exist, so it fails with something other than a
  // missing table.
  strategy_->SetReader(broken, tenantName("no-such-database"));
  EXPECT_EQ(testing::ExecAdmin("CREATE ROLE " + quoted(broken + ".vyx")), "");
  newDatabase(broken);
  // isTenantCreated is not called for this tenant as it was for t, so the schema that createTable
  // writes into is made by hand.
  ASSERT_TRUE(exec(broken, "CREATE SCHEMA tenant").ok());
  createTable(broken, "c", 1);
  // The writer does have this table, so a retry there would succeed; the failure shows that none
  // was made.
  size = getCollectionSize(lib::Context(), broken, "c");
  ASSERT_FALSE(size.ok());
  EXPECT_FALSE(size.error().Is(errors::ErrNoSuchCollection)) << size.error().Message();
}

TEST_F(SizesTest, StorageLimiterReadsTheSizeOnlyWhileNoneIsCached) {
  const std::string t = newTenant("storage");
  const int64_t actual = number(t, "SELECT pg_database_size(current_database())");

  // The server may still write a new database's pages after the first read,
  // so the size read by the limiter is at least the one read here.
  StorageLimiter roomy(t, actual + (64 << 20));
  LogCapture log;
  // roomy's limit leaves 64 << 20 = 67,108,864 bytes above the measured size, enough that pages
  // written late do not reach it.
  EXPECT_TRUE(roomy.Allow(log.context()).ok());
  EXPECT_GE(roomy.dbSize.load(), actual);
  EXPECT_TRUE(roomy.Allow(log.context()).ok());
  // Two checks but one statement: the second used the size cached by the first.
  EXPECT_EQ(operations(log, "sizeCheck"), 1u);

  // The limit equals the size measured above and the limiter reads at least that much, so reaching
  // the limit is already refused.
  StorageLimiter full(t, actual);
  EXPECT_TRUE(full.Allow(lib::Context()).Is(errors::ErrExceededStorageQuota));

  // A failed size query leaves the size unset.
  StorageLimiter missing(tenantName("missing"), int64_t{1} << 40);
  // With a limit of 1 << 40 bytes the quota can't be the cause, so the refusal comes from the
  // failed query. The int64_t matters: an int can't be shifted by 40.
  EXPECT_FALSE(missing.Allow(lib::Context()).ok());
  // -1 marks a size not read yet. Storing something else after a failure would make later checks
  // trust a size nobody measured.
  EXPECT_EQ(missing.dbSize.load(), -1);
}

// Unlike the storage limiter, this one caches nothing: two checks give two statements.
TEST_F(SizesTest, CollectionLimiterAsksOnEveryCheck) {
  const std::string t = newTenant("collection");
  createTable(t, "c", 200);
  const int64_t actual = number(t, "SELECT pg_relation_size('tenant.\"" + HashedCollectionName("c") + "\"')");

  LogCapture log;
  // A limit of actual + 1 passes and one of exactly actual is refused below, which fixes the
  // boundary: the size must stay below the limit.
  const CollectionLimiter roomy(t, "c", actual + 1);
  EXPECT_TRUE(roomy.Allow(log.context()).ok());
  EXPECT_TRUE(roomy.Allow(log.context()).ok());
  EXPECT_EQ(operations(log, "tableSizeCheck"), 2u);

  const CollectionLimiter full(t, "c", actual);
  EXPECT_TRUE(full.Allow(log.context()).Is(errors::ErrExceededCollectionStorageQuota));
  // The message counts in whole GiB, so a table of 200 small rows and its equal limit both print
  // as 0.
  EXPECT_EQ(log.count("collection storage limit exceeded for tenant : limit=0GiB, currentSize=0GiB"), 1u);

  // A missing table is reported as an error and not taken as a size of 0, which would be under the
  // limit.
  EXPECT_TRUE(CollectionLimiter(t, "nothing", 1).Allow(lib::Context()).Is(errors::ErrNoSuchCollection));
}

TEST_F(SizesTest, SizeCheckerPublishesSizesAndRefreshesExistingLimiters) {
  const std::string limited = newTenant("limited");
  const std::string unlimited = newTenant("unlimited");
  lib::observability::metrics::Registry registry;
  metrics::Register("ambry", "cohosted_postgres", registry);

  // The runtime and the limiters share one fake clock, so the checker's ticks come from Advance
  // and not from real time.
  auto clock = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt(clock);
  TenantLimiters limiters(clock);
  // Asking for the limiter creates it. None is asked for unlimited, which matters for the Find
  // check below.
  StorageLimiter& limiter = limiters.getStorageLimiter(limited);
  // No real database is 1 byte large, so this value shows whether a run has overwritten it.
  limiter.dbSize.store(1);

  // The interval is in seconds: 30 gives the wakeup at now + 30s checked below.
  cfg::Db.SizeCheckInterval = 30;
  lib::Result<lib::runtime::Task> task = RunUpdateDBSizeChecker(rt, limiters);
  ASSERT_TRUE(task.ok()) << task.error().Message();
  // The task must be asleep before the clock is read or advanced; otherwise the advance could come
  // before it has set its wakeup.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->NextWakeup(), clock->Now() + 30s);
  EXPECT_EQ(limiter.dbSize.load(), 1);  // nothing before the first tick

  clock->Advance(30s);
  // The task sleeps again only after its update, so waiting for the sleeper makes the checks below
  // free of a race.
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the run is over
  const int64_t size = number(limited, "SELECT pg_database_size(current_database())");
  EXPECT_EQ(limiter.dbSize.load(), size);
  // The run refreshes limiters that exist and does not create one for a tenant nobody has limited.
  EXPECT_EQ(limiters.storageLimiters.Find(unlimited), nullptr);

  auto text = lib::observability::metrics::GatherText(registry);
  ASSERT_TRUE(text.ok());
  // The exposition text may round large numbers, hence a relative tolerance: about 8 bytes for a
  // size of 8,000,000. A missing sample reads as -1 and fails as well.
  EXPECT_NEAR(gauge(*text, limited), static_cast<double>(size), static_cast<double>(size) * 1e-6) << *text;
  // The gauge is published for this tenant too, though it has no limiter.
  EXPECT_GT(gauge(*text, unlimited), 0) << *text;

  // A run that fails changes nothing.
  limiter.dbSize.store(2);
  auto [ctx, cancel] = lib::WithCancel(lib::Context());
  cancel();
  // Called directly and not through the task, so it has finished on return and needs no clock.
  updateDBSizesRoutine(ctx, limiters);
  EXPECT_EQ(limiter.dbSize.load(), 2);

  task->Stop();
  // Done is expected right after Stop, so Stop has to wait until the task has ended.
  EXPECT_TRUE(task->Done());

  // An interval of 0 must give an error and no task, since there would be no pause between the
  // runs.
  cfg::Db.SizeCheckInterval = 0;
  EXPECT_FALSE(RunUpdateDBSizeChecker(rt, limiters).ok());
}

// Builds on SizesTest with collections that have both a table and a catalog row, since the last
// modified time is kept in that row.
class StatsTest : public SizesTest {
 protected:
  // A collection with its catalog row and n rows; autovacuum off, so the
  // table stays unanalysed until the test analyses it.
  static void createCollection(std::string_view tenant, std::string_view collection, int rows) {
    // The table starts empty so that autovacuum is off before the first row arrives. An automatic
    // analyse would replace the exact count of an unanalysed table with an estimate.
    createTable(tenant, collection, 0);
    const std::string table = HashedCollectionName(collection);
    ASSERT_TRUE(exec(tenant, "ALTER TABLE tenant." + quoted(table) + " SET (autovacuum_enabled = false)").ok());
    ASSERT_TRUE(DB(tenant, Write)
                    ->Exec(lib::Context(), lib::sql::sqlx::NewCommand(
                                               "test", "INSERT INTO collections (name, object_name) VALUES ($1, $2)",
                                               collection, table))
                    .ok());
    addRows(tenant, collection, rows, 0);
  }
  // from is the number of rows already there: rows 2 and from 2 add k3 and k4, so keys do not
  // repeat. Each call is one statement outside a larger transaction, so its rows share a commit
  // time of their own.
  static void addRows(std::string_view tenant, std::string_view collection, int rows, int from) {
    if (rows == 0) return;
    ASSERT_TRUE(exec(tenant, "INSERT INTO tenant." + quoted(HashedCollectionName(collection)) +
                                 " (_key, _doc) SELECT 'k' || i, '{\"a\":1}' FROM generate_series(" +
                                 std::to_string(from + 1) + ", " + std::to_string(from + rows) + ") AS i")
                    .ok());
  }
  // Gives an SQL string literal around a quoted name, as pg_table_size and its like take it. It
  // does not fit after FROM, where quoted() is used instead.
  static std::string tableOf(std::string_view collection) {
    return "'tenant.\"" + HashedCollectionName(collection) + "\"'";
  }
};

TEST_F(StatsTest, TableStatsExactOrEstimated) {
  const std::string t = newTenant("stats");
  createCollection(t, "c", 300);
  const std::string table = tableOf("c");
  // On failure the lambda returns -1 in all three fields, so the comparisons fail instead of
  // reading a value that is not there.
  const auto stats = [&](bool latest) {
    lib::Result<TableStats> s = GetTableStats(lib::Context(), t, "c", false, latest);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : TableStats{-1, -1, -1};
  };
  // Never analysed: the estimate is the exact count.
  TableStats s = stats(false);
  EXPECT_EQ(s.count, 300);
  EXPECT_EQ(s.dataSize, number(t, "SELECT pg_table_size(" + table + ")"));
  EXPECT_EQ(s.indexSize, number(t, "SELECT pg_indexes_size(" + table + ")"));
  // The table has its primary key index even though the test creates none.
  EXPECT_GT(s.indexSize, 0);

  // Analysed: the planner's figure, while latest counts.
  ASSERT_TRUE(exec(t, "ANALYZE tenant." + quoted(HashedCollectionName("c"))).ok());
  // Keys go on at k301. With autovacuum off nothing refreshes the planner's figure, so it stays at
  // 300 while the table holds 350 rows.
  addRows(t, "c", 50, 300);
  EXPECT_EQ(stats(false).count, 300);
  EXPECT_EQ(stats(true).count, 350);
}

TEST_F(StatsTest, PinnedReadsGoToTheWriter) {
  const std::string replica = newTenant("replica");
  const std::string t = tenantName("pinned");
  strategy_->SetReader(t, replica);
  EXPECT_EQ(testing::ExecAdmin("CREATE ROLE " + quoted(t + ".vyx")), "");
  newDatabase(t);
  ASSERT_TRUE(isTenantCreated(lib::Context(), t).ok());
  createCollection(t, "c", 3);

  // The replica has the layout but not this table, so an unpinned read must miss it.
  EXPECT_TRUE(GetTableStats(lib::Context(), t, "c", false, true).error().Is(errors::ErrNoSuchCollection));
  lib::Result<TableStats> s = GetTableStats(lib::Context(), t, "c", true, true);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->count, 3);
  // For the same missing table the index listing gives an empty map and no error: it finds no
  // index rows to size.
  EXPECT_TRUE(GetTableIndexStats(lib::Context(), t, "c", false)->empty());
  EXPECT_EQ(GetTableIndexStats(lib::Context(), t, "c", true)->size(), 1u);
  // The new catalog row has no time yet, so this takes the fallback: the commit time of the three
  // rows, stored through the writer.
  lib::Result<std::string> modified = GetLastModifiedTime(lib::Context(), t, "c", true);
  ASSERT_TRUE(modified.ok()) << modified.error().Message();
  EXPECT_FALSE(modified->empty());
}

TEST_F(StatsTest, IndexSizesByPhysicalName) {
  const std::string t = newTenant("indexes");
  createCollection(t, "c", 10);
  const std::string table = HashedCollectionName("c");
  // The mixed-case name checks the quoting in the statement; unquoted, byA would be looked up as
  // bya.
  ASSERT_TRUE(exec(t, "CREATE INDEX \"byA\" ON tenant." + quoted(table) + " ((_doc->'a'))").ok());
  lib::Result<std::unordered_map<std::string, int64_t>> sizes = GetTableIndexStats(lib::Context(), t, "c", false);
  ASSERT_TRUE(sizes.ok()) << sizes.error().Message();
  // The two are byA and the primary key index, which PostgreSQL names after the table with "_pkey"
  // added.
  ASSERT_EQ(sizes->size(), 2u);
  EXPECT_EQ(sizes->at("byA"), number(t, "SELECT pg_table_size('tenant.\"byA\"')"));
  EXPECT_EQ(sizes->at(table + "_pkey"), number(t, "SELECT pg_table_size('tenant.\"" + table + "_pkey\"')"));
}

TEST_F(StatsTest, IndexSizesSurviveIndexesDroppedMeanwhile) {
  const std::string t = newTenant("indexchurn");
  // No rows, so that creating and dropping the index is quick and the race comes up more often.
  createCollection(t, "c", 0);
  const std::string table = "tenant." + quoted(HashedCollectionName("c"));
  const Churn churn([&] {
    (void)exec(t, "CREATE INDEX \"churned\" ON " + table + " ((_doc->'a'))");
    (void)exec(t, "DROP INDEX tenant.\"churned\"");
  });
  // Reads are pinned to the writer, where the index comes and goes. Whether "churned" is listed
  // depends on timing, so only the lasting primary key is checked.
  for (int i = 0; i < 1000; ++i) {
    lib::Result<std::unordered_map<std::string, int64_t>> sizes = GetTableIndexStats(lib::Context(), t, "c", true);
    ASSERT_TRUE(sizes.ok()) << "run " << i << ": " << sizes.error().Message();
    EXPECT_TRUE(sizes->contains(HashedCollectionName("c") + "_pkey"));
  }
}

TEST_F(StatsTest, MissingTablesAndTenants) {
  const std::string t = newTenant("missing");
  // Both values are tried because exact and estimated counts use different statements, and each
  // must report the missing table.
  for (bool latest : {false, true}) {
    EXPECT_TRUE(GetTableStats(lib::Context(), t, "nothing", false, latest).error().Is(errors::ErrNoSuchCollection));
  }
  lib::Result<std::unordered_map<std::string, int64_t>> sizes = GetTableIndexStats(lib::Context(), t, "nothing", false);
  ASSERT_TRUE(sizes.ok()) << sizes.error().Message();
  EXPECT_TRUE(sizes->empty());

  // Switches to multi-tenant mode for a tenant that was not created. The calls must then stop at
  // the tenant check, and this time the index listing gives an error too.
  useStrategy(false);
  const std::string none = tenantName("none");
  EXPECT_TRUE(GetTableStats(lib::Context(), none, "c", false, true).error().Is(errors::ErrNoSuchCollection));
  EXPECT_TRUE(GetLastModifiedTime(lib::Context(), none, "c", false).error().Is(errors::ErrNoSuchCollection));
  EXPECT_TRUE(GetTableIndexStats(lib::Context(), none, "c", false).error().Is(errors::ErrNoSuchCollection));
}

TEST_F(StatsTest, LastModifiedTimeFallsBackToTheCommitTimeOnce) {
  const std::string t = newTenant("modified");
  createCollection(t, "c", 0);
  const std::string table = HashedCollectionName("c");
  // coalesce turns a NULL time into the text 'NULL', so an unset time can be compared as a plain
  // string.
  const std::string catalogTime =
      "SELECT coalesce(to_char(last_modified_time, 'YYYY/MM/DD HH24:MI:SS.US'), 'NULL') FROM collections WHERE "
      "name = 'c'";

  // Neither the catalog nor the rows give a time: empty, nothing stored.
  LogCapture empty;
  lib::Result<std::string> modified = GetLastModifiedTime(empty.context(), t, "c", false);
  ASSERT_TRUE(modified.ok()) << modified.error().Message();
  EXPECT_EQ(*modified, "");
  EXPECT_EQ(empty.count("Last modified time is not set"), 1u);
  EXPECT_EQ(column(t, catalogTime), (std::vector<std::string>{"NULL"}));

  // Rows: the newest commit time, stored once.
  addRows(t, "c", 2, 0);
  // A second insert has its own, later commit time, so the test can tell the newest time from an
  // older one.
  addRows(t, "c", 2, 2);
  // Reads the expected time straight from the rows. pg_xact_commit_timestamp needs
  // track_commit_timestamp switched on in the test server.
  const std::string newest = column(
      t, "SELECT to_char(max(pg_xact_commit_timestamp(xmin)), 'YYYY/MM/DD HH24:MI:SS.US') FROM tenant." +
             quoted(table))[0];
  LogCapture first;
  modified = GetLastModifiedTime(first.context(), t, "c", false);
  ASSERT_TRUE(modified.ok()) << modified.error().Message();
  EXPECT_EQ(*modified, newest);
  EXPECT_EQ(column(t, catalogTime), (std::vector<std::string>{newest}));
  EXPECT_EQ(operations(first, "updateLastModifiedTimeWithCommitTime"), 1u);

  // Later calls read the catalog alone, even when newer rows come.
  addRows(t, "c", 1, 4);
  LogCapture second;
  modified = GetLastModifiedTime(second.context(), t, "c", false);
  ASSERT_TRUE(modified.ok());
  // The fifth row was committed later, yet the stored time is returned: once set, the catalog's
  // value is not compared with the rows.
  EXPECT_EQ(*modified, newest);
  EXPECT_EQ(operations(second, "selectCommitTime"), 0u);
  EXPECT_EQ(operations(second, "selectLastModifiedTime"), 1u);
}

// Covers three cases: an existing tenant, then a missing one in multi-tenant mode (false) and in
// single-tenant mode (true).
TEST_F(StatsTest, PingDependsOnTheMode) {
  const std::string t = newTenant("ping");
  EXPECT_TRUE(Ping(lib::Context(), t).ok());
  const std::string none = tenantName("none");
  useStrategy(false);
  EXPECT_TRUE(Ping(lib::Context(), none).ok());
  useStrategy(true);
  const lib::Error err = Ping(lib::Context(), none);
  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE(errors::AsAmbryError(err), nullptr) << err.Message();
  EXPECT_EQ(errors::AsAmbryError(err)->Code().String(), "ServerUnavailable");
  EXPECT_EQ(err.Message(), "tenant database or required schema is not provisioned");
}

}  // namespace
}  // namespace ambry
