/*
 * Sends requests through the test server to a real database and compares both the answers and what
 * the catalog holds afterwards. Tests start from a tenant with the collection c1 and seed it
 * through the API, then look behind the API with SQL. Refused scopes, migrating tenants and the
 * lease counter live in the fixture, so loops over cases have to reset them between rounds. One
 * test runs a request on a second thread to watch it wait for a lock.
 */
#include "ambry/handlers/index_stats_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ambry/catalog/hashed_names.h"
#include "ambry/cursor.h"
#include "ambry/handlers/admin_fixture_test.h"
#include "ambry/query/sql_text.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using testing::Text;

constexpr const char* kC1 = "/{t}/ambry/v1beta1/collections/c1";

std::string at(const char* suffix) { return std::string(kC1) + suffix; }
ops::TestRequest createIndex(const std::string& body) { return ops::PostRequest(at("/indexes"), body); }
ops::TestRequest sync(const std::string& body) { return ops::PutRequest(at("/indexes/sync"), body); }

class IndexStatsHandlersTest : public testing::AdminHandlerTest {
 protected:
  // The collection is made through the API too, so a failure there shows up in mustServe and not
  // later as a puzzling 404.
  std::string tenantWithCollection(std::string_view what) {
    const std::string t = createdTenant(what);
    mustServe(ops::PostRequest("/{t}/ambry/v1beta1/collections", R"({"name":"c1"})"), t);
    return t;
  }
  // "collection/index:field direction,..." per catalog row.
  std::vector<std::string> indexFields(const std::string& t) {
    // Ordering by the composed text puts the rows in index-name order within a collection, so
    // expected lists can be written in that order. The direction comes back as the catalog's word,
    // ASC or DESC, not as the request's 1 or -1.
    return tenantRows(t, "SELECT collection_name || '/' || name || ':' || (SELECT string_agg((f->>'Field') || ' ' || "
                         "(f->>'Direction'), ',') FROM json_array_elements(metadata->'Fields') f) FROM public.indexes "
                         "ORDER BY 1");
  }
};

// Used whole as the body of a create request and also pasted as list elements into sync bodies, so
// each has to remain one complete JSON object.
const char* kI1 = R"({"name":"i1","fields":[{"field":"a","direction":1}]})";
const char* kI2 = R"({"name":"i2","fields":[{"field":"b","direction":1}]})";

// One request against a prepared tenant. A null body means the answer's text is not compared,
// while an empty one demands an empty answer. The seeds run before the refusals and the migration
// take effect.
struct IndexCase {
  const char* name;
  std::vector<ops::TestRequest> seed;
  std::vector<std::string> refused;
  bool migrating;
  ops::TestRequest request;
  int status;
  const char* body;
  std::vector<std::string> indexes;  // indexFields afterwards
  // Counted on top of what the collection has by itself. Each logical index is backed by three
  // physical ones, so one, two and three indexes give 3, 6 and 9.
  size_t physical;                   // physical indexes of logical ones afterwards
};

