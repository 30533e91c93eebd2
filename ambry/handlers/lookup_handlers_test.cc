// The lookup handlers and the input-lookup cursor registry through the
// router and chain on the PostgreSQL fixture. Standby conflicts come from
// the store's development-mode fault switch; the registry runs on a fake
// clock.
#include "ambry/handlers/lookup_handlers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ambry/handlers/handler_fixture_test.h"
#include "lib/observability/logging/context.h"
#include "lib/runtime/fake_clock.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
namespace logging = lib::observability::logging;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// Fixture for the lookup tests: it routes the three lookup operations through the handlers and
// seeds a new collection for each test. The registry under test is its own, on a fake clock, so
// expiry and recovery waits move when a test moves the clock, while the store behind it is real.
class LookupHandlersTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    clock_ = std::make_shared<lib::runtime::FakeClock>();
    // With this left empty, the handler would fall back to the process's registry, whose entries
    // outlive a test and would upset the size checks.
    lookups_.cursors = std::make_shared<InputLookupCursorRegistry>(clock_);
    namespace o = restapi::operations;
    driver_->Install<o::Lookup>([this](o::LookupParams p) { return LookupHandler(services_, std::move(p)); });
    driver_->Install<o::InputLookup>(
        [this](o::InputLookupParams p) { return InputLookupHandler(services_, std::move(p)); });
    driver_->Install<o::InputLookupCursor>([this](o::InputLookupCursorParams p) {
      return InputLookupCursorHandler(services_, lookups_, std::move(p));
    });
    tenant_ = newTenant("l");
    collection_ = "c" + std::to_string(++collections_);
    createCollection(tenant_, collection_);
    std::vector<SeedDoc> docs;
    for (int i = 1; i <= 5; ++i) {
      // For i = 2 this stores {"v":2,"w":"x"} under "k2". The owner "nobody" is the one whose
      // records come back when a request carries no user header.
      docs.push_back({"nobody", "k" + std::to_string(i), R"({"v":)" + std::to_string(i) + R"(,"w":"x"})"});
    }
    // The values of "v" repeat those of k1 and k2 on purpose: a match on "v" that ignored the
    // owner would bring these records in as well.
    docs.push_back({"other", "o1", R"({"v":1,"w":"y"})"});
    docs.push_back({"other", "o2", R"({"v":2,"w":"y"})"});
    insert(tenant_, collection_, docs);
  }
  void TearDown() override {
    // Cursors hold transactions open in the store, so they are closed while the base fixture is
    // still up. The switches reset below are process-wide and would otherwise leak into the next
    // test.
    lookups_.cursors->CloseAll();
    cfg::DevMode = false;
    cfg::Feature.UseInputLookupCursorRecovery = false;
    unsetenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_FAULT_MODE");
    unsetenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_COLLECTION");
    HandlerTest::TearDown();
  }

  std::string cursorPath(std::string_view query) const {
    return "/" + tenant_ + "/ambry/v1beta1/inputlookups/" + collection_ + "/cursor?lookup=l&" + std::string(query);
  }
  ops::TestAnswer cursorBatch(std::string_view query, ops::Headers h = {}) {
    return serve(ops::GetRequest(cursorPath(query), std::move(h)));
  }
  // The "_key" of each record of an answer, or the member names when a
  // record has no key.
  static Keys keys(const json::Value& list) {
    Keys out;
    if (!list.is_array()) return {"not a list"};
    for (const json::Value& r : list.as_array()) {
      const json::Value* k = r.Find("_key");
      // A record without "_key" gives "-", and an answer that is not an array gives "not a list"
      // above. An error body therefore can't pass for an empty batch, which gives an empty list.
      out.push_back(k ? std::string(k->as_string()) : "-");
    }
    return out;
  }
  static Keys members(const json::Value& record) {
    Keys out;
    if (!record.is_object()) return {"not an object"};
    for (const json::Member& m : record.as_object()) out.push_back(m.first);
    return out;
  }
  // Entries can be removed on another thread after the clock moves, so this polls in real time, up
  // to 2000 times 5 ms, about 10 seconds, before it gives up.
  bool registrySize(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (lookups_.cursors->Size() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The recovery waits, without the registry's expiry timers.
  std::vector<std::chrono::nanoseconds> recoveryWaits() const {
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock_->Sleeps()) {
      // One second separates the two kinds of sleep: recovery waits are 100, 250 and 500 ms, while
      // an expiry timer sleeps for minutes.
      if (d < 1s) out.push_back(d);
    }
    return out;
  }
  // Turns on recovery together with the conflicts, for this test's collection. A test that wants
  // conflicts without recovery has to clear the feature flag afterwards.
  void injectConflicts(const char* mode) {
    cfg::DevMode = true;
    cfg::Feature.UseInputLookupCursorRecovery = true;
    setenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_FAULT_MODE", mode, 1);
    setenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_COLLECTION", collection_.c_str(), 1);
  }

  // Static because gtest builds a new fixture object for each test; a plain member would start at
  // 0 every time and repeat the name "c1".
  static inline int collections_ = 0;
  std::shared_ptr<lib::runtime::FakeClock> clock_;
  LookupServices lookups_;
  std::string tenant_;
  std::string collection_;
};

