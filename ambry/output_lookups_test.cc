// Output-lookup jobs and the clone reaper against real tenant databases; the
// reaper's time comes from a fake clock.
#include "ambry/output_lookups.h"

#include <gtest/gtest.h>

#include "ambry/catalog/catalog.h"
#include "ambry/store_fixture_test.h"
#include "lib/runtime/fake_clock.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
using namespace std::chrono_literals;
using testing::LogCapture;

// The queue is shared by the whole process, so tenants left by one test would show up in the next.
// A deadline of now takes what is already there and ends the loop once nothing is left.
void drainQueue() {
  while (tempCollectionC().ReceiveUntil(lib::Context(), lib::Context::Clock::now())) {
  }
}

// Gives each test a new tenant and an empty reaper queue, with helpers that read and write its
// catalog directly.
class OutputLookupTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Emptied before the test, so that a tenant found on the queue later was put there by the test
    // itself.
    drainQueue();
    tenant_ = newTenant("olk");
  }
  void TearDown() override {
    drainQueue();
    StoreTest::TearDown();
  }

  // Runs a query that yields one text column and returns its values in row order. A failure is
  // recorded without ending the test, and the rows read so far are returned.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    lib::Error err = DB(tenant_, Read)->Select(lib::Context(), sqlx::NewCommand("t", sql), [&](auto& rows) {
      int64_t n = 0;
      while (rows.Next()) {
        ++n;
        std::string v;
        if (lib::Error e = sqlx::ScanRow(rows, v)) return std::pair{n, e};
        out.push_back(v);
      }
      return std::pair{n, rows.Err()};
    });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }

  // A catalog row and table for name, with a clone time when given.
  void clone(const std::string& name, std::optional<std::chrono::system_clock::time_point> at) {
    const std::string table = HashedCollectionName(name);
    sqlx::CommandSet set = sqlx::NewCommandSet("t", 2);
    set.AddCommand(NewCreateTable("tenant", table));
    // The plain insert gives values for two columns and leaves the clone time unset, which makes
    // the row an ordinary collection to the reaper.
    set.AddCommand(at ? NewInsertClonedCollectionResourceEntry(name, table, *at)
                      : sqlx::NewCommand("t", "INSERT INTO collections VALUES($1, $2)", name, table));
    lib::Error err = DB(tenant_, Write)->Commit(lib::Context(), set);
    // A failure here leaves this helper but not the calling test, which goes on to its own checks.
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // Sorted by name, so the lists expected in the tests must be in that order too.
  std::vector<std::string> collections() { return column("SELECT name FROM collections ORDER BY name"); }

  std::string tenant_;
};

// Follows one job from the physical table through indexes, catalog rows and queue, and then
// repeats it to show that a duplicate is refused.
TEST_F(OutputLookupTest, JobClonesTheCollectionWithItsIndexes) {
  createCollection(tenant_, "events", {"color", "size"});
  lib::runtime::Runtime rt(std::make_shared<lib::runtime::FakeClock>());
  // The job takes its clone time from the runtime carried by this context; the fake clock makes it
  // the fixed 2024-01-01 00:00 expected below.
  const lib::Context ctx = lib::runtime::WithRuntime(lib::Context(), rt);
  auto id = CreateOutputLookupJob(ctx, tenant_, "events", "lk", "s1");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "lk:events:s1");
  const std::string table = HashedCollectionName(*id);

  EXPECT_EQ(column("SELECT tablename FROM pg_tables WHERE schemaname = 'tenant' AND tablename = '" + table + "'"),
            (std::vector<std::string>{table}));
  // Two indexes with three physical forms each, plus "_id", make seven names. The primary key is
  // filtered out by the query.
  std::vector<std::string> want;
  for (const char* index : {"by_color", "by_size"}) {
    const std::string n = HashedIndexName(*id, index);
    for (const std::string& name : {n, n + ":s", n + ":gin"}) want.push_back(name);
  }
  want.push_back(HashedIndexName(*id, "_id"));
  // std::sort compares bytes, which is why the query asks for the "C" collation; a language
  // collation could order the hashed names differently.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(column("SELECT indexname FROM pg_indexes WHERE schemaname = 'tenant' AND tablename = '" + table +
                   "' AND indexname NOT LIKE '%pkey' ORDER BY indexname COLLATE \"C\""),
            want);
  EXPECT_EQ(column("SELECT indexdef FROM pg_indexes WHERE indexname = '" + HashedIndexName(*id, "by_color") +
                   ":gin'")[0].find("USING gin") != std::string::npos,
            true);
  EXPECT_EQ(column("SELECT name || ' ' || object_name || ' ' || to_char(cloned_at, 'YYYY-MM-DD HH24:MI') "
                   "FROM collections WHERE cloned_at IS NOT NULL"),
            (std::vector<std::string>{*id + " " + table + " 2024-01-01 00:00"}))
      << "the clone time is the runtime's wall time in UTC";
  // "_id" exists as a physical index but has no row in the indexes table.
  EXPECT_EQ(column("SELECT name FROM indexes WHERE collection_name = '" + *id + "' ORDER BY name"),
            (std::vector<std::string>{"by_color", "by_size"}));
  // The deadline of now makes this a check without waiting: the tenant must be on the queue once
  // the job has returned.
  auto queued = tempCollectionC().ReceiveUntil(lib::Context(), lib::Context::Clock::now());
  EXPECT_EQ(queued.value_or(""), tenant_);

  // Taken before the repeated job, to prove that its refused commit leaves the catalog as it was.
  const auto before = collections();
  auto again = CreateOutputLookupJob(ctx, tenant_, "events", "lk", "s1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(codeOf(again.error()), "ResourceAlreadyExists");
  EXPECT_EQ(collections(), before);
}

