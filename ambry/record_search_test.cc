// The record search against real tenant databases: filters, projections,
// keyset resume, paging, limits, debug, the argument ceiling, the pool
// choice, spans and profile lines.
#include "ambry/record_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "ambry/lookup_profile.h"
#include "ambry/store_fixture_test.h"
#include "lib/json/value.h"
#include "lib/observability/tracing/recording_tracer.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace json = lib::json;
namespace sqlx = lib::sql::sqlx;
namespace tracing = lib::observability::tracing;
using testing::LogCapture;
using namespace std::chrono_literals;

// GoogleTest's ASSERT macros need a function returning void, so bad text is reported with EXPECT
// and the caller goes on with a default value.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The value with object members sorted by name, at every depth.
json::Value sorted(json::Value v) {
  // Array elements are sorted inside but keep their places, because the order of an array is part
  // of its value. Object members alone are reordered.
  if (v.is_array()) {
    for (json::Value& e : v.as_array()) e = sorted(std::move(e));
  } else if (v.is_object()) {
    json::Object& o = v.as_object();
    for (auto& m : o) m.second = sorted(std::move(m.second));
    // The object is a sequence of name and value pairs, so it can be sorted in place by the first
    // of each pair.
    std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return v;
}

// The records as the API writes them, members sorted so that PostgreSQL's
// spacing and member order do not matter.
std::vector<std::string> canonical(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) {
    auto text = r.MarshalJSON();
    // A record that cannot be written becomes an "error: ..." text in its place. The comparison
    // then fails with the reason shown, and the other records keep their positions.
    out.push_back(text.ok() ? json::Serialize(sorted(parse(*text))) : "error: " + text.error().Message());
  }
  return out;
}

// Keys and Values run in parallel, and a value is JSON text. A string comes back without its
// quotes, so "_key" gives k1, while other values come back as written, so n gives 1. A name the
// record lacks gives "", the same as an empty string would.
std::string member(const Record& r, std::string_view name) {
  for (size_t i = 0; i < r.Keys.size(); ++i) {
    if (r.Keys[i] == name) {
      json::Value v = parse(r.Values[i]);
      return v.is_string() ? v.as_string() : r.Values[i];
    }
  }
  return "";
}

// "owner/key" of each record, in result order.
std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(member(r, "_user") + "/" + member(r, "_key"));
  return out;
}

// For searches without OrderBy: PostgreSQL promises no row order then, so the expected lists are
// written in sorted order and compared with this.
std::vector<std::string> sortedIds(const std::vector<Record>& records) {
  std::vector<std::string> out = ids(records);
  std::sort(out.begin(), out.end());
  return out;
}

// The search tests share this starting point. SetUp runs before each test and fills "items" with
// five records; the helpers below search it or show the SQL that would do so. Expected counts and
// keys throughout the tests rest on these records, so a change to them has to be followed through
// the cases.
class RecordSearchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // GoogleTest calls just the overriding SetUp, so the base's must be called by hand, before the
    // tenant helpers are used.
    StoreTest::SetUp();
    tenant_ = newTenant("search");
    createCollection(tenant_, "items");
    // The key k1 exists under two owners, so a key alone does not identify a record. The member a
    // is an object in u1/k1 and an array with a non-object element in u1/k2, which the nested
    // projections need. n is distinct in each record and gives a total order, and three of the
    // five are red.
    insert(tenant_, "items",
           {{"u1", "k1", R"({"n":1,"color":"red","a":{"b":1,"c":2}})"},
            {"u1", "k2", R"({"n":2,"color":"blue","a":[{"b":1,"c":2},5]})"},
            {"u2", "k1", R"({"n":3,"color":"red"})"},
            {"u2", "k3", R"({"n":4,"color":"green"})"},
            {"nobody", "k9", R"({"n":5,"color":"red"})"}});
  }

  // Searches without the pin to the writer. Tests pass their own context to capture logs or switch
  // on profiling, and another collection name to leave the five records aside.
  lib::Result<FindResult> find(std::optional<std::string_view> owner, std::vector<QueryOption> options,
                               const lib::Context& ctx = lib::Context(), std::string_view collection = "items") {
    return FindRecords(ctx, tenant_, "tenant", collection, owner, false, options);
  }

  // The command a search would run.
  sqlx::Command command(std::optional<std::string_view> owner, std::vector<QueryOption> options) {
    // Options are applied in order, so debug goes last and holds whatever the caller's options
    // were.
    options.push_back(SetDebug(true));
    auto r = find(owner, std::move(options));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed search, or one without a command, gives an empty command. The caller's comparison
    // then fails instead of reading an empty optional.
    return r.ok() && r->Command ? *r->Command : sqlx::Command();
  }

  // The quoted schema and hashed table name just as the search writes them. It serves both to
  // spell out expected SQL and to address the table directly in UPDATE and CREATE VIEW.
  std::string table(std::string_view collection = "items") const {
    return "\"tenant\".\"" + HashedCollectionName(collection) + "\"";
  }

  std::string tenant_;
};

