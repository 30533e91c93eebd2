// The export and import handlers through the router and chain on the
// PostgreSQL fixture; the cursor registry runs on a fake clock.
#include "ambry/handlers/export_handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "ambry/handlers/handler_fixture_test.h"
#include "lib/runtime/fake_clock.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

class ExportHandlersTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    clock_ = std::make_shared<lib::runtime::FakeClock>();
    exports_.cursors = std::make_shared<ExportCursorRegistry>(clock_);
    exports_.openChunk = [this](const lib::Context&, std::string_view tenant, std::string_view collection,
                                std::string_view time, int64_t chunk)
        -> lib::Result<std::unique_ptr<lib::http::BodyReader>> {
      opened_.push_back(std::string(tenant) + "|" + std::string(collection) + "|" + std::string(time) + "|" +
                        std::to_string(chunk));
      if (chunk == 9) return errors::ErrNoSuchBucket;
      return std::unique_ptr<lib::http::BodyReader>(std::make_unique<lib::http::StringBody>("chunk"));
    };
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
    for (const char* owner : {"u2", "u1"}) {
      for (int i = 1; i <= 3; ++i) {
        docs.push_back({owner, "k" + std::to_string(i), R"({"v":)" + std::to_string(i) + "}"});
      }
    }
    insert(tenant_, "c1", docs);
  }
  void TearDown() override {
    exports_.cursors->CloseAll();
    HandlerTest::TearDown();
  }

  std::string path(std::string_view rest) const {
    return "/" + tenant_ + "/ambry/v1beta1/internal/collections/c1" + std::string(rest);
  }
  // "owner/key" of each record of an answer.
  static Keys ownerKeys(const json::Value& list) {
    Keys out;
    if (!list.is_array()) return {"not a list"};
    for (const json::Value& r : list.as_array()) {
      const json::Value* u = r.Find("_user");
      const json::Value* k = r.Find("_key");
      out.push_back(std::string(u ? u->as_string() : "?") + "/" + std::string(k ? k->as_string() : "?"));
    }
    return out;
  }
  // Open cursor transactions on the tenant's database.
  int64_t openCursors() {
    int64_t n = -1;
    lib::Error err =
        DB(tenant_, Write)
            ->SelectOne(lib::Context(),
                        lib::sql::sqlx::NewCommand("open", "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                                                           "AND state LIKE 'idle in transaction%'",
                                                   tenant_),
                        n);
    EXPECT_TRUE(err.ok()) << err.Message();
    return n;
  }
  // Waits (real time, bounded) until the registry holds n entries.
  bool registrySize(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (exports_.cursors->Size() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<lib::runtime::FakeClock> clock_;
  ExportServices exports_;
  std::vector<std::string> opened_;
  std::string tenant_;
};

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
  EXPECT_EQ(lease_.taken, 4);  // refused queries take no lease

  auth_->refusals = {{"ambry.records.read", errors::ErrNotAuthorized}};
  ops::TestAnswer a = serve(ops::GetRequest(path("/export")));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "NotFound");
}

TEST_F(ExportHandlersTest, CursorExportFollowsTheClientsMarker) {
  struct Step {
    std::string query;
    int status;
    Keys keys;
    const char* code = nullptr;
    size_t entries = 1;  // registry size afterwards
  };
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
    EXPECT_EQ(exports_.cursors->Size(), s.entries);
  }
  EXPECT_EQ(openCursors(), 0);
  if (::testing::Test::HasFailure()) return;

  ops::TestAnswer a = serve(ops::GetRequest(path("/cursor_export?cursorId=a%00b")));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "InvalidQuery");
  EXPECT_EQ(exports_.cursors->Size(), 0u);
}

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
  EXPECT_NE(exportCursorKey("a", "b", "c/d"), exportCursorKey("a", "b/c", "d"));
}

TEST_F(ExportHandlersTest, AnIdleCursorExpiresAfter600SecondsAndAFetchMovesTheExpiry) {
  ops::TestAnswer a = serve(ops::GetRequest(path("/cursor_export?cursorId=e&count=1")));
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(400s);
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=e&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k2"}));
  // At 600 s from creation the timer finds the later expiry and waits again.
  clock_->Advance(200s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  EXPECT_EQ(openCursors(), 1);
  clock_->Advance(399s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  clock_->Advance(1s);
  EXPECT_TRUE(registrySize(0));
  EXPECT_EQ(openCursors(), 0);
  // A request naming the expired cursor starts a new one.
  a = serve(ops::GetRequest(path("/cursor_export?cursorId=e&count=1")));
  EXPECT_EQ(ownerKeys(a.json()), (Keys{"u1/k1"}));
}

TEST_F(ExportHandlersTest, ConcurrentFirstRequestsLeaveOneCursorTransaction) {
  constexpr int kRequests = 8;
  services_.lease = nullptr;  // the counting lease records from one thread only
  ASSERT_EQ(serve(ops::GetRequest(path("/cursor_export?cursorId=r&close=true"))).status, 200);
  std::vector<std::thread> threads;
  std::vector<ops::TestAnswer> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { answers[i] = serve(ops::GetRequest(path("/cursor_export?cursorId=r&count=1"))); });
  }
  for (std::thread& t : threads) t.join();
  for (const ops::TestAnswer& a : answers) EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  EXPECT_EQ(openCursors(), 1);
  // Shutdown closes what is left.
  exports_.cursors->CloseAll();
  EXPECT_EQ(exports_.cursors->Size(), 0u);
  EXPECT_EQ(openCursors(), 0);
}

TEST_F(ExportHandlersTest, ImportReadsJsonOrCsvAndRefusesWhatItCannotRead) {
  createCollection(tenant_, "imp");
  const std::string imp = "/" + tenant_ + "/ambry/v1beta1/internal/collections/imp/import";
  struct Case {
    std::string name;
    ops::TestRequest request;
    int status;
    const char* code;
    Keys rows;  // afterwards
  };
  auto post = [&](std::optional<std::string> body, ops::Headers h) {
    ops::TestRequest t;
    t.method = "POST";
    t.target = imp;
    t.body = std::move(body);
    t.headers = std::move(h);
    return t;
  };
  std::vector<Case> cases;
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
  migrating_.insert(tenant_);
  a = serve(ops::PostRequest(imp, R"([{"_key":"a"}])", json));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(rows(tenant_, "imp"), Keys{});
}

TEST_F(ExportHandlersTest, SnapshotChunksStreamAsBase64AndKeysAreUsedLiterally) {
  ops::TestAnswer a = serve(ops::GetRequest(path("/snapshot/export?latestSnapshotTime=..%2F..%2Fb%2Fc%2Ft&chunkIndex=2")));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"payloadBase64\":\"Y2h1bms=\"}\n");
  EXPECT_EQ(opened_, (Keys{tenant_ + "|c1|../../b/c/t|2"}));
  a = serve(ops::GetRequest(path("/snapshot/export?latestSnapshotTime=t&chunkIndex=9")));
  EXPECT_EQ(a.status, 404) << a.body;
  auth_->refusals = {{"ambry.records.read", errors::ErrNotAuthorized}};
  a = serve(ops::GetRequest(path("/snapshot/export?latestSnapshotTime=t&chunkIndex=1")));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(opened_.size(), 2u);
}

}  // namespace
}  // namespace ambry::handlers
