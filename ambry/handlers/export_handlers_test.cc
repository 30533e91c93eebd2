// The export and import handlers through the router and chain on the
// PostgreSQL fixture; the cursor registry runs on a fake clock.
#include "ambry/handlers/export_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "ambry/awsx/session.h"
#include "ambry/catalog/snapshot_chunks.h"
#include "ambry/cfg/config.h"
#include "ambry/handlers/handler_fixture_test.h"
#include "ambry/handlers/lookup_handlers.h"
#include "lib/aws/protocols.h"
#include "lib/aws/standin_support_test.h"
#include "lib/base64/base64.h"
#include "lib/http/errors.h"
#include "lib/runtime/fake_clock.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;
namespace fs = std::filesystem;

// Fixture for requests that go through the installed handlers. Each test starts with collection c1
// holding keys k1 to k3 of the owners u1 and u2, and with an empty cursor registry whose time
// moves only when a test advances clock_.
class ExportHandlersTest : public testing::HandlerTest {
 protected:
  // The base fixture goes first, because driver_ and the new tenant come from it. The installed
  // lambdas keep only this and read exports_ at each request, so a derived fixture can still swap
  // the registry or the snapshot session after this has run.
  void SetUp() override {
    HandlerTest::SetUp();
    clock_ = std::make_shared<lib::runtime::FakeClock>();
    exports_.cursors = std::make_shared<ExportCursorRegistry>(clock_);
    namespace o = restapi::operations;
    driver_->Install<o::ExportCollection>(
        [this](o::ExportCollectionParams p) { return ExportCollectionHandler(services_, std::move(p)); });
    driver_->Install<o::ExportCollectionCursor>([this](o::ExportCollectionCursorParams p) {
      return ExportCollectionCursorHandler(services_, exports_, std::move(p));
    });
    driver_->Install<o::ImportCollection>(
        [this](o::ImportCollectionParams p) { return ImportCollectionHandler(services_, std::move(p)); });
    driver_->Install<o::ExportSnapshot>([this](o::ExportSnapshotParams p) {
      return ExportS3CollectionHandler(services_, exports_, std::move(p));
    });
    tenant_ = newTenant("x");
    createCollection(tenant_, "c1");
    std::vector<SeedDoc> docs;
    // u2 is inserted before u1, so an answer that merely followed insertion order would fail the
    // tests that expect owner order.
    for (const char* owner : {"u2", "u1"}) {
      for (int i = 1; i <= 3; ++i) {
        docs.push_back({owner, "k" + std::to_string(i), R"({"v":)" + std::to_string(i) + "}"});
      }
    }
    insert(tenant_, "c1", docs);
  }
  void TearDown() override {
    // Entries left by a test still hold cursors open in the tenant's database, so they are closed
    // before the base fixture is torn down.
    exports_.cursors->CloseAll();
    HandlerTest::TearDown();
  }

  // rest is appended as it stands, so callers percent-encode their own query values, such as %2F
  // for a slash within a cursor id.
  std::string path(std::string_view rest) const {
    return "/" + tenant_ + "/ambry/v1beta1/internal/collections/c1" + std::string(rest);
  }
  // "owner/key" of each record of an answer.
  static Keys ownerKeys(const json::Value& list) {
    Keys out;
    // An answer that is not an array becomes one entry that no expected list contains. Without it,
    // an error body would pass for an empty page.
    if (!list.is_array()) return {"not a list"};
    for (const json::Value& r : list.as_array()) {
      const json::Value* u = r.Find("_user");
      const json::Value* k = r.Find("_key");
      // A missing member shows as "?", so a record without owner or key fails the comparison
      // visibly instead of being skipped.
      out.push_back(std::string(u ? u->as_string() : "?") + "/" + std::string(k ? k->as_string() : "?"));
    }
    return out;
  }
  // Waits (real time, bounded) until the registry holds n entries.
  bool registrySize(size_t n) {
    // 2,000 tries of 5 ms give about ten seconds. Polling is needed because an expired entry is
    // removed on another thread, some real time after the fake clock was advanced.
    for (int i = 0; i < 2000; ++i) {
      if (exports_.cursors->Size() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<lib::runtime::FakeClock> clock_;
  ExportServices exports_;
  std::string tenant_;
};

// The sorted list is u1/k1 to u1/k3, then u2/k1 to u2/k3, so offset 3 with count 2 gives u2/k1 and
// u2/k2. The query [1] is well-formed JSON and is refused all the same, because a query has to be
// an object; {x does not parse at all.
TEST_F(ExportHandlersTest, PageExportCoversEveryOwnerInOwnerKeyOrder) {
  struct Case {
    std::string query;
    int status;
    Keys keys;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"", 200, {"u1/k1", "u1/k2", "u1/k3", "u2/k1", "u2/k2", "u2/k3"}, nullptr},
      {"?count=2&offset=3", 200, {"u2/k1", "u2/k2"}, nullptr},
      {"?query=%7B%22v%22%3A2%7D", 200, {"u1/k2", "u2/k2"}, nullptr},
      {"?batchsize=1&count=1000000", 200, {"u1/k1", "u1/k2", "u1/k3", "u2/k1", "u2/k2", "u2/k3"}, nullptr},
      {"?query=%5B1%5D", 400, {}, "InvalidJSON"},
      {"?query=%7Bx", 400, {}, "InvalidJSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ops::TestAnswer a = serve(ops::GetRequest(path("/export" + c.query)));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.code != nullptr) {
      EXPECT_EQ(a.code(), c.code);
    } else {
      EXPECT_EQ(ownerKeys(a.json()), c.keys);
    }
  }
  // Four of the six cases answer 200, and each of those takes one lease.
  EXPECT_EQ(lease_.taken, 4);  // refused queries take no lease

  // A refused scope is answered as 404 NotFound, so a client sees no separate status for lacking
  // the right.
  auth_->refusals = {{"ambry.records.read", errors::ErrNotAuthorized}};
  ops::TestAnswer a = serve(ops::GetRequest(path("/export")));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "NotFound");
}

// All steps use the cursor id b1 and run in order, so each one starts from the registry state and
// position the previous one left. A new step in the middle changes what the later ones must
// expect.
TEST_F(ExportHandlersTest, CursorExportFollowsTheClientsMarker) {
  struct Step {
    std::string query;
    int status;
    Keys keys;
    const char* code = nullptr;
    size_t entries = 1;  // registry size afterwards
  };
  // The position moves like this: two pages of two end at u2/k1, the matching marker gives u2/k2,
  // and the older marker u1/k2 goes back and gives u1/k3. The two refused requests leave the entry
  // in place, and count=0 then removes it, so the following marker has to open a new cursor after
  // u2/k2.
  const std::vector<Step> steps = {
      {"&close=true", 200, {}, nullptr, 0},                               // nothing to close
      {"&count=2", 200, {"u1/k1", "u1/k2"}},                                // new cursor
      {"&count=2", 200, {"u1/k3", "u2/k1"}},                                // no marker: continues
      {"&count=1&lastUser=u2&lastKey=k1", 200, {"u2/k2"}},                 // matching marker
      {"&count=1&lastUser=u1&lastKey=k2", 200, {"u1/k3"}},                 // older marker: resumes after it
      {"&count=-1", 400, {}, "InvalidCount"},                               // entry kept
      {"&lastUser=u1", 400, {}, "InvalidQuery"},                            // only one half
      {"&count=0", 200, {}, nullptr, 0},                                     // an empty fetch ends the export
      {"&count=2&lastUser=u2&lastKey=k2", 200, {"u2/k3"}},                 // a new cursor from the marker
      {"&count=2&lastUser=u2&lastKey=k3", 200, {}, nullptr, 0},             // the end
      {"&count=1&batchSize=0", 200, {"u1/k1"}},                             // 0 is the default size
      {"&close=true&count=-5", 200, {}, nullptr, 0},                        // close checks nothing else
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.query);
    ops::TestAnswer a = serve(ops::GetRequest(path("/cursor_export?cursorId=b1" + s.query)));
    EXPECT_EQ(a.status, s.status) << a.body;
    if (s.code != nullptr) {
      EXPECT_EQ(a.code(), s.code) << a.body;
    } else {
      EXPECT_EQ(ownerKeys(a.json()), s.keys);
    }
    // The size is checked after refused requests too: a bad count or half a marker must neither
    // drop the running export nor add an entry.
    EXPECT_EQ(exports_.cursors->Size(), s.entries);
  }
  // An empty registry alone would not show a cursor that was forgotten but left open, so the open
  // cursors are checked separately.
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
  // The checks below expect an empty registry, so after an earlier failure they would only report
  // the same trouble again.
  if (::testing::Test::HasFailure()) return;

