/*
 * Checks the parts of large-$in batching one by one, on values and statement text, without running
 * a query. The option text is parsed within configurable bounds; a query is searched for fields
 * whose $in list exceeds the batch size, such a list is cut out of the query, and a statement is
 * built that passes the values as arrays. Bounds and statement depend on the process-wide
 * cfg::Feature, so a test that changes it copies it first and puts the copy back at its end.
 */
#include "ambry/large_in_batching.h"

#include <gtest/gtest.h>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "lib/json/value.h"

namespace ambry {
namespace {

TEST(LargeBatchOptTest, Parse) {
  struct Case {
    std::optional<std::string_view> text;
    bool enabled;
    int size;
    bool fails;
  };
  // The expected sizes rest on bounds of 10 to 100, with 9 and 101 just outside. Words are trimmed
  // and matched in any case; auto, yes and true take the default size of 100. "on" and "1" are
  // refused although "off" is accepted, and a number must fill the whole text, so "50x" fails.
  const Case cases[] = {
      {std::nullopt, false, 0, false}, {"", false, 0, false},     {" no ", false, 0, false},
      {"OFF", false, 0, false},        {"false", false, 0, false}, {"AUTO", true, 100, false},
      {" true ", true, 100, false},    {"yes", true, 100, false},  {"10", true, 10, false},
      {"100", true, 100, false},       {" 55 ", true, 55, false},  {"9", false, 0, true},
      {"101", false, 0, true},         {"on", false, 0, true},     {"1", false, 0, true},
      {"50x", false, 0, true},         {"-50", false, 0, true},
  };
  for (const Case& c : cases) {
    const std::string label(c.text.value_or("(absent)"));
    auto got = ParseLargeBatchOpt(c.text);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << label;
      const auto* e = got.error().As<errors::AmbryError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code().String(), "InvalidQuery");
      EXPECT_EQ(e->Message(), "large_batch_opt must be auto, true, yes, or an integer between 10 and 100") << label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << label;
    EXPECT_EQ(got->enabled, c.enabled) << label;
    EXPECT_EQ(got->size, c.size) << label;
  }
}

TEST(LargeBatchOptTest, BoundsFromConfiguration) {
  const cfg::FeatureConfig saved = cfg::Feature;
  // Zero and negative settings count as unset and give 10, 100 and 100.
  cfg::Feature.LargeBatchOptMinSize = 0;
  cfg::Feature.LargeBatchOptMaxSize = -5;
  cfg::Feature.LargeBatchOptDefaultSize = 0;
  const LargeBatchOptBounds b = largeBatchOptBounds();
  EXPECT_EQ(b.minSize, 10);
  EXPECT_EQ(b.maxSize, 100);
  EXPECT_EQ(b.defaultSize, 100);
  // No reload step is needed: the next parse uses the new bounds, so auto gives 30 and 19 lies one
  // below the minimum.
  cfg::Feature.LargeBatchOptMinSize = 20;
  cfg::Feature.LargeBatchOptMaxSize = 40;
  cfg::Feature.LargeBatchOptDefaultSize = 30;
  EXPECT_EQ(ParseLargeBatchOpt("auto")->size, 30);
  EXPECT_EQ(ParseLargeBatchOpt("19").error().As<errors::AmbryError>()->Message(),
            "large_batch_opt must be auto, true, yes, or an integer between 20 and 40");
  cfg::Feature = saved;
}

namespace json = lib::json;

json::Value texts(int n, std::string_view prefix = "v") {
  json::Array a;
  for (int i = 0; i < n; ++i) a.emplace_back(std::string(prefix) + std::to_string(i));
  return a;
}

json::Value in(json::Value values) { return json::Object{{"$in", std::move(values)}}; }

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(LargeInBatchingTest, Candidates) {
  // 150 texts and one number are long enough to batch, yet the number rules the list out, as the
  // values travel in text arrays.
  json::Array mixed = texts(150).as_array();
  mixed.emplace_back(7);
  struct Case {
    const char* name;
    json::Value query;
    std::vector<std::string> want;  // "field/values/and index or -"
  };
  // A list must be longer than the batch size, so 100 values give no candidate. Names with a dot,
  // _key, _user and operators are passed over even at 500 values. The 1 in "tag/120/1" is the
  // zero-based position in $and, here the second element.
  const Case cases[] = {
      {"more values than a batch", json::Object{{"tag", in(texts(250))}}, {"tag/250/-"}},
      {"exactly one batch", json::Object{{"tag", in(texts(100))}}, {}},
      {"a number among the texts", json::Object{{"tag", in(mixed)}}, {}},
      {"a nested member", json::Object{{"a.b", in(texts(500))}}, {}},
      {"key columns and operators", json::Object{{"_key", in(texts(500))}, {"_user", in(texts(500))},
                                                   {"$not", in(texts(500))}}, {}},
      {"two candidates in query order",
       json::Object{{"a", in(texts(150))}, {"b", in(texts(300))}, {"c", json::Value("x")}},
       {"a/150/-", "b/300/-"}},
      {"inside $and", json::Object{{"$and", json::Array{json::Object{{"n", 1}}, json::Object{{"tag", in(texts(120))}}}}},
       {"tag/120/1"}},
      {"$and that is no list", json::Object{{"$and", json::Object{{"tag", in(texts(120))}}}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const largeInField& f : findLargeInFields(c.query, 100)) {
      got.push_back(f.field + "/" + std::to_string(f.values.size()) + "/" +
                    (f.isAndClause ? std::to_string(f.andClauseIdx) : "-"));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LargeInBatchingTest, StripInFromQuery) {
  struct Case {
    const char* name;
    std::string query;
    // Its value list stays empty in these cases: the field name and the position in $and are
    // enough to find the $in to remove.
    largeInField candidate;
    std::string want;
  };
  // In the last case the candidate points into $and, so the top-level tag of 5 must survive
  // although it has the same name.
  const Case cases[] = {
      {"the only operator goes with its member", R"({"tag":{"$in":["a"]},"n":1})", {"tag", {}, false, 0}, R"({"n":1})"},
      {"other operators stay", R"({"tag":{"$in":["a"],"$ne":"b"}})", {"tag", {}, false, 0}, R"({"tag":{"$ne":"b"}})"},
      {"an emptied $and element disappears", R"({"$and":[{"n":1},{"tag":{"$in":["a"]}}],"m":2})", {"tag", {}, true, 1},
       R"({"$and":[{"n":1}],"m":2})"},
      {"an emptied $and disappears", R"({"$and":[{"tag":{"$in":["a"]}}]})", {"tag", {}, true, 0}, R"({})"},
      {"other members of the element stay", R"({"$and":[{"tag":{"$in":["a"]},"n":1}],"tag":5})", {"tag", {}, true, 0},
       R"({"$and":[{"n":1}],"tag":5})"},
  };
  for (const Case& c : cases) {
    const json::Value query = parse(c.query);
    EXPECT_EQ(json::Serialize(c.candidate.stripInFromQuery(query)), c.want) << c.name;
    EXPECT_EQ(json::Serialize(query), json::Serialize(parse(c.query))) << c.name << ": the query itself is kept";
  }
}

TEST(LargeInBatchingTest, StatementText) {
  const cfg::FeatureConfig saved = cfg::Feature;
  cfg::Feature.UseJsonpathToUnfoldArrays = true;
  QueryOptions options = apply({Query(json::Object{{"tag", in(texts(250))}}, true),
                                OrderBy({"n:-1", "_key"}), Count(5), Offset(2)});
  const largeInField candidate = findLargeInFields(*options.query, 100).at(0);
  auto s = buildLargeInBatchingQuery("tenant", "t", nullptr, false, 100, candidate, options);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string scalar = "(jsonb_typeof(_doc->'tag') <> 'array' AND _doc->>'tag' = ANY(batch._ambry_values))";
  // The 250 values take $1 to $3, so the sort path becomes $4. A record that matches several
  // batches leaves the join once for each, and SELECT DISTINCT folds these copies together. Order
  // and limit apply after that, so copies do not use up the 5 rows.
  EXPECT_EQ(s->String(),
            "WITH _ambry_batches(_ambry_values) AS (SELECT $1::text[] UNION ALL SELECT $2::text[] UNION ALL SELECT "
            "$3::text[]), _ambry_data AS (SELECT _doc,_user,_key,_version,jsonb_path_query_array(_doc, $4::jsonpath) "
            "AS \"__ambry_sort_0\",_key AS \"__ambry_sort_1\" FROM \"tenant\".\"t\" CROSS JOIN _ambry_batches batch"
            " WHERE ((jsonb_typeof(_doc->'tag') = 'array' AND _doc->'tag' ?| batch._ambry_values) OR " + scalar +
                ")) SELECT _doc,_user,_key,_version FROM (SELECT DISTINCT * FROM _ambry_data) _ambry_dedup ORDER BY "
                "\"__ambry_sort_0\" DESC,\"__ambry_sort_1\" ASC LIMIT 5 OFFSET 2");
  ASSERT_GE(s->Args.size(), 4u);
  EXPECT_EQ(std::get<ArrayParam>(s->Args[0]).values.size(), 100u);
  EXPECT_EQ(std::get<ArrayParam>(s->Args[2]).values.size(), 50u);
  EXPECT_EQ(std::get<std::string>(s->Args[3]), R"($."n"[*])");

  // Ignoring case lowers both sides of the scalar test.
  options.caseSensitive = false;
  s = buildLargeInBatchingQuery("tenant", "t", nullptr, false, 100, candidate, options);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(s->Cmd.find("LOWER(_doc->>'tag') = ANY(batch._ambry_values)"), std::string::npos) << s->Cmd;
  cfg::Feature = saved;
}

TEST(LargeInBatchingTest, ProjectionsKeepIdentityColumnsAndAliases) {
  QueryOptions options = apply({Query(json::Object{{"tag", in(texts(150))}}, true)});
  const largeInField candidate = findLargeInFields(*options.query, 100).at(0);
  // Seventy characters exceed PostgreSQL's usual limit of 63 bytes for a name, so this column gets
  // a short alias.
  const std::string longName(70, 'x');
  const std::set<std::string> fields = {"a", longName, "_id"};
  auto s = buildLargeInBatchingQuery("tenant", "t", &fields, false, 100, candidate, options);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string& cmd = s->Cmd;
  // Owner and key are selected inside although the projection does not name them: without them
  // DISTINCT would merge two records whose projected fields are equal.
  EXPECT_NE(cmd.find(",_user,_key FROM \"tenant\""), std::string::npos) << cmd;
  // The 9 is the length of ") SELECT ". The set orders names by byte value, which puts _id before
  // a, and _user and _key are gone from the outer list.
  const std::string outer = cmd.substr(cmd.find(") SELECT ") + 9);
  EXPECT_EQ(outer.substr(0, outer.find(" FROM ")), R"("_id","a","___ABBREVIATED_COLUMN___0")") << cmd;
}

}  // namespace
}  // namespace ambry