TEST_F(OutputLookupTest, JobRefusals) {
  createCollection(tenant_, "events");
  // The two colon cases name an existing collection, so the refusal can only come from the lookup
  // name or the search id.
  struct Case {
    const char* name;
    std::string collection, lookup, sid;
    const char* want;
  } cases[] = {
      {"colon in the lookup name", "events", "a:events", "s", "InvalidName"},
      {"colon in the search id", "events", "lk", "s:1", "InvalidName"},
      {"missing collection", "nothere", "lk", "s", "NoSuchCollection"},
  };
  for (const Case& c : cases) {
    auto r = CreateOutputLookupJob(lib::Context(), tenant_, c.collection, c.lookup, c.sid);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(codeOf(r.error()), c.want) << c.name;
  }
  // None of the refused jobs may leave a catalog row behind.
  EXPECT_EQ(collections(), (std::vector<std::string>{"events"}));
  // A job with no indexes of its own: table, catalog row and "_id" index only.
  auto id = CreateOutputLookupJob(lib::Context(), tenant_, "events", "lk", "s");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(column("SELECT indexname FROM pg_indexes WHERE tablename = '" + HashedCollectionName(*id) +
                   "' AND indexname NOT LIKE '%pkey'"),
            (std::vector<std::string>{HashedIndexName(*id, "_id")}));
}

TEST(GetOutputlookupCollectionName, TakesWhatLiesBetweenLookupAndSid) {
  struct Case {
    const char* id;
    // Two outer colons are needed: "lk:events" comes back whole, while "lk::s" has both with
    // nothing between them and gives an empty name.
    const char* want;
  } cases[] = {{"lk:events:s1", "events"}, {"lk:a:b:s1", "a:b"}, {"lk:events", "lk:events"},
               {"events", "events"},       {"lk::s", ""}};
  for (const Case& c : cases) EXPECT_EQ(GetOutputlookupCollectionName(c.id), c.want) << c.id;
}

// The older form is a name, one colon and a signed count of microseconds. An empty name, a second
// colon, a missing or non-numeric count, or one too large for 64 bits gives no time.
TEST(TemporaryCollectionTs, OlderCloneForm) {
  struct Case {
    const char* name;
    std::optional<int64_t> us;
  } cases[] = {{"events:1700000000000000", 1700000000000000},
               {"events:-5", -5},
               {"events:+5", 5},
               {"events:abc", std::nullopt},
               {"events", std::nullopt},
               {"a:1:2", std::nullopt},
               {":5", std::nullopt},
               {"events:", std::nullopt},
               {"events:99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    auto t = temporaryCollectionTs(c.name);
    // Both sides must agree on having a value before either is dereferenced.
    ASSERT_EQ(t.has_value(), c.us.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->time_since_epoch(), std::chrono::microseconds(*c.us)) << c.name;
    }
    lib::Error err = isCollectionNameValid(c.name);
    // Names that parse as the older form must be refused as reserved. The others are not judged
    // here, since some may be invalid for different reasons.
    if (c.us) {
      EXPECT_EQ(err.Message(), "Collection names of the form <name>:<number> are reserved") << c.name;
    }
  }
  EXPECT_TRUE(isCollectionNameValid("events:abc").ok());
  EXPECT_TRUE(isCollectionNameValid("lk:events:1").ok());
}