  // %00 decodes to a NUL byte, which a PostgreSQL identifier cannot hold. The id is refused as a
  // query error and no entry is made for it.
  ops::TestAnswer a = serve(ops::GetRequest(path("/cursor_export?cursorId=a%00b")));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "InvalidQuery");
  EXPECT_EQ(exports_.cursors->Size(), 0u);
}

// The collection is found missing when the cursor is opened, after the request itself was
// accepted. The database's error has to become the API's own 404, and the failed opening must
// leave no entry that a later request could continue.
TEST_F(ExportHandlersTest, CursorOnAMissingCollectionAnswersNoSuchCollection) {
  ops::TestAnswer a = serve(
      ops::GetRequest("/" + tenant_ + "/ambry/v1beta1/internal/collections/nope/cursor_export?cursorId=m&count=1"));
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.code(), "NoSuchCollection");
  EXPECT_EQ(a.message(), "collection not found");
  // PostgreSQL's message for a missing table contains the word "relation", so finding it in the
  // body would mean the driver's text got through.
  EXPECT_EQ(a.body.find("relation"), std::string::npos) << "driver text stays out of the answer";
  EXPECT_EQ(exports_.cursors->Size(), 0u);
}

// An entry belongs to the combination of tenant, collection and cursor id. The same id on c2
// starts at c2's first record, and the id s/x starts its own export, while the first cursor keeps
// its place and goes on with u1/k2.
TEST_F(ExportHandlersTest, CursorsOfOtherTenantsCollectionsOrIdsAreNeverShared) {
  createCollection(tenant_, "c2");
  insert(tenant_, "c2", {{"z", "z1", "{}"}, {"z", "z2", "{}"}});
  ops::TestAnswer a = serve(ops::GetRequest(path("/cursor_export?cursorId=s&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k1"}));
  a = serve(ops::GetRequest("/" + tenant_ + "/ambry/v1beta1/internal/collections/c2/cursor_export?cursorId=s&count=1"));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"z/z1"}));
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=s%2Fx&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k1"}));
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=s&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k2"}));
  EXPECT_EQ(exports_.cursors->Size(), 3u);
  // The id reaches SQL only as a quoted name.
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=q%22%3B%20DROP%20TABLE%20x%3B%20--&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k1"})) << a.body;
  // Keys are values, not joined texts.
  EXPECT_NE(exportCursorKey("a", "b/c", "d"), exportCursorKey("a/b", "c", "d"));
  // Joined with slashes, both sides would read a/b/c/d, and two different exports would then share
  // one entry.
  EXPECT_NE(exportCursorKey("a", "b", "c/d"), exportCursorKey("a", "b/c", "d"));
}

