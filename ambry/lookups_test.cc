// Lookups against a real tenant database: the cache in front of the search,
// the query forms, the filter and the failures.
#include "ambry/lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

#include "ambry/store_fixture_test.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace json = lib::json;
using testing::LogCapture;

// A failed parse is recorded with EXPECT_TRUE, which does not stop the test, so the caller still
// gets a default-constructed value to go on with.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Keys and Values are read as parallel lists, with each value held as JSON text. A string is
// decoded, so "k2" comes back without its quotes, while other values keep their text, so a size of
// 2 gives "2". A missing member gives "", the same as a member holding an empty string.
std::string member(const Record& r, std::string_view name) {
  for (size_t i = 0; i < r.Keys.size(); ++i) {
    if (r.Keys[i] == name) {
      json::Value v = parse(r.Values[i]);
      return v.is_string() ? std::string(v.as_string()) : r.Values[i];
    }
  }
  return "";
}

// Names each record as owner/key in result order, such as "u1/k2". A failed lookup becomes one
// "error: ..." entry, so a comparison prints the message instead of reading a result that is not
// there. Records need _user and _key in their output; without them the entry is just "/".
std::vector<std::string> ids(const lib::Result<std::vector<RecordPtr>>& r) {
  std::vector<std::string> out;
  if (!r.ok()) return {"error: " + r.error().Message()};
  for (const RecordPtr& p : *r) out.push_back(member(*p, "_user") + "/" + member(*p, "_key"));
  return out;
}

// For lookups whose record order the test does not rely on.
std::vector<std::string> sortedIds(const lib::Result<std::vector<RecordPtr>>& r) {
  std::vector<std::string> out = ids(r);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a new tenant with the same four records and a newly set cache. The records u1/k1
// and u2/k1 differ only in owner, so a lookup that ignores the owner shows up in the ids.
class LookupTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    initLookupCache(1 << 20);
    tenant_ = newTenant("lookup");
    createCollection(tenant_, "items");
    insert(tenant_, "items",
           {{"u1", "k1", R"({"color":"Red","size":1,"status":"active"})"},
            {"u1", "k2", R"({"color":"blue","size":2,"status":"closed"})"},
            {"u1", "k3", R"({"color":"green","size":2,"status":"active"})"},
            {"u2", "k1", R"({"color":"Red","size":1,"status":"active"})"}});
  }
  void TearDown() override {
    // The cache is shared by the whole process, so it is turned off again here and later tests do
    // not inherit it.
    initLookupCache(0);
    StoreTest::TearDown();
  }

  // Every call takes a new Sid, so two configs made here never share cache entries; a test that
  // wants a hit reuses or copies one config. Output holds the match fields, which a record needs
  // to be cached, and _user and _key, which ids() reads. User stays empty, meaning no owner
  // filter, until a test sets it.
  LookupConfig config(std::vector<std::string> fields, std::vector<std::vector<json::Value>> values) {
    LookupConfig c;
    c.Collection = "items";
    c.Sid = "search-" + std::to_string(++sid_);
    c.Fields = fields;
    c.Output = fields;
    c.Output.insert(c.Output.end(), {"_user", "_key"});
    c.Values = std::move(values);
    c.Namespace = "tenant";
    return c;
  }

  std::string tenant_;
  int sid_ = 0;
};

TEST_F(LookupTest, RepeatedLookupIsAnsweredFromTheCache) {
  LookupConfig c = config({"color"}, {{"blue"}, {"green"}});
  c.User = "u1";
  LogCapture first;
  EXPECT_EQ(ids(Lookup(first.context(), tenant_, c)), (std::vector<std::string>{"u1/k2", "u1/k3"}));
  EXPECT_EQ(first.count("Database operation"), 1u);

  LogCapture second;
  EXPECT_EQ(ids(Lookup(second.context(), tenant_, c)), (std::vector<std::string>{"u1/k2", "u1/k3"}));
  EXPECT_EQ(second.count("Database operation"), 0u) << "a fully cached lookup reads nothing";

  // Rows that matched nothing are queried again; cached rows come first.
  c.Values = {{"purple"}, {"green"}};
  LogCapture third;
  EXPECT_EQ(ids(Lookup(third.context(), tenant_, c)), (std::vector<std::string>{"u1/k3"}));
  // The one query is for "purple"; "green" is answered from the cache.
  EXPECT_EQ(third.count("Database operation"), 1u);
}