TEST_F(LookupHandlersTest, CursorBatchesComeInOrderAndEndTheCursor) {
  struct Step {
    std::string query;
    int status;
    Keys keys;
    std::string message;
    size_t entries;
  };
  // The steps share one registry, so their order matters. A refused batch 3 leaves cursor "a"
  // expecting 1, and the retry still gets k3 and k4. The short batch holding k5 keeps the entry;
  // the empty one after it removes it, so batch 4 is treated as an unknown cursor. For "b", offset
  // 1 skips k1 and count 3 gives k2 to k4; the bad query [1] is refused without using up batch 1,
  // which then delivers k5.
  const std::vector<Step> steps = {
      {"cursorId=a&batchNumber=1", 400, {}, "cursor must start with batchNumber 0", 0},
      {"cursorId=a&batchNumber=0&count=2", 200, {"k1", "k2"}, "", 1},
      {"cursorId=a&batchNumber=3&count=2", 400, {}, "expected batchNumber 1, received 3", 1},
      {"cursorId=a&batchNumber=1&count=2", 200, {"k3", "k4"}, "", 1},
      {"cursorId=a&batchNumber=2&count=2", 200, {"k5"}, "", 1},
      {"cursorId=a&batchNumber=3&count=2", 200, {}, "", 0},
      {"cursorId=a&batchNumber=4", 400, {}, "cursor must start with batchNumber 0", 0},
      {"cursorId=b&batchNumber=0&count=3&offset=1&query=%7B%22w%22%3A%22x%22%7D", 200, {"k2", "k3", "k4"}, "", 1},
      {"cursorId=b&batchNumber=1&query=%5B1%5D", 400, {}, "", 1},  // still checked when continuing
      {"cursorId=b&batchNumber=1", 200, {"k5"}, "", 1},
      {"cursorId=a%00&batchNumber=0", 400, {}, "cursorId must not contain the NUL character", 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.query);
    ops::TestAnswer a = cursorBatch(s.query);
    EXPECT_EQ(a.status, s.status) << a.body;
    if (s.status == 200) {
      EXPECT_EQ(keys(a.json()), s.keys);
    } else if (!s.message.empty()) {
      EXPECT_EQ(a.message(), s.message);
    }
    // Checked after refusals too: a rejected request must neither add an entry nor drop the one
    // that is there.
    EXPECT_EQ(lookups_.cursors->Size(), s.entries);
  }
}

TEST_F(LookupHandlersTest, CursorOnAMissingCollectionAnswersNoSuchCollection) {
  ops::TestAnswer a = serve(
      ops::GetRequest("/" + tenant_ + "/ambry/v1beta1/inputlookups/nope/cursor?lookup=l&cursorId=m&batchNumber=0"));
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.code(), "NoSuchCollection");
  EXPECT_EQ(a.message(), "collection not found");
  EXPECT_EQ(a.body.find("relation"), std::string::npos) << "driver text stays out of the answer";
  EXPECT_EQ(lookups_.cursors->Size(), 0u);
}