// In clock time, the cursor is made at 0 and would expire at 600. The fetch at 400 moves that to
// 1,000, so the entry must survive 600 and 999 and be gone at 1,000.
TEST_F(ExportHandlersTest, AnIdleCursorExpiresAfter600SecondsAndAFetchMovesTheExpiry) {
  ops::TestAnswer a = serve(ops::GetRequest(path("/cursor_export?cursorId=e&count=1")));
  ASSERT_EQ(a.status, 200);
  // The clock may be advanced only once the timer sleeps on it. Otherwise the advance could come
  // before the wait has begun, and the moments checked below would no longer be fixed.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(400s);
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=e&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k2"}));
  // At 600 s from creation the timer finds the later expiry and waits again.
  clock_->Advance(200s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  EXPECT_TRUE(openCursorsBecome(tenant_, 1));
  // 400 + 200 + 399 makes 999 seconds, one second short of the moved expiry.
  clock_->Advance(399s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  clock_->Advance(1s);
  // The timer closes the entry on its own thread, so the removal is awaited and not checked at
  // once.
  EXPECT_TRUE(registrySize(0));
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
  // A request naming the expired cursor starts a new one.
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=e&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k1"}));
}

// Eight first requests for one id may each open a cursor before they see each other's. Whatever
// the interleaving, one entry and one open cursor must remain, and those that lost the race must
// have closed what they opened.
TEST_F(ExportHandlersTest, ConcurrentFirstRequestsLeaveOneCursorTransaction) {
  constexpr int kRequests = 8;
  services_.lease = nullptr;  // the counting lease records from one thread only
  // More records than requests, so requests that happen to share one cursor
  // never read it to its end (which would rightly close it).
  std::vector<SeedDoc> more;
  // With these eight there are fourteen records in c1, while eight requests of one record each
  // return at most eight.
  for (int i = 1; i <= kRequests; ++i) more.push_back({"u3", "k" + std::to_string(i), "{}"});
  insert(tenant_, "c1", more);
  // A request whose entry a concurrent one replaced closes only its own
  // entry, never the one now stored under the key; rounds make the race
  // likely. A request that keeps losing the race gives up after a few
  // resumes with the cursor-closed answer, never with another failure.
  ASSERT_EQ(serve(ops::GetRequest(path("/cursor_export?cursorId=r0&close=true"))).status, 200);
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    const std::string target = path("/cursor_export?cursorId=r" + std::to_string(round) + "&count=1");
    std::vector<std::thread> threads;
    std::vector<ops::TestAnswer> answers(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      // Each thread writes only its own element of a vector that was sized beforehand, so no lock
      // is needed. The loop variable is captured by value because it changes while the threads
      // run.
      threads.emplace_back([&, i] { answers[i] = serve(ops::GetRequest(target)); });
    }
    for (std::thread& t : threads) t.join();
    int ok = 0;
    for (const ops::TestAnswer& a : answers) {
      if (a.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(a.status, 503) << a.body;
        // 503 is accepted only with the cursor-closed message, so a database error that surfaces
        // with the same status still fails the test.
        EXPECT_NE(a.body.find(ErrExportCursorClosed().Message()), std::string::npos) << a.body;
      }
    }
    EXPECT_GT(ok, 0) << "round " << round;
    // Both counts are needed. A loser that forgot to close its transaction would leave the
    // registry at one entry while the database held two cursors.
    EXPECT_EQ(exports_.cursors->Size(), 1u) << "round " << round;
    EXPECT_TRUE(openCursorsBecome(tenant_, 1)) << "round " << round;
    // Shutdown closes what is left.
    exports_.cursors->CloseAll();
    EXPECT_EQ(exports_.cursors->Size(), 0u);
    EXPECT_TRUE(openCursorsBecome(tenant_, 0));
  }
}

// Both kinds of cursor share one budget, per tenant and in all; a refused
// request opens nothing, and ordinary reads go on.
class CursorBudgetTest : public ExportHandlersTest {
 protected:
  void SetUp() override {
    ExportHandlersTest::SetUp();
    // cfg::Db belongs to the whole process, so it is saved before the limits change and put back
    // in TearDown; otherwise later tests would run with these small limits.
    saved_ = cfg::Db;
    // Three in all and two per tenant let both limits be reached separately: tenant_ fills its two
    // places, and other_ then takes the third, so its second request meets the process limit while
    // still below its own.
    cfg::Db.MaxOpenCursors = 3;
    cfg::Db.MaxOpenCursorsPerTenant = 2;
    // The same slots object goes to both registries. That is what makes export and lookup cursors
    // draw on one budget; with one object each, both kinds would get the full limits.
    slots_ = std::make_shared<CursorSlots>();
    exports_.cursors = std::make_shared<ExportCursorRegistry>(clock_, slots_);
    lookups_.cursors = std::make_shared<InputLookupCursorRegistry>(clock_, slots_);
    driver_->Install<restapi::operations::InputLookupCursor>([this](restapi::operations::InputLookupCursorParams p) {
      return InputLookupCursorHandler(services_, lookups_, std::move(p));
    });
    // These records sort before u1, so exports of c1 begin at nobody/n1 in this fixture. The tests
    // here therefore check statuses and counts, not keys.
    insert(tenant_, "c1", {{"nobody", "n1", "{}"}, {"nobody", "n2", "{}"}});  // the lookups' owner
    other_ = newTenant("y");
    createCollection(other_, "c1");
    insert(other_, "c1", {{"u", "k1", "{}"}, {"u", "k2", "{}"}});
  }
  void TearDown() override {
    // The lookup registry exists only in this fixture, so the base class does not close it. The
    // export registry that replaced the first one is closed by the base TearDown.
    lookups_.cursors->CloseAll();
    cfg::Db = saved_;
    ExportHandlersTest::TearDown();
  }
  // count=1 leaves records unread, so the cursor stays open after the answer and keeps its place
  // in the budget. Reading to an empty page would end the export and give the place back.
  ops::TestAnswer exportCursor(const std::string& tenant, const std::string& id) {
    return serve(ops::GetRequest("/" + tenant + "/ambry/v1beta1/internal/collections/c1/cursor_export?count=1&cursorId=" +
                                 id));
  }
  ops::TestAnswer lookupCursor(const std::string& tenant, const std::string& id) {
    return serve(ops::GetRequest("/" + tenant + "/ambry/v1beta1/inputlookups/c1/cursor?lookup=l&count=1&batchNumber=0&"
                                 "cursorId=" + id));
  }

  cfg::DbConfig saved_;
  std::shared_ptr<CursorSlots> slots_;
  LookupServices lookups_;
  std::string other_;
};

// The steps share their state and must stay in order. Each request beyond a limit has to answer
// 429 and leave both the open cursors and the taken slots as they were.
TEST_F(CursorBudgetTest, OneCursorBeyondTheLimitIsRefusedAndOpensNothing) {
  struct Step {
    std::string name;
    std::function<ops::TestAnswer()> request;
    int status;
    int64_t open;  // cursors of tenant_ afterwards
  };
  // After the first two steps tenant_ is full. Continuing e1 still works because its place is
  // already counted, other_ takes the last of the three places, and closing e1 makes room for e3.
  const std::vector<Step> steps = {
      {"export cursor", [&] { return exportCursor(tenant_, "e1"); }, 200, 1},
      {"lookup cursor", [&] { return lookupCursor(tenant_, "l1"); }, 200, 2},
      {"continuing takes no new place", [&] { return exportCursor(tenant_, "e1"); }, 200, 2},
      {"the tenant's third", [&] { return exportCursor(tenant_, "e2"); }, 429, 2},
      {"the tenant's third lookup", [&] { return lookupCursor(tenant_, "l2"); }, 429, 2},
      {"another tenant's first", [&] { return exportCursor(other_, "e1"); }, 200, 2},
      {"the process's fourth", [&] { return lookupCursor(other_, "l1"); }, 429, 2},
      {"a page export needs no cursor",
       [&] { return serve(ops::GetRequest(path("/export"))); }, 200, 2},
      {"a closed cursor gives its place back",
       [&] { return serve(ops::GetRequest(path("/cursor_export?cursorId=e1&close=true"))); }, 200, 1},
      {"so the next one opens", [&] { return exportCursor(tenant_, "e3"); }, 200, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ops::TestAnswer a = s.request();
    EXPECT_EQ(a.status, s.status) << a.body;
    if (s.status == 429) {
      EXPECT_EQ(a.code(), "ExceededQueryLimit");
    }
    EXPECT_TRUE(openCursorsBecome(tenant_, s.open));
    // The slot count has to agree with the cursors really open. A place that is not returned would
    // lock the tenant out in time, and one returned too early would let it pass the limit.
    EXPECT_EQ(slots_->OpenFor(tenant_), s.open);
  }
  // l1 and e3 of tenant_ and e1 of other_ are open at this point.
  EXPECT_EQ(slots_->Open(), 3);
  exports_.cursors->CloseAll();
  lookups_.cursors->CloseAll();
  EXPECT_EQ(slots_->Open(), 0);
}

TEST_F(CursorBudgetTest, AnExpiredCursorGivesItsPlaceBack) {
  ASSERT_EQ(exportCursor(tenant_, "e1").status, 200);
  ASSERT_EQ(lookupCursor(tenant_, "l1").status, 200);
  ASSERT_EQ(exportCursor(tenant_, "e2").status, 429);
  // Two timers sleep, one for the export cursor and one for the lookup cursor. The refused e2
  // opened nothing and so adds none.
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  clock_->Advance(600s);
  EXPECT_TRUE(registrySize(0));
  // registrySize watches the export registry only, so the places held by both kinds are awaited
  // here separately, for up to about two seconds.
  for (int i = 0; i < 400 && slots_->OpenFor(tenant_) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slots_->OpenFor(tenant_), 0);
  EXPECT_EQ(exportCursor(tenant_, "e2").status, 200);
}

// A request that continues an entry which a concurrent request replaced, or
// which a close ended, between its look-up and its fetch resumes from the
// entry's marker: it never answers the end of the export.
TEST_F(ExportHandlersTest, AContinuationWhoseEntryClosedMeanwhileResumesFromItsMarker) {
  services_.lease = nullptr;  // the counting lease records from one thread only
  // Even rounds close the entry directly and odd rounds replace it through a request with another
  // marker. A fresh id for each round keeps one round's outcome out of the next, and many rounds
  // make it likely that some hit the gap between look-up and fetch.
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    const std::string id = "c" + std::to_string(round);
    ASSERT_EQ(ownerKeys(serve(ops::GetRequest(path("/cursor_export?count=1&cursorId=" + id))).json()), Keys{"u1/k1"});
    ops::TestAnswer continued;
    ops::TestAnswer other;
    std::thread a([&] {
      // The marker names the one record the client already has. Whether this request finds the old
      // entry, a closed one or its replacement, the right answer is therefore u1/k2.
      continued = serve(ops::GetRequest(path("/cursor_export?count=1&lastUser=u1&lastKey=k1&cursorId=" + id)));
    });
    std::thread b([&] {
      if (round % 2 == 0) {
        (void)exports_.cursors->Close(lib::Context(), exportCursorKey(tenant_, "c1", id));
      } else {
        // The entry stands in u1's records, so the marker u2/k1 does not match it and makes the
        // registry start a new cursor in its place.
        other = serve(ops::GetRequest(path("/cursor_export?count=1&lastUser=u2&lastKey=k1&cursorId=" + id)));
      }
    });
    a.join();
    b.join();
    EXPECT_EQ(continued.status, 200) << continued.body;
    EXPECT_EQ(ownerKeys(continued.json()), Keys{"u1/k2"}) << "round " << round;
    // Either racing thread may have left an entry or none. Closing answers 200 in both cases, so
    // the round can end without knowing which one won.
    ASSERT_EQ(serve(ops::GetRequest(path("/cursor_export?close=true&cursorId=" + id))).status, 200);
  }
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));

  // What the race turns on: an entry closed after the look-up keeps its
  // marker and does not read as an empty, finished cursor.
  ASSERT_EQ(ownerKeys(serve(ops::GetRequest(path("/cursor_export?count=1&cursorId=z"))).json()), Keys{"u1/k1"});
  // The shared pointer keeps the entry alive after it is closed, as it does for a request that
  // looked it up just before. This repeats the race without depending on thread timing.
  std::shared_ptr<exportCursorEntry> entry = exports_.cursors->Find(exportCursorKey(tenant_, "c1", "z"));
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->close(lib::Context()).ok());
  // The closed entry has to report an error here. An empty list would be taken for the end of the
  // export, and the client would lose every record after u1/k1.
  lib::Result<std::vector<Record>> late = entry->fetch(lib::Context(), 1);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrExportCursorClosed()));
  EXPECT_EQ(entry->marker().lastUser, "u1");
  EXPECT_EQ(entry->marker().lastKey, "k1");
}