TEST_F(LookupTest, DefaultProjectionCachesUnderTheRecordsOwnValues) {
  LookupConfig c = config({"color"}, {{"blue"}});
  c.Output = {};  // the lookup handler's default
  c.User = "u1";
  EXPECT_EQ(ids(Lookup(lib::Context(), tenant_, c)), (std::vector<std::string>{"u1/k2"}));
  c.Values = {{"Red"}};
  EXPECT_EQ(ids(Lookup(lib::Context(), tenant_, c)), (std::vector<std::string>{"u1/k1"}));

  // Each row was cached by a separate lookup above. Together they need no query, and the records
  // follow the order of the rows: blue, then Red.
  c.Values = {{"blue"}, {"Red"}};
  LogCapture cached;
  EXPECT_EQ(ids(Lookup(cached.context(), tenant_, c)), (std::vector<std::string>{"u1/k2", "u1/k1"}));
  EXPECT_EQ(cached.count("Database operation"), 0u) << "the values come from the document itself";

  // A null row has no cached entry, so it is still queried, and none of u1's records lacks a
  // color.
  c.Values = {{json::Value()}};
  LogCapture null;
  EXPECT_EQ(ids(Lookup(null.context(), tenant_, c)), (std::vector<std::string>{})) << "as the database answers";
  EXPECT_EQ(null.count("Database operation"), 1u);
}

// The output leaves out color, so the records cannot be filed under the match field and both
// rounds must query.
TEST_F(LookupTest, RecordsWithoutTheMatchFieldAreNotCached) {
  LookupConfig c = config({"color"}, {{"blue"}});
  c.Output = {"size"};
  c.User = "u1";
  for (int i = 0; i < 2; ++i) {
    LogCapture logs;
    auto r = Lookup(logs.context(), tenant_, c);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(member(*(*r)[0], "size"), "2");
    EXPECT_TRUE(member(*(*r)[0], "_key").empty()) << "the answer keeps the asked projection";
    EXPECT_EQ(logs.count("Database operation"), 1u);
  }
  // Had the record without a color been cached under null, this row would return it, and ids()
  // would give "/" instead of an empty list.
  c.Values = {{json::Value()}};
  EXPECT_EQ(ids(Lookup(lib::Context(), tenant_, c)), (std::vector<std::string>{}));
}

// The row "a" matches one element of the list, but the record is filed under its whole list
// ["a","b"]. Both rounds therefore query and find the same record again, and the final lookup by
// the whole list must return it once, not twice.
TEST_F(LookupTest, OneCopyOfARecordWhateverTheProjection) {
  insert(tenant_, "items", {{"u1", "k9", R"({"tags":["a","b"]})"}});
  LookupConfig c = config({"tags"}, {{"a"}});
  c.Output = {"tags"};
  c.User = "u1";
  c.EnableMVL = true;
  for (int i = 0; i < 2; ++i) {
    // Cached under the whole list, so the row that found it misses again.
    auto r = Lookup(lib::Context(), tenant_, c);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->size(), 1u);
  }
  c.Values = {{parse(R"(["a","b"])")}};
  LogCapture logs;
  auto r = Lookup(logs.context(), tenant_, c);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(logs.count("Database operation"), 0u);
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(member(*(*r)[0], "_user").empty()) << "owner and key only served the cache";
}