// The owner is part of the registry key, so two users may use one cursorId at the same time.
// Interleaving the batches shows that records and expected batch numbers are both kept apart.
TEST_F(LookupHandlersTest, AnotherOwnerWithTheSameCursorIdGetsOnlyItsOwnRecords) {
  ops::TestAnswer a = cursorBatch("cursorId=s&batchNumber=0&count=1");
  EXPECT_EQ(keys(a.json()), (Keys{"k1"}));
  a = cursorBatch("cursorId=s&batchNumber=0&count=1", {{"Ostrel-User-Id", "other"}});
  EXPECT_EQ(keys(a.json()), (Keys{"o1"}));
  a = cursorBatch("cursorId=s&batchNumber=1&count=1", {{"Ostrel-User-Id", "other"}});
  EXPECT_EQ(keys(a.json()), (Keys{"o2"}));
  a = cursorBatch("cursorId=s&batchNumber=1&count=1");
  EXPECT_EQ(keys(a.json()), (Keys{"k2"}));
  EXPECT_EQ(lookups_.cursors->Size(), 2u);
}

TEST_F(LookupHandlersTest, RecoveryReplacesAConflictedCursorAfterTheLastDeliveredRecord) {
  injectConflicts("prefetch");
  ops::TestAnswer a = cursorBatch("cursorId=r&batchNumber=0&count=2&fields=v");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().as_array().size(), 2u);
  // The position fields were asked for and stripped.
  EXPECT_EQ(members(a.json().as_array()[0]), (Keys{"v"}));
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // the expiry timer
  // The next request blocks this thread during its recovery wait, so the clock has to move without
  // the test's help.
  clock_->SetAutoAdvance(true);
  a = cursorBatch("cursorId=r&batchNumber=1&count=2&fields=v");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json().as_array().size(), 2u);
  EXPECT_EQ(a.json().as_array()[0].Find("v")->AsInt64(), 3);  // resumed after k2
  // A single 100 ms wait means the first replacement cursor worked; a second attempt would have
  // added 250 ms.
  EXPECT_EQ(recoveryWaits(), (std::vector<std::chrono::nanoseconds>{100ms}));
  a = cursorBatch("cursorId=r&batchNumber=2&count=2&fields=v");
  ASSERT_EQ(a.json().as_array().size(), 1u);
  // Batches 0 and 1 took v = 1 to 4, so the replacement goes on to the last record with nothing
  // repeated or skipped.
  EXPECT_EQ(a.json().as_array()[0].Find("v")->AsInt64(), 5);
  // The replacement is the one cursor left open; the conflicted one must not keep its transaction.
  EXPECT_TRUE(openCursorsBecome(tenant_, 1));
}

TEST_F(LookupHandlersTest, RecoveryGivesUpAfterThreeAttemptsAndIsOffUnlessEnabled) {
  injectConflicts("always");
  // Moves the clock through the recovery waits only, never to an expiry.
  std::atomic<bool> done{false};
  // The request below blocks the test thread in its waits, so a second thread moves the clock. It
  // steps exactly to the next wakeup, and only if that is under a second away.
  std::thread mover([&] {
    while (!done) {
      std::optional<lib::runtime::SteadyTime> next = clock_->NextWakeup();
      if (next && *next - clock_->Now() < 1s) clock_->Advance(*next - clock_->Now());
      std::this_thread::sleep_for(1ms);
    }
  });
  ops::TestAnswer a = cursorBatch("cursorId=x&batchNumber=0");
  done = true;
  mover.join();
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(recoveryWaits(), (std::vector<std::chrono::nanoseconds>{100ms, 250ms, 500ms}));
  EXPECT_TRUE(registrySize(0));

  // The fault stays switched on, so this request meets the same conflict but fails at once. The
  // recorded waits add up over the test, hence still 3 below.
  cfg::Feature.UseInputLookupCursorRecovery = false;
  a = cursorBatch("cursorId=y&batchNumber=0");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(recoveryWaits().size(), 3u);
  EXPECT_TRUE(registrySize(0));
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
}