TEST_F(RecordSearchTest, OwnerAndSharedFilters) {
  struct Case {
    const char* name;
    std::optional<std::string_view> owner;
    std::vector<QueryOption> options;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"nobody/k9", "u1/k1", "u1/k2", "u2/k1", "u2/k3"};
  // An absent owner and an empty one must behave alike, with no restriction. For the owner
  // "nobody", Shared has nothing to add, since the list would name the same owner twice.
  const Case cases[] = {
      {"no owner: every owner", std::nullopt, {}, all},
      {"empty owner: every owner", "", {}, all},
      {"one owner", "u1", {}, {"u1/k1", "u1/k2"}},
      {"shared adds nobody's", "u1", {Shared(true)}, {"nobody/k9", "u1/k1", "u1/k2"}},
      {"shared off", "u1", {Shared(false)}, {"u1/k1", "u1/k2"}},
      {"nobody shared is plain equality", "nobody", {Shared(true)}, {"nobody/k9"}},
      {"the owner replaces the document's", "u1", {Query(parse(R"({"_user":"u2"})"), false)}, {"u1/k1", "u1/k2"}},
      {"with other conditions", "u2", {Query(parse(R"({"color":"red"})"), false)}, {"u2/k1"}},
  };
  for (const Case& c : cases) {
    auto r = find(c.owner, c.options);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(sortedIds(r->Records), c.want) << c.name;
  }
}

// Works on the options alone, with no database. The documents are compared as serialized text
// without sorting, so the order of members counts: "_user" is expected after "a" where both are
// present.
TEST(ApplyUserFilterTest, SetsTheOwnerCondition) {
  struct Case {
    std::optional<std::string_view> owner;
    std::optional<bool> shared;
    std::optional<std::string> query;
    std::string want;  // the query afterwards, "absent" for none
  };
  // Shared without an owner must not make a query, since there is nobody to share with. An
  // existing "_user" condition is replaced, not combined: "x" is gone from the fourth result.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt, "absent"},
      {"", std::nullopt, R"({"a":1})", R"({"a":1})"},
      {"u", std::nullopt, std::nullopt, R"({"_user":"u"})"},
      {"u", true, R"({"a":1,"_user":"x"})", R"({"a":1,"_user":{"$in":["nobody","u"]}})"},
      {"nobody", true, std::nullopt, R"({"_user":"nobody"})"},
      {"u", false, std::nullopt, R"({"_user":"u"})"},
  };
  for (const Case& c : cases) {
    QueryOptions o;
    o.shared = c.shared;
    if (c.query) o.query = parse(*c.query);
    applyUserFilter(o, c.owner);
    // An optional left unset is told apart from an empty document by the word "absent".
    EXPECT_EQ(o.query ? json::Serialize(*o.query) : "absent", c.want) << c.owner.value_or("(none)");
  }
}