TEST_F(LookupTest, ConcurrentMissesOfOneKeyQueryItOnce) {
  constexpr int kLookups = 8;
  for (int trial = 0; trial < 5; ++trial) {
    LookupConfig c = config({"color"}, {{"blue"}});
    c.Output = {};
    c.User = "u1";
    std::vector<std::unique_ptr<LogCapture>> logs;
    for (int i = 0; i < kLookups; ++i) logs.push_back(std::make_unique<LogCapture>());
    std::vector<std::vector<std::string>> got(kLookups);
    // Holds every thread until all eight have arrived, so that their lookups overlap while the key
    // is still missing from the cache.
    std::latch start(kLookups);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLookups; ++i) {
      // i is captured by value because the loop variable changes while the threads run. Each
      // thread writes only its own element of got, so no lock is needed, and the results are read
      // after the joins.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = ids(Lookup(logs[i]->context(), tenant_, c));
      });
    }
    for (std::thread& t : threads) t.join();
    size_t queries = 0;
    for (int i = 0; i < kLookups; ++i) {
      EXPECT_EQ(got[i], (std::vector<std::string>{"u1/k2"})) << "lookup " << i;
      queries += logs[i]->count("Database operation");
    }
    // The sum covers all eight captures: one lookup queries, and the others get the record without
    // a query of their own.
    EXPECT_EQ(queries, 1u) << "trial " << trial;
    EXPECT_EQ(ids(Lookup(lib::Context(), tenant_, c)), (std::vector<std::string>{"u1/k2"}));
  }
}

// The first lookup caches u1/k1 for Red. Each case copies that config, Sid included, and changes
// one setting, so only that setting can keep the cached entry from being used.
TEST_F(LookupTest, CachedRecordsStayWithTheirScope) {
  LookupConfig a = config({"color"}, {{"Red"}});
  a.User = "u1";
  EXPECT_EQ(ids(Lookup(lib::Context(), tenant_, a)), (std::vector<std::string>{"u1/k1"}));
  struct Case {
    const char* name;
    std::function<void(LookupConfig&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"another owner", [](LookupConfig& c) { c.User = "u2"; }, {"u2/k1"}},
      {"no owner", [](LookupConfig& c) { c.User = ""; }, {"u1/k1", "u2/k1"}},
      {"a filter", [](LookupConfig& c) { c.Filter = parse(R"({"status":"closed"})"); }, {}},
      {"other output", [](LookupConfig& c) { c.Output = {"color", "size", "_user", "_key"}; }, {"u1/k1"}},
  };
  for (const Case& cs : cases) {
    LookupConfig b = a;
    cs.change(b);
    LogCapture logs;
    // In the "other output" case the ids equal the cached answer, so only the query count below
    // shows that the entry was not reused.
    EXPECT_EQ(sortedIds(Lookup(logs.context(), tenant_, b)), cs.want) << cs.name;
    EXPECT_EQ(logs.count("Database operation"), 1u) << cs.name << ": never served from another scope's entry";
  }
}

// The stored color is "Red". The row "red" finds it and caches it under the folded value, which
// "RED" then hits without a query.
TEST_F(LookupTest, CaseInsensitiveRowsShareTheFoldedKey) {
  LookupConfig c = config({"color"}, {{"red"}});
  c.User = "u1";
  c.CaseSensitive = false;
  EXPECT_EQ(ids(Lookup(lib::Context(), tenant_, c)), (std::vector<std::string>{"u1/k1"}));
  c.Values = {{"RED"}};
  LogCapture logs;
  EXPECT_EQ(ids(Lookup(logs.context(), tenant_, c)), (std::vector<std::string>{"u1/k1"}));
  EXPECT_EQ(logs.count("Database operation"), 0u);
}

// In the first case sizes 2 and 1 match k1, k2 and k3. The $or drops k1, which is Red, and the
// status drops k2, which is closed, leaving k3. Losing either condition would let one of them back
// in.
TEST_F(LookupTest, FilterKeepsEveryCondition) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::vector<json::Value>> rows;
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {
      {"single field, $or beside a plain member", {"size"}, {{2}, {1}},
       R"({"$or":[{"color":"blue"},{"color":"green"}],"status":"active"})", {"u1/k3"}},
      {"single field, plain member only", {"size"}, {{2}}, R"({"status":"closed"})", {"u1/k2"}},
      {"single field, $and only", {"size"}, {{2}}, R"({"$and":[{"status":"active"}]})", {"u1/k3"}},
      {"generic form", {"size", "status"}, {{2, "active"}, {1, "active"}}, R"({"$or":[{"color":"green"}]})",
       {"u1/k3"}},
  };
  for (const Case& cs : cases) {
    LookupConfig c = config(cs.fields, cs.rows);
    c.User = "u1";
    c.Filter = parse(cs.filter);
    EXPECT_EQ(sortedIds(Lookup(lib::Context(), tenant_, c)), cs.want) << cs.name;
  }
}