TEST_F(LookupHandlersTest, AnIdleCursorExpiresAndAnAcceptedBatchMovesTheExpiry) {
  ASSERT_EQ(cursorBatch("cursorId=e&batchNumber=0&count=1").status, 200);
  // The timer must be asleep before the clock moves, or it would start counting from the later
  // time.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(500s);
  ASSERT_EQ(cursorBatch("cursorId=e&batchNumber=1&count=1").status, 200);
  // The batch at 500 s moved the expiry to 1100 s. The timer set at creation still wakes at 600 s,
  // finds the cursor in use and sleeps again, and the last advance of 500 s reaches the new
  // expiry.
  clock_->Advance(100s);  // 600 s from creation: re-armed
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(lookups_.cursors->Size(), 1u);
  clock_->Advance(500s);
  EXPECT_TRUE(registrySize(0));
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
}

TEST_F(LookupHandlersTest, ConcurrentFirstBatchesLeaveOneCursorTransaction) {
  ASSERT_EQ(cursorBatch("cursorId=warm&batchNumber=0&count=1").status, 200);
  // Closing the cursor also takes it out of the registry, so the size of 1 expected below counts
  // "w" alone.
  ASSERT_FALSE(lookups_.cursors->Find({tenant_, collection_, "nobody", "warm"})->close({}));
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
    // joins come before the statuses are read.
    threads.emplace_back([&, i] { statuses[i] = cursorBatch("cursorId=w&batchNumber=0&count=1").status; });
  }
  for (std::thread& t : threads) t.join();
  // A request whose new cursor was replaced by a twin's fails; one succeeds.
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), 200), 0);
  EXPECT_EQ(lookups_.cursors->Size(), 1u);
  EXPECT_TRUE(openCursorsBecome(tenant_, 1));
  lookups_.cursors->CloseAll();
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
}

TEST_F(LookupHandlersTest, ThePrefetchOutlivesARequestWhoseClientLeft) {
  auto [ctx, cancel] = lib::WithCancel(lib::Context());
  ops::TestRequest t = ops::GetRequest(cursorPath("cursorId=p&batchNumber=0&count=2"));
  t.context = ctx;
  ASSERT_EQ(serve(std::move(t)).status, 200);
  // The first request's context is cancelled while its cursor lives on. Had the prefetch of batch
  // 1 been tied to that context, k3 and k4 would be lost.
  cancel();
  ops::TestAnswer a = cursorBatch("cursorId=p&batchNumber=1&count=2");
  EXPECT_EQ(keys(a.json()), (Keys{"k3", "k4"}));
}

// Each delivered batch starts the next prefetch only after the previous one
// was joined: a long cursor keeps one prefetch thread, not one per batch.
TEST_F(LookupHandlersTest, ALongCursorKeepsOnePrefetchThread) {
  constexpr int kBatches = 150;
  std::vector<SeedDoc> docs;
  // With the five seeded records "nobody" now has 155, more than the 150 batches of one record, so
  // no batch comes back empty and the cursor is still registered at the end.
  for (int i = 0; i < kBatches; ++i) docs.push_back({"nobody", "m" + std::to_string(1000 + i), "{}"});
  insert(tenant_, collection_, docs);
  // Finished threads that were never joined keep their stacks mapped.
  auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    int64_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
  };
  ASSERT_EQ(cursorBatch("cursorId=p&count=1&batchNumber=0").status, 200);
  // Measured after the first batch, so what the connection, the cursor and the first prefetch map
  // is already counted.
  const int64_t before = mappings();
  for (int b = 1; b < kBatches; ++b) {
    ops::TestAnswer a = cursorBatch("cursorId=p&count=1&batchNumber=" + std::to_string(b));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(keys(a.json()).size(), 1u);
  }
  // A thread left unjoined per batch would add well over a hundred mappings in 149 batches; 20
  // leaves room for unrelated growth.
  EXPECT_LT(mappings() - before, 20);
  EXPECT_EQ(lookups_.cursors->Size(), 1u);
}