// Places clones on both sides of the age limit beside two rows without a clone time, then makes
// one run directly, without the hourly task.
TEST_F(OutputLookupTest, ReaperDropsOnlyClonesTwelveHoursOld) {
  auto clock = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt(clock);
  const auto now = clock->WallNow();
  // Exactly at the limit, so this fails if the age comparison starts to keep clones of equal age.
  clone("lk:old:s", now - 12h);
  clone("lk:young:s", now - 11h - 59min);
  // The name carries a time 13 hours back, old enough to be reaped if the name counted, but the
  // row has no clone time.
  const std::string legacy =
      "legacy:" +
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>((now - 13h).time_since_epoch()).count());
  clone(legacy, std::nullopt);
  clone("named:abc", std::nullopt);
  LogCapture logs;
  // The second tenant has no database: it is logged and skipped, yet still included in the count
  // of 2 tenants reported at the end.
  reapTempCollections(logs.context(), rt, {tenant_, "rs-no-such-tenant"});
  EXPECT_EQ(collections(), (std::vector<std::string>{legacy, "lk:young:s", "named:abc"}))
      << "a row without a clone time is an ordinary collection, whatever its name";
  EXPECT_EQ(logs.count("Reaped collection"), 1u);
  EXPECT_EQ(logs.count("The tenant does not exist"), 1u);
  ASSERT_EQ(logs.count("Reaper finished."), 1u);
  EXPECT_EQ(LogCapture::raw(logs.withMessage("Reaper finished.")[0], "tenants"), "2");
  EXPECT_EQ(tempCollectionC().ReceiveUntil(lib::Context(), lib::Context::Clock::now()).value_or(""), tenant_)
      << "the young clone queues its tenant again";
  // The queue is now empty, so the absent tenant was not queued and the existing one was queued
  // once.
  EXPECT_FALSE(tempCollectionC().ReceiveUntil(lib::Context(), lib::Context::Clock::now()));
}

TEST_F(OutputLookupTest, RequeueWaitEndsWithTheContext) {
  auto clock = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt(clock);
  clone("lk:young:s", clock->WallNow() - 1h);
  // Adds names until the queue refuses one, so the run below finds no room for its tenant.
  for (size_t i = 0; tempCollectionC().TrySend("filler" + std::to_string(i)); ++i) {
  }
  auto [ctx, cancel] = lib::WithCancel(lib::Context());
  // Cancels from another thread, because the run blocks this one while it waits for queue room.
  std::thread stopper([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  reapTempCollections(ctx, rt, {tenant_});  // returns although the queue stays full
  stopper.join();
  // Still exactly full: the wait was given up and no filler was taken out.
  EXPECT_EQ(tempCollectionC().Size(), tempCollectionC().Capacity());
}

// Drives the whole reaper through one tick: queue, set, run and shutdown.
TEST_F(OutputLookupTest, ReaperRunsEveryHourForQueuedTenants) {
  auto clock = std::make_shared<lib::runtime::FakeClock>();
  // Declared before the runtime and so destroyed after it, because the reaper's tasks hold a
  // reference to the group.
  lib::WaitGroup wg;
  lib::runtime::Runtime rt(clock);
  clone("lk:old:s", clock->WallNow() - 13h);
  LogCapture logs;
  auto [ctx, cancel] = lib::WithCancel(logs.context());
  startReaper(ctx, wg, rt);
  // Exact straight after the start, since tasks are counted before they are started.
  EXPECT_EQ(wg.Count(), 2);  // the queue task and the ticking one
  // The ticking task must be asleep before the clock moves. Had it not read the time yet, its
  // first tick would lie an hour after the advanced time and no run would start.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ASSERT_TRUE(tempCollectionC().TrySend(tenant_));
  // The queue task takes the name off the queue before the tick.
  for (int i = 0; i < 1000 && tempCollectionC().Size() > 0; ++i) std::this_thread::sleep_for(1ms);
  // Reaches the first tick exactly. The clone is then 14 hours old, well past the limit.
  clock->Advance(kReaperInterval);
  // The run is a separate task, so its closing log line is awaited in real time, for roughly five
  // seconds at least before giving up.
  for (int i = 0; i < 5000 && logs.count("Reaper finished.") == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.count("Reaper finished."), 1u);
  EXPECT_TRUE(collections().empty());
  // The component comes from the context made in startReaper, so this shows that the run's linked
  // context keeps those values.
  EXPECT_EQ(LogCapture::text(logs.withMessage("Reaped collection")[0], "component"), "lookupReaper");
  cancel();
  // Shutdown waits on the group: every reaper task ends with ctx.
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  // Stopped after the wait, so the check above proves that cancelling the context is enough to end
  // the tasks.
  rt.Stop();
}

}  // namespace
}  // namespace ambry