// Cursor pages written as their rows arrive, over collections of owner
// "u1" with keys "00001".. whose pages end inside a FETCH, in the buffered
// rest of one, or on a 1,000-row boundary; and answers cut by the client or
// the database after they began.
class CursorPagesTest : public ExportHandlersTest {
 protected:
  // Records 1..n with a member "p" of (padSql, an expression of i) bytes.
  void seed(const std::string& collection, int n, const std::string& padSql) {
    createCollection(tenant_, collection);
    // Keys are padded with zeros so that text order is number order: "00002" sorts before "00010",
    // while "2" would sort after "10". padSql is placed in the statement as SQL, and i in it is
    // the record's number.
    const std::string sql = "INSERT INTO tenant." + QuoteIdentifier(HashedCollectionName(collection)) +
                            " (_user, _key, _doc) SELECT 'u1', lpad(i::text, 5, '0'), jsonb_build_object('p', "
                            "repeat('x', " + padSql + ")) FROM generate_series(1, " + std::to_string(n) + ") AS i";
    lib::Error err = exec(tenant_, lib::sql::sqlx::NewCommand("seed", sql));
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  // The size the budget counts for the first record of collection.
  int64_t recordSize(const std::string& collection) {
    auto found = FindRecords(lib::Context(), tenant_, "tenant", collection, std::nullopt, false,
                             {OrderBy({"_user", "_key"}), Count(1)});
    EXPECT_TRUE(found.ok() && found->Records.size() == 1);
    // The 1 keeps the caller's division defined when the record was not found; the expectation
    // above has already failed the test by then.
    return found.ok() && !found->Records.empty() ? static_cast<int64_t>(found->Records[0].Size()) : 1;
  }
  std::string at(const std::string& collection, std::string_view rest) const {
    return "/" + tenant_ + "/ambry/v1beta1/internal/collections/" + collection + std::string(rest);
  }
  static std::string key(int i) {
    char buf[16];
    // This must give the same text as lpad in seed. They agree up to 99999; beyond that lpad cuts
    // the number to five characters, while this prints six.
    std::snprintf(buf, sizeof buf, "%05d", i);
    return buf;
  }
  // The keys from..to ("u1/00001" style), none when from > to.
  static Keys keys(int from, int to) {
    Keys out;
    for (int i = from; i <= to; ++i) out.push_back("u1/" + key(i));
    return out;
  }
  // The last key whose record the body holds whole.
  static std::string lastWholeKey(const std::string& body) {
    const size_t at = body.rfind("\"_key\":\"");
    if (at == std::string::npos || body.find('}', at) == std::string::npos) return "";
    // The search text is 8 characters long and seeded keys have exactly five, so this takes the
    // key's digits alone.
    return body.substr(at + 8, 5);
  }
};

TEST_F(CursorPagesTest, PagesEndInsideAFetchAndLoseOrRepeatNothing) {
  // Padding of 10,000 bytes makes all 2,500 records about the same size, so the byte budget and
  // not the count ends a 1 MiB page, after at most 104 records.
  seed("uniform", 2500, "10000");
  // Record 101 alone exceeds 1 MiB. The first page therefore stops at 100, with 101 already
  // fetched and waiting for the next request.
  seed("mixed", 300, "CASE WHEN i = 101 THEN 1500000 ELSE 100 END");
  // These records are so small that 1,000 of them stay within the budget. Only the count ends a
  // page, and the fourth page is empty.
  seed("small", 3000, "10");
  // Records 1 and 30 exceed the budget. A page that refused them would never get past them, so
  // each is sent alone: the pages are 1, 2 to 29, 30, and 31 to 50.
  seed("oversized", 50, "CASE WHEN i IN (1, 30) THEN 1500000 ELSE 100 END");
  // Records of one size: a 1 MiB page holds p of them and ends inside a
  // FETCH, with the next record held back.
  const int p = static_cast<int>((int64_t{1} << 20) / recordSize("uniform"));
  // Every range below is worked out from p, so it has to be large enough for pages of several
  // records. The division rounds down because a page holds whole records only.
  ASSERT_GT(p, 10);
  const auto n = [](int i) { return std::to_string(i); };
  struct Step {
    std::string query;
    int from, to;              // the keys of the page
    std::string sameAsExport;  // the page export whose answer is the same, byte for byte
    size_t entries = 1;        // registry size afterwards
  };
  struct Case {
    std::string name;
    std::string collection;
    std::vector<Step> steps;
  };
  // With p = 104 the uniform pages are 1 to 104, 105 to 208, 209 to 211 and 212 to 315. The marker
  // 312 then lies behind the cursor, so the export resumes at 313, and 64 MiB is enough for all
  // the rest. The last step gets an empty page, which ends the export and removes the entry.
  const std::vector<Case> cases = {
      {"the budget reached inside a FETCH",
       "uniform",
       {{"&batchSize=1", 1, p, "?count=" + n(p)},
        {"", p + 1, 2 * p, "?count=" + n(p) + "&offset=" + n(p)},
        {"&count=3", 2 * p + 1, 2 * p + 3, ""},
        {"&lastUser=u1&lastKey=" + key(2 * p + 3), 2 * p + 4, 3 * p + 3, ""},
        {"&batchSize=64&lastUser=u1&lastKey=" + key(3 * p), 3 * p + 1, 2500, "?batchsize=64&count=5000&offset=" + n(3 * p)},
        {"", 1, 0, "", 0}}},
      {"the count reached inside the held-back rest of a FETCH",
       "mixed",
       {{"&batchSize=1", 1, 100, "?count=100"},
        {"&count=3", 101, 101, ""},
        {"&count=3", 102, 104, "?count=3&offset=101"},
        {"&count=2000", 105, 300, "?count=2000&offset=104"},
        {"", 1, 0, "", 0}}},
      {"pages of exactly 1,000 rows",
       "small",
       {{"&count=1000", 1, 1000, "?count=1000"},
        {"&count=1000", 1001, 2000, "?count=1000&offset=1000"},
        {"&count=1000&lastUser=u1&lastKey=02000", 2001, 3000, "?count=1000&offset=2000"},
        {"&count=1000", 1, 0, "", 0}}},
      {"a record larger than the budget comes alone, first or held back",
       "oversized",
       {{"&batchSize=1", 1, 1, "?count=1"},
        {"", 2, 29, ""},
        {"", 30, 30, ""},
        {"", 31, 50, ""},
        {"", 1, 0, "", 0}}},
  };
  for (const Case& c : cases) {
    for (const Step& s : c.steps) {
      SCOPED_TRACE(c.name + ": " + s.query);
      const ops::TestAnswer a = serve(ops::GetRequest(at(c.collection, "/cursor_export?cursorId=p" + s.query)));
      // A failed step leaves the cursor at an unknown place, so the test stops here instead of
      // checking the later ranges against it.
      ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
      EXPECT_FALSE(a.aborted);
      EXPECT_EQ(ownerKeys(a.json()), keys(s.from, s.to));
      if (!s.sameAsExport.empty()) {
        // The page export addresses its records by count and offset and uses no cursor, so asking
        // for it between two steps does not move the one under test.
        const ops::TestAnswer e = serve(ops::GetRequest(at(c.collection, "/export" + s.sameAsExport)));
        // The bodies are compared inside EXPECT_TRUE because EXPECT_EQ would print both in full on
        // a failure, and they can be megabytes long.
        EXPECT_TRUE(e.body == a.body) << "the export answers " << e.body.size() << " bytes, the cursor "
                                      << a.body.size();
      }
      EXPECT_EQ(exports_.cursors->Size(), s.entries);
    }
  }
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
}

// Once the first chunk went out, a failure cuts the connection. A client
// that leaves keeps the cursor, which resumes after the last record the
// client holds whole; a cursor whose connection fails is closed.
TEST_F(CursorPagesTest, FailuresAfterTheAnswerBegan) {
  seed("uniform", 2500, "10000");
  // All 2,500 records, about 25 MB, fit in one page of 64 MiB. The answer is long enough to be
  // under way when the writers below interrupt it.
  const std::string page = at("uniform", "/cursor_export?cursorId=f&count=2500&batchSize=64");
  class Leaving : public lib::http::ResponseRecorder {
   public:
    lib::Error Write(std::string_view d) override {
      // Three writes succeed and each later one reports that the client has gone, so the failure
      // comes after the status and part of the body were sent.
      if (++writes > 3) return lib::http::ErrClientClosed();
      return ResponseRecorder::Write(d);
    }
    int writes = 0;
  } leaving;
  driver_->Serve(ops::GetRequest(page), &leaving);
  // The status had already gone out and cannot be changed. The aborted connection and a body that
  // does not parse are what tell the client that the page is incomplete.
  EXPECT_EQ(leaving.status(), 200);
  EXPECT_TRUE(leaving.aborted());
  EXPECT_FALSE(lib::json::Parse(leaving.body()).ok());
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  const std::string held = lastWholeKey(leaving.body());
  ASSERT_FALSE(held.empty());
  // stoi reads base ten here in spite of the leading zeros, so "00103" gives 103.
  const int next = std::stoi(held) + 1;
  ops::TestAnswer resumed =
      serve(ops::GetRequest(at("uniform", "/cursor_export?cursorId=f&count=2&lastUser=u1&lastKey=" + held)));
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(ownerKeys(resumed.json()), keys(next, next + 1));
  ASSERT_EQ(serve(ops::GetRequest(at("uniform", "/cursor_export?cursorId=f&close=true"))).status, 200);

  // The cursor's connection ends while the page is written.
  class Severing : public lib::http::ResponseRecorder {
   public:
    explicit Severing(std::string tenant) : tenant_(std::move(tenant)) {}
    lib::Error Write(std::string_view d) override {
      // The first write has gone out by the second call, so the loss of the connection falls in
      // the middle of the answer. The equality makes it happen only once.
      if (++writes == 2) {
        int64_t ended = 0;
        // For an idle connection pg_stat_activity shows the last statement, so the cursor's
        // connection is found by its FETCH. The connection running this query is left out, since
        // its own text contains FETCH as well.
        const std::string sql = "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1 "
                                "AND query LIKE 'FETCH%' AND pid <> pg_backend_pid()";
        // Write needs its namespace here, because inside this class the bare name means the member
        // function.
        lib::Error err = DB(tenant_, ambry::Write)
                             ->SelectOne(lib::Context(), lib::sql::sqlx::NewCommand("sever", sql, tenant_), ended);
        EXPECT_TRUE(err.ok()) << err.Message();
        // Exactly one connection may match. With none the page would simply finish, and with more
        // the test would have cut something besides its cursor.
        EXPECT_EQ(ended, 1);
      }
      // The chunk is still accepted, so the handler learns of the failure from its next read of
      // the cursor and not from the writer.
      return ResponseRecorder::Write(d);
    }
    int writes = 0;

   private:
    std::string tenant_;
  } severing(tenant_);
  driver_->Serve(ops::GetRequest(page), &severing);
  EXPECT_EQ(severing.status(), 200);
  EXPECT_TRUE(severing.aborted());
  EXPECT_FALSE(lib::json::Parse(severing.body()).ok());
  // Unlike after a departed client, nothing is left to continue: the cursor ended with its
  // connection, so its entry must go too.
  EXPECT_EQ(exports_.cursors->Size(), 0u);
  EXPECT_TRUE(openCursorsBecome(tenant_, 0));
  // A failure before any byte is still an error answer.
  const ops::TestAnswer missing = serve(ops::GetRequest(at("missing", "/cursor_export?cursorId=f")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.aborted);
  // And the export starts over.
  ops::TestAnswer again = serve(ops::GetRequest(at("uniform", "/cursor_export?cursorId=f&count=2")));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(ownerKeys(again.json()), keys(1, 2));
}

TEST_F(ExportHandlersTest, ImportReadsJsonOrCsvAndRefusesWhatItCannotRead) {
  createCollection(tenant_, "imp");
  const std::string imp = "/" + tenant_ + "/ambry/v1beta1/internal/collections/imp/import";
  struct Case {
    std::string name;
    ops::TestRequest request;
    int status;
    const char* code;
    // The cases fill one collection, so each list holds the rows of all earlier successes. A
    // refused case repeats the list before it, which shows that it stored nothing.
    Keys rows;  // afterwards
  };
  auto post = [&](std::optional<std::string> body, ops::Headers h) {
    ops::TestRequest t;
    t.method = "POST";
    t.target = imp;
    // An absent body is kept apart from an empty one, so that the "no body" case can send a
    // request that has none.
    t.body = std::move(body);
    t.headers = std::move(h);
    return t;
  };
  std::vector<Case> cases;
  // A record's own _user wins over the header: b goes to owner2, and a, which names nobody, goes
  // to the header's owner1. The CSV case sends no such header, and its record is stored under
  // "nobody".
  cases.push_back({"json with a character set",
                   post(R"([{"_key":"a","v":1},{"_key":"b","_user":"owner2","v":2}])",
                        {{"Content-Type", "application/json; charset=utf-8"}, {"Ostrel-User-Id", "owner1"}}),
                   201, nullptr, {"owner1/a:1", "owner2/b:2"}});
  cases.push_back({"csv", post("_key,v\nc,3\n", {{"Content-Type", "text/csv"}}), 201, nullptr,
                   {"nobody/c:3", "owner1/a:1", "owner2/b:2"}});
  cases.push_back({"another media type", post("[]", {{"Content-Type", "text/plain"}}), 415, "UnsupportedMediaType",
                   {"nobody/c:3", "owner1/a:1", "owner2/b:2"}});
  cases.push_back({"no media type", post("[]", {}), 415, "UnsupportedMediaType",
                   {"nobody/c:3", "owner1/a:1", "owner2/b:2"}});
  cases.push_back({"no body", post(std::nullopt, {{"Content-Type", "application/json"}}), 400, "InvalidJSON",
                   {"nobody/c:3", "owner1/a:1", "owner2/b:2"}});
  // The record d is complete and may already have been streamed to the database when the cut is
  // found. The import has to be undone as a whole, so d must not appear among the rows.
  cases.push_back({"a cut body stores nothing", post(R"([{"_key":"d"},)", {{"Content-Type", "application/json"}}),
                   400, "InvalidJSON", {"nobody/c:3", "owner1/a:1", "owner2/b:2"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops::TestAnswer a = serve(std::move(c.request));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.code != nullptr) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    }
    if (c.status == 201) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers.Get("Content-Type"), "");
    }
    EXPECT_EQ(rows(tenant_, "imp"), c.rows);
  }
}