TEST_F(LookupHandlersTest, CursorFieldsWidenForRecoveryAndAreStripped) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    Keys fields;
    bool recovery;
    Keys cursorFields;
    Set strip;
  };
  // A position field the client named is neither added twice nor stripped, as with "_key" in the
  // second case. An exclusion such as "_user:0" is dropped from the cursor's list so that the
  // field still arrives, and it is stripped from the answer instead. Without "_key:0" beside it,
  // "_key" stays visible to the client. An empty list already brings every field, so nothing is
  // added.
  const std::vector<Case> cases = {
      {{"a", "b"}, true, {"a", "b", "_user", "_key"}, {"_user", "_key"}},
      {{"a", "_key"}, true, {"a", "_key", "_user"}, {"_user"}},
      {{"_user:0"}, true, {}, {"_user"}},
      {{"a:0", "_key:0"}, true, {"a:0"}, {"_key"}},
      {{"a", "b"}, false, {"a", "b"}, {}},
      {{}, true, {}, {}},
  };
  for (const Case& c : cases) {
    auto [fields, strip] = inputLookupCursorFields(c.fields, c.recovery);
    EXPECT_EQ(fields, c.cursorFields);
    EXPECT_EQ(strip, c.strip);
  }
}

TEST_F(LookupHandlersTest, InputLookupAnswersTheOwnersRecordsAsTheyArrive) {
  const std::string base = "/" + tenant_ + "/ambry/v1beta1/inputlookups/" + collection_ + "/records?lookup=l";
  struct Case {
    std::string query;
    ops::Headers headers;
    int status;
    Keys keys;
  };
  const std::vector<Case> cases = {
      {"", {}, 200, {"k1", "k2", "k3", "k4", "k5"}},
      {"", {{"Ostrel-User-Id", "other"}}, 200, {"o1", "o2"}},
      {"&count=2&offset=1", {}, 200, {"k2", "k3"}},
      {"&query=%7B%22v%22%3A4%7D", {}, 200, {"k4"}},
      {"&query=%7Bx", {}, 400, {}},
      {"&large_batch_opt=bad", {}, 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ops::TestAnswer a = serve(ops::GetRequest(base + c.query, c.headers));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(keys(a.json()), c.keys);
    }
  }
  // Streaming a query's records takes no lease, unlike the lookup requests in the next test.
  EXPECT_EQ(lease_.taken, 0);
}

TEST_F(LookupHandlersTest, LookupMatchesValueRowsAndRefusesAFilterThatIsNotAnObject) {
  const std::string path = "/" + tenant_ + "/ambry/v1beta1/lookups/" + collection_ + "/lookup";
  auto body = [](std::string extra) {
    // Each row of lookupValues lines up with lookupFields, so [[2],[4]] asks for v = 2 or v = 4.
    // That gives k2 and k4; o2 also has v = 2 but belongs to another owner.
    return R"({"sid":"s1","lookupFields":["v"],"lookupValues":[[2],[4]],"outputFields":["_key","v"])" + extra + "}";
  };
  ops::TestAnswer a = serve(ops::PostRequest(path, body("")));  // no name: still runs
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(keys(a.json()), (Keys{"k2", "k4"}));
  a = serve(ops::PostRequest(path, body(R"(,"name":"n","filter":{"w":"x"})")));
  EXPECT_EQ(keys(a.json()), (Keys{"k2", "k4"}));
  // The filter narrows the matched rows further: no record has w = "z", so the answer is an empty
  // list and not an error.
  a = serve(ops::PostRequest(path, body(R"(,"name":"n","filter":{"w":"z"})")));
  EXPECT_EQ(keys(a.json()), Keys{});
  // Both filters are valid JSON, so it is their type that gets them refused, not a parse error.
  for (const char* filter : {R"([1])", R"("w")"}) {
    a = serve(ops::PostRequest(path, body(std::string(R"(,"filter":)") + filter)));
    EXPECT_EQ(a.status, 400) << filter;
    EXPECT_EQ(a.message(), "filter provided for lookups does not have right format.");
  }
  // One lease for each of the three lookups that ran; the two refused filters add none.
  EXPECT_EQ(lease_.taken, 3);
}

}  // namespace
}  // namespace ambry::handlers
