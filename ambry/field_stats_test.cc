// Field statistics against a real tenant database: the aggregates of numeric
// values, the refusal of other values, owners and filters, and the
// statement's parameter numbers.
#include "ambry/field_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/record_writes.h"
#include "ambry/collection_fixture_test.h"
#include "lib/json/value.h"

namespace ambry {
namespace {

namespace json = lib::json;

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value doc(std::string_view text) { return *json::Parse(text); }

// Gives each test a collection and keeps the name newCollection returns in c_, which seed and
// stats both use. Without further arguments stats asks for all four aggregates and no owner.
class FieldStatsTest : public testing::CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    c_ = newCollection("stats");
  }
  void seed(std::initializer_list<std::string_view> texts, std::string_view owner = "u1") {
    std::vector<json::Value> docs;
    for (std::string_view t : texts) docs.push_back(doc(t));
    auto r = InsertRecords(lib::Context(), tenant(), "tenant", c_, false, owner, std::move(docs), false);
    // A failed assertion here leaves only seed, not the calling test, which then runs on without
    // its records.
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  lib::Result<CollectionFieldStatsResult> stats(std::string_view filter, std::vector<std::string> fields,
                                                std::vector<std::string> aggs = {"count", "min", "max", "sum"},
                                                std::optional<std::string_view> owner = std::nullopt) {
    // An empty filter text is passed as a null value, which exercises the null-filter branch of
    // CollectionFieldStats.
    return CollectionFieldStats(lib::Context(), tenant(), "tenant", c_, owner,
                                filter.empty() ? json::Value() : doc(filter), fields, aggs, false);
  }
  std::string c_;
};

TEST_F(FieldStatsTest, NumericAggregates) {
  seed({R"({"_key":"a","n":1,"g":"x"})", R"({"_key":"b","n":2.5,"g":"x"})", R"({"_key":"c","g":"x"})"});
  auto r = stats("", {"n"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Count, 3);
  ASSERT_EQ(r->Aggregations.size(), 1u);
  // The braces follow the struct's order: count, sum, min, max. Record c has no n, so it adds to
  // the total of 3 but not to the count of 2; the sum is 1 + 2.5 = 3.5.
  EXPECT_EQ(r->Aggregations.at("n"), (CollectionFieldStatsAggregation{2, 3.5, 1, 2.5}));

  // A filter that matches nothing: a count of 0 and nothing else.
  r = stats(R"({"g":"none"})", {"n", "m"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Count, 0);
  // COUNT over no rows is 0, while SUM, MIN and MAX are NULL and so stay absent.
  EXPECT_EQ(r->Aggregations.at("n"), (CollectionFieldStatsAggregation{0, {}, {}, {}}));
  EXPECT_EQ(r->Aggregations.at("m"), (CollectionFieldStatsAggregation{0, {}, {}, {}}));

  // Only the requested aggregates; a name the statement does not know adds
  // an empty entry.
  r = stats("", {"n"}, {"max"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Aggregations.at("n"), (CollectionFieldStatsAggregation{{}, {}, {}, 2.5}));
  r = stats("", {"n"}, {"avg"});
  ASSERT_TRUE(r.ok());
  // No column was selected for "avg"; the entry exists only because its target was kept.
  EXPECT_EQ(r->Aggregations.at("n"), (CollectionFieldStatsAggregation{}));
}

TEST_F(FieldStatsTest, OwnersFiltersAndDottedNames) {
  seed({R"({"_key":"a","n":10,"a.b":5,"a":{"b":100}})", R"({"_key":"b","n":20,"a.b":7})"});
  // The same key "a" under a second owner is a separate record, and its large value would show in
  // any sum that ignored the owner.
  seed({R"({"_key":"a","n":1000})"}, "u2");
  // Owner u1 leaves two records: n gives 10 + 20 = 30 without the 1000 of u2, and "a.b" gives 5 +
  // 7 = 12 without the nested 100.
  auto r = stats("", {"n", "a.b"}, {"sum"}, "u1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(r->Aggregations.at("n").Sum, 30);
  // The member named "a.b", not the path a -> b.
  EXPECT_EQ(r->Aggregations.at("a.b").Sum, 12);

  // With no owner given, records of both owners are searched: 20 and 1000 exceed 15, 10 does not,
  // so the sum is 1020.
  r = stats(R"({"n":{"$gt":15}})", {"n"}, {"count", "sum"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(r->Aggregations.at("n"), (CollectionFieldStatsAggregation{2, 1020, {}, {}}));

  EXPECT_EQ(codeOf(stats(R"({"n":{"$nope":1}})", {"n"}).error()), "InvalidQuery");
  // A tenant that has no database is reported as a missing collection.
  EXPECT_TRUE(CollectionFieldStats(lib::Context(), "nodb-stats", "tenant", c_, std::nullopt, json::Value(), {"n"},
                                   {"count"}, false)
                  .error()
                  .Is(errors::ErrNoSuchCollection));
}

TEST_F(FieldStatsTest, NonNumericValuesFailTheRequest) {
  // Field t holds "x", 3 and "y", so two values are non-numeric; o holds two objects. Field z is
  // null twice and absent once, which counts as no failure.
  seed({R"({"_key":"a","n":1,"t":"x","o":{},"l":[1],"b":true,"z":null})", R"({"_key":"b","n":2,"t":3,"z":null})",
        R"({"_key":"c","t":"y","o":{"p":1}})"});
  struct Case {
    const char* field;
    const char* message;  // empty: no failure
  };
  const Case cases[] = {
      {"t", "Requested aggregation field \"t\" contains 2 non-numeric value(s)."},
      {"o", "Requested aggregation field \"o\" contains 2 non-numeric value(s)."},
      {"l", "Requested aggregation field \"l\" contains 1 non-numeric value(s)."},
      {"b", "Requested aggregation field \"b\" contains 1 non-numeric value(s)."},
      {"z", ""},
  };
  for (const Case& c : cases) {
    // The numeric field n goes first, so the message must name the second field and not simply the
    // first one requested.
    auto r = stats("", {"n", c.field});
    if (*c.message == '\0') {
      ASSERT_TRUE(r.ok()) << c.field << ": " << r.error().Message();
      EXPECT_EQ(r->Aggregations.at(c.field), (CollectionFieldStatsAggregation{0, {}, {}, {}})) << c.field;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(codeOf(r.error()), "InvalidQuery") << c.field;
    EXPECT_EQ(r.error().Message(), c.message) << c.field;
  }
  // The first member in the order given decides.
  auto r = stats("", {"b", "t"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Requested aggregation field \"b\" contains 1 non-numeric value(s).");
}

// Checks the generated text and arguments without running them on a database.
TEST(FieldStatsStatementTest, MemberNamesTakeTheNextParameters) {
  Statement record = newStatement("select");
  record.Cmd = "SELECT _doc,_user,_key,_version FROM \"tenant\".\"t\" WHERE _user = $1";
  // This takes $1, so the field names "n" and "it's" must get $2 and $3.
  record.appendArg(std::string("u1"));
  CollectionFieldStatsStatement s = buildCollectionFieldStats(record, {"n", "it's"}, {"max", "count"});
  const std::string doc = "filtered_stats_query.\"_doc\"";
  // Spells out the expected SQL by hand instead of calling the builder; a change to the builder's
  // text, even in spacing, must be repeated here.
  auto numeric = [&](int n) {
    return "CASE WHEN jsonb_typeof(" + doc + " -> $" + std::to_string(n) + ") = 'number' THEN (" + doc + " ->> $" +
           std::to_string(n) + ")::numeric END";
  };
  auto invalid = [&](int n) {
    const std::string v = doc + " -> $" + std::to_string(n);
    return ", COUNT(*) FILTER (WHERE " + doc + " ? $" + std::to_string(n) + " AND jsonb_typeof(" + v +
           ") != 'null' AND jsonb_typeof(" + v + ") != 'number')";
  };
  EXPECT_EQ(s.statement.Cmd, "SELECT COUNT(*)" + invalid(2) + ", MAX(" + numeric(2) + "), COUNT(" + numeric(2) + ")" +
                                 invalid(3) + ", MAX(" + numeric(3) + "), COUNT(" + numeric(3) + ")" + " FROM (" +
                                 record.Cmd + ") AS filtered_stats_query");
  // One owner plus one argument per field makes 3, although each name is used in three columns.
  ASSERT_EQ(s.statement.Args.size(), 3u);
  EXPECT_EQ(*ArgText(s.statement.Args[1]).value(), "n");
  EXPECT_EQ(*ArgText(s.statement.Args[2]).value(), "it's");
  // Each of the two fields has its invalid count and two aggregates, so there are 2 * 3 = 6
  // targets; the last is the count of "it's".
  ASSERT_EQ(s.targets.size(), 6u);
  EXPECT_EQ(s.targets[0].agg, "invalid");
  EXPECT_EQ(s.targets[5].agg, "count");
}

}  // namespace
}  // namespace ambry