TEST_F(ExportHandlersTest, ImportNeedsTheCreateScopeAndAnswersAMigrationFirst) {
  createCollection(tenant_, "imp");
  const std::string imp = "/" + tenant_ + "/ambry/v1beta1/internal/collections/imp/import";
  const ops::Headers json = {{"Content-Type", "application/json"}};
  auth_->refusals = {{"ambry.records.create", errors::ErrNotAuthorized}};
  ops::TestAnswer a = serve(ops::PostRequest(imp, R"([{"_key":"a"}])", json));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "NotFound");
  // The refusal is still in force, so the answer 503 shows that the migration is checked before
  // the scope.
  migrating_.insert(tenant_);
  a = serve(ops::PostRequest(imp, R"([{"_key":"a"}])", json));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(rows(tenant_, "imp"), Keys{});
}

// exportSnapshot against the object-store stand-in behind the recording
// front; downloads are staged in the test's own temporary directory.
class ExportSnapshotTest : public ExportHandlersTest, public lib::aws::testsupport::StandInTest {
 protected:
  // The cluster and feature settings belong to the process and are copied here, before SetUp
  // changes them, so that TearDown can restore them.
  ExportSnapshotTest() : StandInTest("S3"), savedCluster_(cfg::Cluster), savedFeature_(cfg::Feature) {}
  void SetUp() override {
    ExportHandlersTest::SetUp();
    cfg::Cluster.ID = UniqueName("export");
    cfg::Cluster.Region = "us-west-2";
    cfg::Cluster.CellEnv = "test";
    tmp_ = fs::temp_directory_path() / UniqueName("export-tmp-");
    fs::create_directories(tmp_);
    // The temporary directory is looked up through TMPDIR, so pointing it at tmp_ makes downloads
    // land where leftovers() counts them, apart from the files of other processes.
    const char* tmpdir = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. The optional also
    // remembers that the variable was not set, in which case TearDown removes it instead of
    // setting it to an empty text.
    savedTmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    exports_.snapshotSession = Options();
    s3_ = awsx::NewS3(NewSession());
  }
  void TearDown() override {
    ExportHandlersTest::TearDown();
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(tmp_);
    cfg::Cluster = savedCluster_;
    cfg::Feature = savedFeature_;
  }