// Each projection runs over u1's two records, so a nested path meets both an object and an array
// holding a plain number. For "a.b" the array [{"b":1,"c":2},5] becomes [{"b":1},null]: the 5 has
// no member b, and null keeps its position.
TEST_F(RecordSearchTest, Projections) {
  struct Case {
    const char* name;
    std::vector<QueryOption> options;
    std::vector<std::string> want;  // u1's records, k1 then k2
  };
  const Case cases[] = {
      {"inclusion", {Fields({"n"}, false)}, {R"({"n":1})", R"({"n":2})"}},
      {"inclusion of the key", {Fields({"n", "_key"}, false)}, {R"({"_key":"k1","n":1})", R"({"_key":"k2","n":2})"}},
      {"a missing member is left out", {Fields({"missing", "_key:1"}, false)}, {R"({"_key":"k1"})", R"({"_key":"k2"})"}},
      {"exclusion",
       {Fields({"a:0", "color:0"}, false)},
       {R"({"_key":"k1","_user":"u1","n":1})", R"({"_key":"k2","_user":"u1","n":2})"}},
      {"exclusion of the owner", {Fields({"_user:0", "a:0", "color:0"}, false)}, {R"({"_key":"k1","n":1})", R"({"_key":"k2","n":2})"}},
      {"nested inclusion keeps array length",
       {Fields({"a.b"}, true)},
       {R"({"a":{"b":1}})", R"({"a":[{"b":1},null]})"}},
      {"nested inclusion computed in SQL",
       {Fields({"a.b", "n"}, true), SetFirstLevelProjectionFieldsOptimization(true)},
       // Non-object elements come back from SQL as empty objects.
       {R"({"a":{"b":1},"n":1})", R"({"a":[{"b":1},{}],"n":2})"}},
      {"nested exclusion",
       {Fields({"a.b:0", "color:0"}, true)},
       {R"({"_key":"k1","_user":"u1","a":{"c":2},"n":1})", R"({"_key":"k2","_user":"u1","a":[{"c":2},5],"n":2})"}},
  };
  for (const Case& c : cases) {
    std::vector<QueryOption> options = c.options;
    // Fixes k1 before k2, so the wanted lists can be compared in order. Sorting by the key also
    // has to work where the projection leaves the key out, as in the first case.
    options.push_back(OrderBy({"_key"}));
    auto r = find("u1", options);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(canonical(r->Records), c.want) << c.name;
  }

  struct Bad {
    std::vector<std::string> fields;
    std::string message;
  };
  // A bare name counts as an inclusion, so "b" next to "a:0" is a mix just as "a:1" next to "b:0"
  // is. Flags other than 0 and 1 are refused.
  const Bad bad[] = {
      {{"a:1", "b:0"}, "A fields value cannot contain both include and exclude specifications"},
      {{"a:0", "b"}, "A fields value cannot contain both include and exclude specifications"},
      {{"a:2"}, "Invalid fields include/exclude spec: 2"},
  };
  for (const Bad& b : bad) {
    auto r = find("u1", {Fields(b.fields, false)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(codeOf(r.error()), "InvalidFields");
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

TEST_F(RecordSearchTest, ResumeAfterOwnerAndKey) {
  auto r = find(std::nullopt, {ResumeAfterUserKey("u1", "k2"), OrderBy({"_user", "_key"})});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The pair is compared as a row, owner first and then key. u1/k2 is not greater than itself,
  // u1/k1 has the smaller key and "nobody" the smaller owner, so u2's two records remain.
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u2/k1", "u2/k3"}));
  sqlx::Command cmd = command(std::nullopt, {ResumeAfterUserKey("u1", "k2")});
  // The resume point adds a condition but no ORDER BY. A caller that pages through a collection
  // must ask for the order by owner and key itself, or the next page need not continue where the
  // last one ended.
  EXPECT_EQ(cmd.Query, "SELECT _doc,_user,_key,_version FROM " + table() + " WHERE (_user, _key) > ($1, $2)");
  EXPECT_EQ(cmd.Args, (sqlx::Args{"u1", "k2"}));

  // After the owner filter the pair takes the next two parameters.
  r = find("u2", {ResumeAfterUserKey("u2", "k1")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u2/k3"}));
  cmd = command("u2", {ResumeAfterUserKey("u2", "k1")});
  EXPECT_TRUE(cmd.Query.ends_with(" AND (_user, _key) > ($2, $3)")) << cmd.Query;
  // "u2" appears twice because the owner filter and the resume pair each bring their own argument:
  // $1 is the filter's, $2 and $3 are the pair's.
  EXPECT_EQ(cmd.Args, (sqlx::Args{"u2", "u2", "k1"}));
}

// A document that writes no condition must not leave "FROM t AND (...)".
TEST_F(RecordSearchTest, ResumeAfterADocumentThatWritesNothing) {
  auto r = find(std::nullopt, {Query(parse(R"({"$not":{}})"), false), ResumeAfterUserKey("u1", "k2"),
                               OrderBy({"_user", "_key"})});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The same two records as a resume without any document: the pair must open the WHERE clause
  // itself when the document has put nothing there.
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u2/k1", "u2/k3"}));
}

TEST_F(RecordSearchTest, SortCountAndOffset) {
  auto r = find(std::nullopt, {OrderBy({"n:-1"}), Count(2), Offset(1)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Descending by n the records run 5, 4, 3, 2, 1. The offset skips n=5 (nobody/k9) and the count
  // takes n=4 (u2/k3) and n=3 (u2/k1).
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u2/k3", "u2/k1"}));

  // Zero is a real limit that gives no rows; it must not be taken for "no limit".
  r = find(std::nullopt, {Count(0)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Records.empty());
  EXPECT_TRUE(command(std::nullopt, {Count(0)}).Query.ends_with(" LIMIT 0"));

  struct Bad {
    QueryOption option;
    std::string code;
  };
  // Each option is refused with its own code, which tells the refusal apart from the error a query
  // on a missing table would give.
  const Bad bad[] = {{Offset(-1), "InvalidOffset"}, {Count(-1), "InvalidCount"}, {OrderBy({"n:2"}), "InvalidSort"}};
  for (const Bad& b : bad) {
    // The collection has no table: the refusal comes before any query.
    auto failed = find(std::nullopt, {b.option}, lib::Context(), "no-table");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(codeOf(failed.error()), b.code);
  }
}

TEST_F(RecordSearchTest, RowLimitCountsTruncatedRecords) {
  LogCapture logs;
  QueryResultMetadata meta;
  // The search writes through the pointer to meta, so meta has to outlive the call. Going over the
  // row limit is no failure: the first two rows by n come back, and the other 5 - 2 = 3 are
  // reported as truncated and logged once.
  auto r = find(std::nullopt, {MaxRowsPerQuery(2), OrderBy({"n"}), WithQueryResultMetadata(&meta)}, logs.context());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u1/k1", "u1/k2"}));
  EXPECT_TRUE(meta.LimitReached);
  EXPECT_EQ(meta.RecordsTruncated, 3);
  EXPECT_EQ(logs.count("Too many rows in result, max_rows_per_query=2, Consider applying a skip and/or limit."), 1u);

  // Without metadata the cut is the same; there is merely nowhere to report it.
  r = find(std::nullopt, {MaxRowsPerQuery(2)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Records.size(), 2u);

  auto failed = find(std::nullopt, {MaxRowsPerQuery(-1)}, lib::Context(), "no-table");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(codeOf(failed.error()), "InvalidMaxRowsPerQuery");
}

TEST_F(RecordSearchTest, SizeLimitAndByteBudget) {
  createCollection(tenant_, "big");
  // Each record weighs 409,600 bytes: the document text PostgreSQL returns
  // plus the owner and key members (17 bytes).
  const std::string filler(409600 - 17 - 9, 'x');
  // The filler's length leaves room for the 9 bytes around it, {"p": " and "}, and for the 17 of
  // the added members: _user and _key are 9 letters, and the values "u1" and "k1" with their
  // quotes are 8.
  insert(tenant_, "big",
         {{"u1", "k1", R"({"p": ")" + filler + R"("})"},
          {"u1", "k2", R"({"p": ")" + filler + R"("})"},
          {"u1", "k3", R"({"p": ")" + filler + R"("})"}});
  QueryResultMetadata meta;
  // Two records weigh 819,200 bytes and fit in one megabyte; a third would make 1,228,800, so it
  // is left out and counted as truncated.
  auto r = find(std::nullopt, {MaxSizePerResultMb(1), OrderBy({"_key"}), WithQueryResultMetadata(&meta)},
                lib::Context(), "big");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u1/k1", "u1/k2"}));
  // Pins the weight that the arithmetic of this test rests on. If the size of a record were
  // counted differently, this check would show it before the cuts became puzzling.
  EXPECT_EQ(r->Records[0].Size(), 409600u);
  EXPECT_TRUE(meta.LimitReached);
  EXPECT_EQ(meta.RecordsTruncated, 1);

  // The byte budget stops the read without a word in the metadata ...
  r = find(std::nullopt, {BatchSize(1), OrderBy({"_key"}), WithQueryResultMetadata(&meta)}, lib::Context(), "big");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u1/k1", "u1/k2"}));
  // meta still held true from the search before, so this also shows that a search sets the flag
  // anew.
  EXPECT_FALSE(meta.LimitReached);
  // ... but a first record larger than the budget still comes back alone.
  insert(tenant_, "big", {{"u0", "huge", R"({"p": ")" + std::string(2 << 20, 'y') + R"("})"}});
  // u0 sorts before u1, so the record with 2 << 20 = 2,097,152 bytes of filler is read first. It
  // alone exceeds the budget, and nothing may follow it.
  r = find(std::nullopt, {BatchSize(1), OrderBy({"_user"})}, lib::Context(), "big");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ids(r->Records), (std::vector<std::string>{"u0/huge"}));
}

TEST_F(RecordSearchTest, BatchLimiterSharedByQueries) {
  // One limiter of 1 MB serves both searches below and keeps its count between them. The first
  // adds a little over 700,000 bytes and fits; the second would bring the sum to about 1,400,000
  // and fails with an error, where the per-query limits cut the result short.
  auto limiter = NewBatchConfigLimiter(lib::Context(), 1);
  ASSERT_TRUE(limiter.ok());
  createCollection(tenant_, "big");
  insert(tenant_, "big", {{"u1", "k1", R"({"p": ")" + std::string(700000, 'x') + R"("})"}});
  auto r = find(std::nullopt, {BatchConfigLimiterOption(*limiter)}, lib::Context(), "big");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Records.size(), 1u);
  r = find(std::nullopt, {BatchConfigLimiterOption(*limiter)}, lib::Context(), "big");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::ErrExceededMaxBatchSizeLimit));
}

// The collection is a view over a series that streams row by row, so a
// search that read it to its end would take minutes.
TEST_F(RecordSearchTest, HugeScanStopsAtItsLimit) {
  // The view takes the hashed name of a collection and offers the columns of its table, so the
  // search reads it like any other. generate_series stands in the inner select list because
  // PostgreSQL produces rows there one by one; in FROM it would first store the whole series. A
  // failed ASSERT leaves just this lambda, not the test.
  const auto view = [&](std::string_view collection, int64_t rows) {
    ASSERT_TRUE(exec(tenant_, sqlx::NewCommand("t", "CREATE VIEW " + table(collection) +
                                                        " AS SELECT g::bigint AS _id, 'u' AS _user, 'k' || g AS _key,"
                                                        " jsonb_build_object('n', g, 'pad', repeat('x', 200)) AS _doc,"
                                                        " 0::bigint AS _version FROM (SELECT generate_series(1, " +
                                                        std::to_string(rows) + ") AS g) s"))
                    .ok());
  };
  view("endless", 200000000);
  // Much shorter than "endless", because the metadata check below makes the server count it to its
  // end.
  view("long", 1000000);
  struct Case {
    const char* name;
    std::string_view collection;
    std::vector<QueryOption> options;
    size_t want;  // 0: what fits in 1 MB
  };
  const Case cases[] = {
      {"row limit", "endless", {MaxRowsPerQuery(3)}, 3},
      {"count", "endless", {Count(5)}, 5},
      {"byte budget", "endless", {BatchSize(1)}, 0},
      {"size limit", "endless", {MaxSizePerResultMb(1)}, 0},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = find(std::nullopt, c.options, lib::Context(), c.collection);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // With records of about 240 bytes, 1 MB holds roughly 1,048,576 / 240 = 4,369 of them. The
    // bounds are loose because keys and numbers grow longer along the series.
    if (c.want != 0) {
      EXPECT_EQ(r->Records.size(), c.want) << c.name;
    } else {
      // Records of about 240 bytes.
      EXPECT_GT(r->Records.size(), 3000u) << c.name;
      EXPECT_LT(r->Records.size(), 5000u) << c.name;
    }
    // Generous for a few thousand rows, yet far too short to go through 200 million. It fails if
    // the search drains the remaining rows before it returns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
  // With metadata the rows left out are counted by the server, not read.
  QueryResultMetadata meta;
  auto r = find(std::nullopt, {MaxRowsPerQuery(3), WithQueryResultMetadata(&meta)}, lib::Context(), "long");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Records.size(), 3u);
  // The three returned rows are subtracted from the total, which leaves 999,997.
  EXPECT_EQ(meta.RecordsTruncated, 1000000 - 3);

  // Other suites share the cluster, and a cancel request takes a moment to
  // land: look at this database only, for a little while.
  int64_t running = -1;
  // running starts at -1 so that the first look is taken at once. Up to 49 pauses of 100 ms
  // follow, about five seconds in all, and the loop ends as soon as the count is zero.
  for (int i = 0; i < 50 && running != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    // The counting statement contains the text generate_series itself, so it leaves out its own
    // backend by pid; otherwise the count would never reach zero.
    ASSERT_TRUE(DB(tenant_, Write)
                    ->SelectOne(lib::Context(),
                                sqlx::NewCommand("t",
                                                 "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                                 "datname = current_database() AND query LIKE '%generate_series%' AND "
                                                 "pid <> pg_backend_pid()"),
                                running)
                    .ok());
  }
  EXPECT_EQ(running, 0) << "a cut search still runs on the server";
}

TEST_F(RecordSearchTest, DebugReturnsTheCommandWithoutRunningIt) {
  // The collection has no table, so success here shows that the statement was built but not sent.
  auto r = find("u1", {SetDebug(true), Fields({"n"}, false), Count(3)}, lib::Context(), "no-table");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Command.has_value());
  EXPECT_TRUE(r->Records.empty());
  EXPECT_EQ(r->Command->Operation, "select");
  // A top-level inclusion selects just the named member from the document, and the owner travels
  // as argument $1, not in the text.
  EXPECT_EQ(r->Command->Query,
            "SELECT _doc->'n' AS \"n\" FROM " + table("no-table") + " WHERE _user=$1 LIMIT 3");
  EXPECT_EQ(r->Command->Args, (sqlx::Args{"u1"}));
  std::string out;
  lib::json::StreamWriter w(out);
  // An error converts to true when it holds a failure, so false means the JSON was written.
  ASSERT_FALSE(r->WriteJSON(w));
  // In debug mode the answer is still a list, with the command as its single element.
  EXPECT_EQ(json::Serialize(parse(out)), json::Serialize(json::Array{parse(r->Command->JSON())}));

  // Run, the statement fails: the table does not exist.
  EXPECT_FALSE(find("u1", {Fields({"n"}, false)}, lib::Context(), "no-table").ok());
}

TEST_F(RecordSearchTest, ArgumentCeiling) {
  // Each value of $in takes one argument of its own, so n values make n arguments. Only "red"
  // matches records; the fillers c1, c2 and so on match none, which keeps the expected result at
  // the three red records.
  const auto query = [](size_t n) {
    json::Array values;
    values.reserve(n);
    values.emplace_back("red");
    for (size_t i = 1; i < n; ++i) values.emplace_back("c" + std::to_string(i));
    return Query(json::Object{{"color", json::Object{{"$in", std::move(values)}}}}, false);
  };
  auto r = find(std::nullopt, {query(kMaxQueryParameters)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Records.size(), 3u);
  // The ceiling itself is allowed, and one more, 65,536, is refused by the search with its own
  // error.
  r = find(std::nullopt, {query(kMaxQueryParameters + 1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(codeOf(r.error()), "BeyondAPILimits");
  EXPECT_EQ(r.error().Message(), "query exceeded the number of parameters allowed");
}

TEST_F(RecordSearchTest, GetRecord) {
  // Only u1 has a k2, so one row changes. The version is a column outside the document: it must
  // arrive in Version and not appear among the written members.
  ASSERT_TRUE(exec(tenant_, sqlx::NewCommand("t", "UPDATE " + table() + " SET _version = 7 WHERE _key = 'k2'")).ok());
  auto r = GetRecord(lib::Context(), tenant_, "tenant", "items", "u1", "k2", false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Version, 7);
  EXPECT_EQ(canonical(*r), (std::vector<std::string>{
                               R"({"_key":"k2","_user":"u1","a":[{"b":1,"c":2},5],"color":"blue","n":2})"}));
  // k2 exists, but under u1. A miss is a successful empty list, not an error, so callers have to
  // check the size.
  r = GetRecord(lib::Context(), tenant_, "tenant", "items", "u2", "k2", false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

TEST_F(RecordSearchTest, MissingTenant) {
  const std::string missing = "rs-missing-" + testing::uniqueTenant("t");
  auto r = FindRecords(lib::Context(), missing, "tenant", "items", std::nullopt, false, {});
  ASSERT_FALSE(r.ok());
  // A tenant without a database is reported as a missing collection, by the search and by the read
  // by key alike, so callers have one error to handle for both.
  EXPECT_TRUE(r.error().Is(errors::ErrNoSuchCollection));
  auto g = GetRecord(lib::Context(), missing, "tenant", "items", "u", "k", false);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().Is(errors::ErrNoSuchCollection));
}

TEST_F(RecordSearchTest, CatalogTableIsReadAsPlainColumns) {
  ASSERT_TRUE(exec(tenant_, NewUpdateLastModifiedTimeWithCurrentTime("items", HashedCollectionName("items"))).ok());
  // In this table the condition on "name" meets a plain column, not a member of a JSON document,
  // yet the same query form must work.
  auto r = FindRecords(lib::Context(), tenant_, "public", "collections", std::nullopt, false,
                       {Query(parse(R"({"name":"items"})"), false)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Records.size(), 1u);
  const Record& rec = r->Records[0];
  EXPECT_EQ(member(rec, "name"), "items");
  EXPECT_EQ(member(rec, "object_name"), HashedCollectionName("items"));
  // The time is expected as text with a space between day and time, six decimals and no zone.
  EXPECT_TRUE(std::regex_match(member(rec, "last_modified_time"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")))
      << member(rec, "last_modified_time");
  EXPECT_EQ(member(rec, "cloned_at"), "") << "NULL columns are left out";
}

TEST_F(RecordSearchTest, SpansAndProfileLines) {
  auto reporter = std::make_shared<tracing::InMemoryReporter>();
  tracing::RecordingTracerOptions o;
  o.sampler = tracing::NewConstSampler(true);
  o.reporter = reporter;
  // The tracer is global to the process. It is set back to one that records nothing right after
  // the two searches, so later tests do not report here.
  tracing::SetGlobalTracer(tracing::RecordingTracer::New(o));
  LogCapture logs;
  auto r = find(std::nullopt, {OrderBy({"n"})}, WithLookupProfiling(logs.context()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A failure ends every span it opened too.
  EXPECT_FALSE(find(std::nullopt, {OrderBy({"n"})}, lib::Context(), "no-table").ok());
  tracing::SetGlobalTracer(std::make_shared<tracing::NoopTracer>());

  std::map<std::string, int> finished;
  for (const tracing::FinishedSpan& s : reporter->Spans()) ++finished[s.operation];
  // Both searches, the good one and the failed one, open and end the outer two spans. The failed
  // one gets no rows, so the two parsing spans finish once.
  EXPECT_EQ(finished["FindRecordsExec"], 2);
  EXPECT_EQ(finished["selectReadCallBack"], 2);
  EXPECT_EQ(finished["parseRows"], 1);
  EXPECT_EQ(finished["ParseRowsExec"], 1);

  std::vector<std::string> stages;
  for (const json::Value& e : logs.withMessage("lookup_profile")) {
    // The first stage ends before rows are counted, so its line has no "rows" and its text ends in
    // a blank. The elapsed time differs from run to run, so just its presence is checked.
    stages.push_back(LogCapture::text(e, "stage") + " " + LogCapture::text(e, "mode") + " " +
                     LogCapture::raw(e, "rows"));
    EXPECT_NE(e.Find("elapsed_us"), nullptr);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"postgres_query_first_callback noncursor ",
                                              "row_materialization noncursor 5",
                                              "postgres_query_and_materialization_total noncursor 5"}));
  // Starts an empty capture; the profile lines of the search above would otherwise be counted
  // here.
  logs = LogCapture();
  ASSERT_TRUE(find(std::nullopt, {}, logs.context()).ok());
  EXPECT_EQ(logs.count("lookup_profile"), 0u) << "no marker, no profile";
}

// Reads go to a replica holding other records than the primary, so the
// records show which pool answered.
TEST_F(RecordSearchTest, PoolChoice) {
  const std::string primary = newTenant("primary");
  const std::string replica = newTenant("replica");
  // Sends the primary's reads to the other tenant's database. Both hold one record of owner "u",
  // and its key names the database it came from.
  strategy_->readers[primary] = replica;
  for (const std::string& t : {primary, replica}) {
    createCollection(t, "orders");
    insert(t, "orders", {{"u", t == primary ? "written" : "replicated", "{}"}});
  }
  struct Case {
    const char* name;
    bool pin;
    cfg::ReadAfterWriteConsistencyConfig raw;
    std::string want;
    size_t logged;
  };
  // The first field switches the rule on and the second chooses the collections: "ord" covers
  // "orders", and an empty text covers any name. The first case has a fitting name with the switch
  // off, which must change nothing.
  const Case cases[] = {
      {"reader by default", false, {false, "ord"}, "u/replicated", 0},
      {"pinned to the writer", true, {false, ""}, "u/written", 0},
      {"read-after-write for the collection", false, {true, "ord"}, "u/written", 1},
      {"read-after-write for every collection", false, {true, ""}, "u/written", 1},
      {"read-after-write for another collection", false, {true, "zzz"}, "u/replicated", 0},
  };
  for (const Case& c : cases) {
    // The setting is global, so each case sets it whole and does not depend on the one before.
    cfg::ReadAfterWriteConsistency = c.raw;
    LogCapture logs;
    auto r = FindRecords(logs.context(), primary, "tenant", "orders", std::nullopt, c.pin, {});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ids(r->Records), (std::vector<std::string>{c.want})) << c.name;
    auto lines = logs.withMessage("Using Writer to ensure read-after-write consistency");
    // The line is logged only when the consistency rule chose the writer. A pin by the caller
    // leads to the same pool without it.
    ASSERT_EQ(lines.size(), c.logged) << c.name;
    if (c.logged) {
      EXPECT_EQ(LogCapture::text(lines[0], "collection"), "orders");
    }

    // A read by key looks only at the pin.
    auto g = GetRecord(lib::Context(), primary, "tenant", "orders", "u", c.pin ? "written" : "replicated", c.pin);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    // In the two cases where the rule covers "orders", the unpinned read by key still finds
    // "replicated", which the primary does not hold.
    EXPECT_EQ(g->size(), 1u) << c.name;
  }
}

TEST(ConvertFieldAPIFormatsTest, Forms) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
    std::string code;  // the failure's code and message, when it fails
    std::string message;
  };
  // An object's flag may be 1, "1" or 1.0, but not true or other text. In a list the text after
  // the last colon is the flag if it is 0 or 1: "d:1:0" gives d with 0, while "e:x" has no flag,
  // stays whole as the name and gets 1. An empty name, as in ":0", passes through.
  const Case cases[] = {
      {R"({"a":1,"b":0,"c":"1","d":1.0})", {"a:1", "b:0", "c:1", "d:1"}, "", ""},
      {R"(["a","b:0","c:1","d:1:0",":0","e:x",{"f":0}])", {"a:1", "b:0", "c:1", "d:0", ":0", "e:x:1", "f:0"}, "", ""},
      {R"({"a":"x"})", {}, "InvalidJSON", "Invalid data type for field 'a' in fields parameter, expected int"},
      {R"({"a":true})", {}, "InvalidJSON", "Invalid data type for field 'a' in fields parameter, expected int"},
      {R"(["a",5])", {}, "InvalidFields", "Format of array item '5' is not supported"},
      {R"([["a","b"]])", {}, "InvalidFields", "Format of array item '[a b]' is not supported"},
      {R"("a")", {}, "InvalidFields", "Parameter format is not supported"},
  };
  for (const Case& c : cases) {
    auto got = ConvertFieldAPIFormatsToSingleFormat(parse(c.value));
    // An empty code marks a case that must succeed; the others compare both the code and the exact
    // message.
    if (c.code.empty()) {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.value;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(errors::AsAmbryError(got.error())->Code().String(), c.code) << c.value;
    EXPECT_EQ(got.error().Message(), c.message) << c.value;
  }
}

}  // namespace
}  // namespace ambry