// Failing cases state the catalog as well as the status, since a refused or invalid change must
// leave it as the seeds made it: two seeded indexes still show two rows and six physical indexes.
// Returned by value and not const, because the test moves the requests out.
std::vector<IndexCase> indexCases() {
  // The common starting point: i1 on a and i2 on b, both ascending.
  const std::vector<ops::TestRequest> two = {createIndex(kI1), createIndex(kI2)};
  return {
      {"create", {}, {}, false, createIndex(R"({"name":"i1","fields":[{"field":"a","direction":-1}]})"), 201,
       R"({"collection":"c1","fields":[{"direction":-1,"field":"a"}],"name":"i1"})", {"c1/i1:a DESC"}, 3},
      {"create with direction 0", {}, {}, false,
       createIndex(R"({"name":"i1","fields":[{"field":"a","direction":1},{"field":"b","direction":0}]})"), 400,
       R"({"code":"InvalidFields","message":"invalid value 0 for sort direction"})", {}, 0},
      {"create without body", {}, {}, false, ops::PostRequest(at("/indexes"), std::nullopt), 422,
       R"({"code":"UnprocessableEntity","message":"index in body is required"})", {}, 0},
      {"create with a null field", {}, {}, false, createIndex(R"({"name":"i1","fields":[null]})"), 422, nullptr, {},
       0},
      {"create refused", {}, {"ambry.indexes.create"}, false, createIndex(kI1), 404,
       R"({"code":"NotFound","message":"not found"})", {}, 0},
      {"create during a migration", {}, {}, true, createIndex(kI1), 503, "", {}, 0},
      {"delete", two, {}, false, ops::NewRequest("DELETE", at("/indexes/i1")), 204, "", {"c1/i2:b ASC"}, 3},
      {"delete a missing index", two, {}, false, ops::NewRequest("DELETE", at("/indexes/nope")), 204, "",
       {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"delete refused", two, {"ambry.indexes.delete"}, false, ops::NewRequest("DELETE", at("/indexes/i1")), 404,
       nullptr, {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"delete during a migration", two, {}, true, ops::NewRequest("DELETE", at("/indexes/i1")), 503, "",
       {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"list", two, {}, false, ops::GetRequest(at("/indexes")), 200,
       R"([{"fields":[{"direction":1,"field":"a"}],"name":"i1"},{"fields":[{"direction":1,"field":"b"}],"name":"i2"}])",
       {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"list refused", two, {"ambry.indexes.read"}, false, ops::GetRequest(at("/indexes")), 404, nullptr,
       {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"list of a missing collection", {}, {}, false,
       ops::GetRequest("/{t}/ambry/v1beta1/collections/nope/indexes"), 404, nullptr, {}, 0},
      {"sync keeps, recreates and creates", two, {}, false,
       sync(R"({"indexes":[{"name":"i1","fields":[{"field":"a","direction":1}]},)"
            R"({"name":"i2","fields":[{"field":"b","direction":-1}]},{"name":"i3","fields":[{"field":"c","direction":1}]}]})"),
       200,
       R"([{"fields":[{"direction":1,"field":"a"}],"name":"i1"},{"fields":[{"direction":-1,"field":"b"}],"name":"i2"},)"
       R"({"fields":[{"direction":1,"field":"c"}],"name":"i3"}])",
       {"c1/i1:a ASC", "c1/i2:b DESC", "c1/i3:c ASC"}, 9},
      {"sync without dropMissingIndexes keeps unlisted indexes", two, {}, false,
       sync(std::string(R"({"indexes":[)") + kI1 + "]}"), 200,
       R"([{"fields":[{"direction":1,"field":"a"}],"name":"i1"}])", {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"sync with dropMissingIndexes drops unlisted indexes", two, {}, false,
       sync(std::string(R"({"dropMissingIndexes":true,"indexes":[)") + kI1 + "]}"), 200,
       R"([{"fields":[{"direction":1,"field":"a"}],"name":"i1"}])", {"c1/i1:a ASC"}, 3},
      {"sync with a bad direction changes nothing", two, {}, false,
       sync(R"({"dropMissingIndexes":true,"indexes":[{"name":"i3","fields":[{"field":"c","direction":5}]}]})"), 400,
       R"({"code":"InvalidFields","message":"invalid value 5 for sort direction"})", {"c1/i1:a ASC", "c1/i2:b ASC"},
       6},
      {"sync needs the delete scope too", two, {"ambry.indexes.delete"}, false,
       sync(std::string(R"({"dropMissingIndexes":true,"indexes":[)") + kI1 + "]}"), 404, nullptr,
       {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"sync without a body changes nothing", two, {}, false, ops::PutRequest(at("/indexes/sync"), std::nullopt), 200,
       "[]", {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
      {"sync with an empty body changes nothing", two, {}, false, sync(""), 200, "[]", {"c1/i1:a ASC", "c1/i2:b ASC"},
       6},
      {"sync during a migration", two, {}, true, sync(std::string(R"({"indexes":[)") + kI1 + "]}"), 503, "",
       {"c1/i1:a ASC", "c1/i2:b ASC"}, 6},
  };
}

TEST_F(IndexStatsHandlersTest, IndexAnswersAndCatalog) {
  for (IndexCase& tc : indexCases()) {
    SCOPED_TRACE(tc.name);
    // The comparison of the whole catalog below relies on a tenant without any index rows at the
    // start of each case.
    const std::string t = tenantWithCollection("idx");
    // Measured before the seeds, so that indexes which come with the collection itself do not
    // count.
    const size_t base = physicalIndexes(t).size();
    // Must come before the two lines below: with a scope refused or the tenant migrating, the
    // seeding requests could be turned away themselves.
    for (ops::TestRequest& s : tc.seed) mustServe(std::move(s), t);
    for (const std::string& scope : tc.refused) auth_->refusals.push_back({scope, errors::ErrNotAuthorized});
    if (tc.migrating) migrating_.insert(t);
    ops::TestAnswer a = serve(std::move(tc.request), t);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (tc.body != nullptr) {
      EXPECT_EQ(Text(a), tc.body);
    }
    EXPECT_EQ(indexFields(t), tc.indexes);
    EXPECT_EQ(physicalIndexes(t).size(), base + tc.physical);
    // The fixture lives through the whole loop; a leftover refusal would make the next case fail
    // for the wrong reason.
    auth_->refusals.clear();
    migrating_.clear();
  }
}

// A catalog change behind an open cursor gives up after the lock timeout
// (503, the collection is busy) instead of queueing every later read of the
// table behind its own wait; once the cursor is gone it goes through.
TEST_F(IndexStatsHandlersTest, ACatalogChangeBehindAnOpenCursorGivesUpAfterTheLockTimeout) {
  using Steady = std::chrono::steady_clock;
  // Has to be well below the 1500 ms the drop is allowed further down, yet long enough for the
  // read to start while the drop still waits.
  cfg::Db.LockTimeout = 500;
  const std::string t = tenantWithCollection("lock");
  mustServe(createIndex(kI1), t);
  // Goes straight to the cursor functions, without a request, so that the test holds the cursor
  // and decides when it ends.
  lib::Result<PreparedCursor> prepared = PrepareCursor(ctx(), t, kTenantNamespace, "c1", std::nullopt, {});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  lib::Result<std::shared_ptr<Cursor>> cursor = CreateCursor(ctx(), t, "c1", "held", prepared->statement,
                                                             prepared->parameters);
  ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
  // Fetching puts the cursor to use, so its open transaction holds a lock on the table that
  // dropping an index has to wait for. The collection is empty, which makes no difference to the
  // lock.
  ASSERT_TRUE((*cursor)->Fetch(ctx(), 1).ok());

  ops::TestAnswer dropped;
  Steady::duration dropTook{};
  // Atomic because the watchdog polls it while the drop thread may set it. The answer and the
  // duration need no such care: they are read only after the join.
  std::atomic<bool> answered = false;
  std::thread drop([&] {
    const Steady::time_point start = Steady::now();
    dropped = serve(ops::NewRequest("DELETE", at("/indexes/i1")), t);
    dropTook = Steady::now() - start;
    answered = true;
  });
  // Gives the drop time to reach its lock wait. A read started earlier could slip in ahead of it
  // and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Steady::time_point readStart = Steady::now();
  // PostgreSQL queues a new lock request behind a conflicting one that already waits, so this read
  // can last as long as the drop keeps waiting. Hence the limit of one second on it below.
  const std::vector<std::string> rows =
      tenantRows(t, "SELECT count(*) FROM tenant." + QuoteIdentifier(HashedCollectionName("c1")));
  const Steady::duration readTook = Steady::now() - readStart;
  // Without a lock timeout the change would wait for the cursor: end it.
  std::thread watchdog([&, c = *cursor] {
    // Polls up to 100 times 50 ms, so at most about five seconds, and stops early once the drop
    // has answered. The captured copy of the pointer keeps the cursor alive for this thread.
    for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)c->Close(lib::Context());
  });
  // Cannot hang on the cursor: if the drop has no answer by then, the watchdog closes the cursor
  // and frees it.
  drop.join();
  watchdog.join();
  EXPECT_EQ(rows, std::vector<std::string>{"0"});
  EXPECT_LT(readTook, std::chrono::seconds(1));
  // Tells the two outcomes apart: a drop that waited for the watchdog would take about five
  // seconds, not under 1.5.
  EXPECT_LT(dropTook, std::chrono::milliseconds(1500));
  EXPECT_EQ(dropped.status, 503) << dropped.body;
  EXPECT_EQ(dropped.code(), "ServerUnavailable");
  // The failed drop must leave the catalog row in place, or the row and the physical indexes would
  // disagree.
  EXPECT_EQ(indexFields(t), std::vector<std::string>{"c1/i1:a ASC"});
  // The cursor is closed now: the same change goes through.
  ops::TestAnswer again = serve(ops::NewRequest("DELETE", at("/indexes/i1")), t);
  EXPECT_EQ(again.status, 204) << again.body;
  EXPECT_EQ(indexFields(t), std::vector<std::string>{});
}

TEST_F(IndexStatsHandlersTest, SyncRecreatesOnlyTheChangedIndex) {
  const std::string t = tenantWithCollection("sync");
  mustServe(createIndex(kI1), t);
  mustServe(createIndex(kI2), t);
  // Reads the definitions as text in order of index name, so a physical index that keeps its name
  // keeps its position between the two snapshots.
  const auto defs = [&] {
    return tenantRows(t, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'tenant' ORDER BY indexname");
  };
  const std::vector<std::string> before = defs();
  mustServe(sync(R"({"indexes":[{"name":"i1","fields":[{"field":"a","direction":1}]},)"
                 R"({"name":"i2","fields":[{"field":"b","direction":-1}]}]})"),
            t);
  const std::vector<std::string> after = defs();
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  // Compares position by position. i2 turns from ascending to descending, so at least one
  // definition has to differ.
  for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i] ? 1 : 0;
  EXPECT_GT(changed, 0u);
  // i1's three physical indexes stay as they were.
  size_t kept = 0;
  for (const std::string& d : after) kept += std::find(before.begin(), before.end(), d) != before.end() ? 1 : 0;
  // kept looks for the same text anywhere in the old snapshot. Agreement with the count by
  // position means no definition merely moved to another place.
  EXPECT_EQ(kept, after.size() - changed);
  EXPECT_GE(kept, 3u);
}

// A member that is absent or not a number gives -1, which no expected count or size equals, so the
// comparison fails without a crash.
int64_t member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_number() ? m->AsInt64().value_or(-1) : -1;
}

TEST_F(IndexStatsHandlersTest, CollectionStats) {
  const std::string t = tenantWithCollection("stats");
  mustServe(createIndex(kI1), t);
  mustServe(ops::PostRequest(at("/batch"), R"([{"_key":"k1","a":1},{"_key":"k2","a":2},{"_key":"k3","a":3}])"), t);
  const std::vector<std::string> table = tenantRows(t, "SELECT tablename FROM pg_tables WHERE schemaname = 'tenant'");
  // Must stop the test on failure, as table[0] is used right after.
  ASSERT_EQ(table.size(), 1u);
  (void)tenantRows(t, "ANALYZE tenant.\"" + table[0] + "\"");
  ASSERT_EQ(tenantRows(t, "SELECT reltuples FROM pg_class WHERE relname = '" + table[0] + "'"),
            std::vector<std::string>{"3"});
  // The planner's estimate stays at 3 until the next analysis.
  mustServe(ops::PostRequest(at("/batch"), R"([{"_key":"k4","a":4},{"_key":"k5","a":5}])"), t);

  struct Case {
    const char* query;
    int64_t count;
    bool modified;
  };
  // Five records are stored, but the last analysis saw three, so the count shows which source was
  // used: latest=false reads the estimate 3, the others the exact 5. Pinning changes neither
  // number. Only the last case leaves out the modification time.
  const std::vector<Case> cases = {
      {"", 5, true},
      {"?latest=false", 3, true},
      {"?latest=true", 5, true},
      {"?latest=false&pinToWrite=true", 3, true},
      {"?pinToWrite=false", 5, true},
      {"?readLastModifiedTime=false", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ops::TestAnswer a = serve(ops::GetRequest(at("/stats") + c.query), t);
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Value v = a.json();
    EXPECT_EQ(v.Find("collection")->as_string(), "c1");
    EXPECT_EQ(member(v, "count"), c.count);
    EXPECT_GT(member(v, "size"), 0);
    EXPECT_EQ(member(v, "storageSize"), member(v, "size"));
    ASSERT_TRUE(v.Find("indexSizes")->is_object());
    const int64_t n = static_cast<int64_t>(v.Find("indexSizes")->as_object().size());
    EXPECT_EQ(member(v, "nindexes"), n);
    // i1 alone accounts for three physical indexes; those of the collection itself may add to
    // them.
    EXPECT_GE(n, 3);
    int64_t sum = 0;
    for (const auto& m : v.Find("indexSizes")->as_object()) sum += m.second.AsInt64().value_or(0);
    // Not an equality: the total may include more than the listed sizes add up to.
    EXPECT_GE(member(v, "totalIndexSize"), sum);
    EXPECT_EQ(v.Find("lastModifiedTime")->as_string().empty(), !c.modified);
  }
  // The refused scope is the one for reading datasets, not the records scope that the field
  // statistics ask for.
  auth_->refusals.push_back({"catalog.datasets.read", errors::ErrNotAuthorized});
  EXPECT_EQ(serve(ops::GetRequest(at("/stats")), t).status, 404);
}

TEST_F(IndexStatsHandlersTest, SplitCommaSeparatedParam) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  // Covers empty text, commas alone, white space around pieces and an empty piece in the middle.
  // White space inside a piece stays: "a b" is one piece.
  const std::vector<Case> cases = {
      {"", {}}, {",,", {}}, {" count , max ", {"count", "max"}}, {"a,,b", {"a", "b"}}, {"\ta\n", {"a"}}, {"a b", {"a b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCommaSeparatedParam(c.in), c.out) << c.in;
}

// Alice owns k1 and k2, Bob owns k3 with a = 100. A maximum of 3 for a therefore proves that Bob's
// record stays out of Alice's figures.
TEST_F(IndexStatsHandlersTest, FieldStats) {
  const std::string t = tenantWithCollection("fstats");
  mustServe(ops::PostRequest(at("/batch"), R"([{"_key":"k1","a":1,"b":2},{"_key":"k2","a":3,"b":5}])",
                             {{"Ostrel-User-Id", "alice"}}),
            t);
  mustServe(ops::PostRequest(at("/batch"), R"([{"_key":"k3","a":100,"b":1}])", {{"Ostrel-User-Id", "bob"}}), t);
  const ops::Headers alice = {{"Ostrel-User-Id", "alice"}};
  struct Case {
    const char* name;
    std::string query;
    int status;
    const char* body;  // without "executionTimeMs" and "lastModifiedTime"
    int leases;
  };
  // An empty JSON object, percent-encoded for the query string, so it narrows nothing down.
  const std::string filter = "filter=%7B%7D";
  // In the case with the filter on a, only k2 matches, so sum and min of b are both 5 and the
  // count is 1. Requests with two mistakes fix the order of the checks: max and avg without fields
  // is answered for avg, and max with an array as filter is answered for the fields. Refused
  // arguments take no lease.
  const std::vector<Case> cases = {
      {"count and max on a and b", filter + "&agg=%20count%20,%20max%20&fields=a,,b", 200,
       R"({"aggregations":{"a":{"count":2,"max":3},"b":{"count":2,"max":5}},"count":2})", 1},
      {"count by default", filter, 200, R"({"aggregations":{},"count":2})", 1},
      {"agg of commas only counts", filter + "&agg=,,", 200, R"({"aggregations":{},"count":2})", 1},
      {"empty agg counts", filter + "&agg=", 200, R"({"aggregations":{},"count":2})", 1},
      {"filter on a", "filter=%7B%22a%22%3A3%7D&agg=sum,min&fields=b", 200,
       R"({"aggregations":{"b":{"min":5,"sum":5}},"count":1})", 1},
      {"max without fields", filter + "&agg=max", 400,
       R"({"code":"InvalidQuery","message":"Field aggregations require fields."})", 0},
      {"avg with fields", filter + "&agg=count,avg&fields=a", 400,
       R"({"code":"InvalidQuery","message":"Unsupported aggregation function."})", 0},
      {"avg before the field check", filter + "&agg=max,avg", 400,
       R"({"code":"InvalidQuery","message":"Unsupported aggregation function."})", 0},
      {"field check before the filter", "filter=%5B1%5D&agg=max", 400,
       R"({"code":"InvalidQuery","message":"Field aggregations require fields."})", 0},
      {"filter not an object", "filter=%5B1%5D", 400, R"({"code":"InvalidJSON","message":"Invalid filter JSON."})", 0},
      {"filter not JSON", "filter=%7Bx", 400, R"({"code":"InvalidJSON","message":"Invalid filter JSON."})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the fixture's life, so each case starts it at zero.
    lease_.taken = 0;
    ops::TestAnswer a = serve(ops::GetRequest(at("/stats/fields?") + c.query, alice), t);
    EXPECT_EQ(a.status, c.status) << a.body;
    json::Value v = a.json();
    if (c.status == 200) {
      EXPECT_TRUE(v.Find("executionTimeMs") != nullptr && v.Find("executionTimeMs")->is_number());
      EXPECT_FALSE(v.Find("lastModifiedTime")->as_string().empty());
      // These two differ from run to run; they are checked for presence above and removed so that
      // the rest can be compared as exact text.
      v.Erase("executionTimeMs");
      v.Erase("lastModifiedTime");
    }
    EXPECT_EQ(json::Serialize(v), c.body);
    EXPECT_EQ(lease_.taken.load(), c.leases);
  }
  ops::TestAnswer unread = serve(ops::GetRequest(at("/stats/fields?") + filter + "&readLastModifiedTime=false"), t);
  EXPECT_EQ(unread.json().Find("lastModifiedTime")->as_string(), "");
  EXPECT_EQ(member(unread.json(), "count"), 0);  // no header: nobody's records

  auth_->refusals.push_back({"ambry.records.read", errors::ErrNotAuthorized});
  lease_.taken = 0;
  EXPECT_EQ(serve(ops::GetRequest(at("/stats/fields?") + filter, alice), t).status, 404);
  // The access check comes before the lease, so a refused caller does not use up quota.
  EXPECT_EQ(lease_.taken.load(), 0);
  auth_->refusals.clear();

  // The counting lease now returns its limit error without running the work; the handler passes
  // that on and the client sees 429.
  lease_.refuse = true;
  EXPECT_EQ(serve(ops::GetRequest(at("/stats/fields?") + filter, alice), t).status, 429);
  lease_.refuse = false;
}

TEST_F(IndexStatsHandlersTest, FieldStatsTimeSpansTheLease) {
  const std::string t = tenantWithCollection("ftime");
  // Replaces the lease after set-up, which relies on the installed handlers reading services_ by
  // reference. It waits before it runs the work, as a busy quota service would.
  services_.lease = [](const lib::Context& ctx, const LeasedWork& fn, const LeaseDimensions&, std::string_view,
                       std::chrono::nanoseconds, bool) -> lib::Error {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    return fn(ctx);
  };
  ops::TestAnswer a = serve(ops::GetRequest(at("/stats/fields?filter=%7B%7D")), t);
  ASSERT_EQ(a.status, 200) << a.body;
  // A clock started inside the leased work would miss the 120 ms spent before it, so this fails if
  // the start is moved there.
  EXPECT_GE(member(a.json(), "executionTimeMs"), 120);
}

}  // namespace
}  // namespace ambry::handlers