  void send(const char* op, const std::string& key, std::string body = "") {
    lib::http::ClientRequest r;
    r.method = "PUT";
    r.url = *s3_->ObjectURL(awsx::GetBucketName(), key);
    // Without a key the URL ends in the slash after the bucket's name. Once that is removed, the
    // same PUT addresses the bucket itself, which is how CreateBucket is sent.
    if (key.empty()) r.url.pop_back();
    r.body = std::move(body);
    auto got = s3_->session()->Send({&lib::aws::kS3, op}, r);
    ASSERT_TRUE(got.ok()) << op << " " << key << ": " << got.error().Message();
  }
  // Files left in the download directory.
  size_t leftovers() const {
    const fs::path dir = tmp_ / kSnapshotExportDir;
    // Iterating over a missing directory throws, and there may be none as long as nothing was
    // staged.
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // Paths of the object reads that reached the front.
  Keys objectReads() const {
    Keys out;
    for (const auto& r : fake_.Requests()) {
      // Only GET counts as an object read; the PUT requests from send() pass the same front.
      if (r.method == "GET") out.push_back(r.Path());
    }
    return out;
  }
  std::string objectPath(const std::string& key) const { return "/" + awsx::GetBucketName() + "/" + key; }

  cfg::ClusterConfig savedCluster_;
  cfg::FeatureConfig savedFeature_;
  fs::path tmp_;
  std::optional<std::string> savedTmpdir_;
  std::shared_ptr<lib::aws::S3Client> s3_;
};

TEST_F(ExportSnapshotTest, ChunkAnswersTheSameStreamedOrDownloaded) {
  const std::string own = SnapshotChunkKey(tenant_, "c1", "t", 2);
  const std::string tenantB = SnapshotChunkKey("b", "c", "t", 2);
  // This is the key that a snapshot time of ../../b/c/t leads to. If the dots were resolved it
  // would become b/c/t/2/data.json, outside this tenant's prefix.
  const std::string escaped = tenant_ + "/c1/../../b/c/t/2/data.json";
  // 70,000 bytes are 23,333 groups of three and one byte more, so the Base64 text has 93,336
  // characters and ends in "==". An encoder that padded between pieces, or dropped the last byte,
  // would give a different answer.
  std::string chunk(70'000, '\0');
  // The bytes run through all 256 values, so the chunk is not valid text. The i / 257 term shifts
  // the pattern, so that pieces swapped or repeated at a multiple of 256 bytes are noticed.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + i / 257);
  const std::string want = "{\"payloadBase64\":\"" + lib::base64::EncodeBase64(chunk) + "\"}\n";

  // Before the bucket exists.
  ops::TestAnswer a = serve(ops::GetRequest(path("/snapshot/export?latestSnapshotTime=t&chunkIndex=2")));
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.code(), "NoSuchBucket");

  send("CreateBucket", "");
  send("PutObject", own, chunk);
  // The other tenant's chunk really exists, so a request that reached it would answer 200 and not
  // pass as merely missing.
  send("PutObject", tenantB, "tenant b's chunk");
  // A store that keeps keys literally has nothing under the dotted key; the
  // stand-in would resolve the dots, so the front answers for it.
  fake_.SetHandler([next = Forward()](const ambry::testing::FakeRequest& r) {
    if (r.Path().find("/../") != std::string::npos) {
      return ambry::testing::FakeResponse::XMLError(404, "NoSuchKey", "The specified key does not exist.");
    }
    return next(r);
  });

  struct Case {
    std::string query;
    int status;
    std::string code;  // empty: the chunk
    std::string read;  // the object path the front saw read
  };
  const std::vector<Case> cases = {
      {"?latestSnapshotTime=t&chunkIndex=2", 200, "", objectPath(own)},
      {"?latestSnapshotTime=..%2F..%2Fb%2Fc%2Ft&chunkIndex=2", 404, "NoSuchChunk", objectPath(escaped)},
      {"?latestSnapshotTime=t&chunkIndex=5", 404, "NoSuchChunk", objectPath(SnapshotChunkKey(tenant_, "c1", "t", 5))},
  };
  for (bool streaming : {false, true}) {
    // The handlers are already installed, so the setting has to take effect per request. Both ways
    // must give the same bytes and the same errors for the same cases.
    cfg::Feature.UseStreamingSnapshotExport = streaming;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(streaming ? "streaming " : "download ") + c.query);
      fake_.ClearRequests();
      a = serve(ops::GetRequest(path("/snapshot/export" + c.query)));
      EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
      if (c.code.empty()) {
        EXPECT_TRUE(a.body == want) << a.body.size() << " bytes, want " << want.size();
      } else {
        EXPECT_EQ(a.code(), c.code);
      }
      Keys reads = objectReads();
      ASSERT_FALSE(reads.empty());
      // The number of reads is left open; what matters is that each of them went to the expected
      // path and to no other object.
      for (const std::string& r : reads) EXPECT_EQ(r, c.read);
      // Nothing may stay in the staging directory, neither after a successful download nor after
      // one that found no chunk.
      EXPECT_EQ(leftovers(), 0u);
    }
  }

  // A refused scope reads nothing.
  auth_->refusals = {{"ambry.records.read", errors::ErrNotAuthorized}};
  fake_.ClearRequests();
  a = serve(ops::GetRequest(path("/snapshot/export?latestSnapshotTime=t&chunkIndex=2")));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "NotFound");
  // No request of any kind reached the store, so the scope is checked before the store is
  // contacted.
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace ambry::handlers