TEST_F(LookupTest, TwoFieldsGroupByTheFieldWithFewerValues) {
  cfg::Feature.UseJsonpathToUnfoldArrays = true;
  LookupConfig c = config({"status", "size"}, {{"active", 1}, {"active", 2}, {"closed", 2}, {"active", 3}});
  c.User = "u1";
  c.EnableMVL = true;
  // Built before any lookup has run for this Sid, so all four rows are missing from the cache and
  // appear in the query. They hold two statuses and three sizes, so the groups are by status.
  auto built = buildQuery(tenant_, c);
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE(built->query.has_value());
  EXPECT_EQ(json::Serialize(*built->query),
            R"({"$or":[{"$and":[{"status":"active"},{"size":{"$in":[1,2,3]}}]},)"
            R"({"$and":[{"status":"closed"},{"size":{"$in":[2]}}]}]})");
  // The row ("active", 3) matches no record and adds nothing to the result.
  EXPECT_EQ(sortedIds(Lookup(lib::Context(), tenant_, c)), (std::vector<std::string>{"u1/k1", "u1/k2", "u1/k3"}));

  // Fewer distinct sizes than statuses: grouped by size.
  c.Values = {{"active", 2}, {"closed", 2}, {"open", 2}};
  // The lookup above cached records for ("active", 2) and ("closed", 2). Under the same Sid those
  // rows would be left out of the query, so a new one is needed to see all three.
  c.Sid = "other";
  built = buildQuery(tenant_, c);
  ASSERT_TRUE(built.ok() && built->query);
  EXPECT_EQ(json::Serialize(*built->query),
            R"({"$or":[{"$and":[{"size":2},{"status":{"$in":["active","closed","open"]}}]}]})");
}

// Each case is compared by error code. The row that is both too long and without a namespace fixes
// which check is reported first.
TEST_F(LookupTest, Failures) {
  struct Case {
    const char* name;
    LookupConfig config;
    const char* want;
  } cases[] = {
      {"single-field row of two values", config({"color"}, {{"a"}, {"a", "b"}}), "InvalidFields"},
      {"generic row too short", config({"color", "size"}, {{"a"}}), "InvalidFields"},
      {"wrong length wins over a missing namespace",
       [&] {
         LookupConfig c = config({"color"}, {{"a", "b"}});
         c.Namespace = "";
         return c;
       }(),
       "InvalidFields"},
      {"missing namespace",
       [&] {
         LookupConfig c = config({"color"}, {{"a"}});
         c.Namespace = "";
         return c;
       }(),
       "Missing namespace"},
      {"unknown collection", [&] {
         LookupConfig c = config({"color"}, {{"a"}});
         c.Collection = "nothere";
         return c;
       }(),
       "NoSuchCollection"},
  };
  for (const Case& cs : cases) {
    auto r = Lookup(lib::Context(), tenant_, cs.config);
    // Stops the test if a lookup succeeds, because the next line reads the error.
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_EQ(codeOf(r.error()), cs.want) << cs.name;
  }
  // No rows: nothing is queried.
  LogCapture logs;
  auto r = Lookup(logs.context(), tenant_, config({"color"}, {}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(logs.count("Database operation"), 0u);
}

// Both rounds use the same config and Sid, which would hit on the second round if a cache were
// set.
TEST_F(LookupTest, WithoutCacheEveryLookupQueries) {
  initLookupCache(0);
  LookupConfig c = config({"color"}, {{"blue"}});
  for (int i = 0; i < 2; ++i) {
    LogCapture logs;
    EXPECT_EQ(ids(Lookup(logs.context(), tenant_, c)), (std::vector<std::string>{"u1/k2"}));
    EXPECT_EQ(logs.count("Database operation"), 1u);
  }
}

}  // namespace
}  // namespace ambry
