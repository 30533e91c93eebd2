// Large-$in batching against the standard path on the same real data: every
// query must find the same records either way, while the batched statement is
// the one that runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ambry/large_in_batching.h"
#include "ambry/record_search.h"
#include "ambry/store_fixture_test.h"
#include "lib/json/value.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace json = lib::json;
namespace sqlx = lib::sql::sqlx;
using testing::LogCapture;

// The range is half-open: texts(95, 305) gives t95 to t304, 210 values, which a batch size of 100
// splits into 100, 100 and 10.
json::Value texts(int from, int to, std::string_view prefix = "t") {
  json::Array a;
  for (int i = from; i < to; ++i) a.emplace_back(std::string(prefix) + std::to_string(i));
  return a;
}

json::Value in(json::Value values) { return json::Object{{"$in", std::move(values)}}; }

// 150 texts, one of them a colour that records have.
json::Value colorsAndRed() {
  // Of these values just "red" matches a stored color. At 150 values the list is long enough to
  // batch but would give two arrays, against three for the 300 tags it is paired with, so the
  // array count shows which field was chosen.
  json::Value v = texts(0, 149, "c");
  v.as_array().emplace_back("red");
  return v;
}

std::string memberText(const Record& r, std::string_view name) {
  for (size_t i = 0; i < r.Keys.size(); ++i) {
    if (r.Keys[i] == name) return r.Values[i];
  }
  return "";
}

// Each test gets a new tenant with the same 1500 records. find runs a query with batching on or
// off, statement gives the SQL of such a run, and rows turns records into texts that compare
// across both paths.
class LargeInBatchingDifferentialTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg::Feature.UseJsonpathToUnfoldArrays = false;
    tenant_ = newTenant("batching");
    createCollection(tenant_, "events", {"tag", "color"});
    // Tags: plain texts, arrays of texts (some spanning several batches),
    // upper-case texts, numbers and missing ones.
    std::mt19937 rng(20240521);
    // The engine's sequence is fixed by the standard while the library's distributions are not, so
    // taking the remainder gives the same records whichever standard library is used. Results lie
    // in 0 to n - 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* colors[] = {"red", "green", "blue"};
    std::vector<Doc> docs;
    for (int i = 0; i < 1500; ++i) {
      json::Object doc{{"n", i % 50}, {"color", colors[pick(3)]}};
      // Kinds 0 to 9 are plain texts, 10 to 13 arrays of two, 14 and 15 upper-case texts, 16 an
      // upper-case array, 17 a number; 18 and 19 leave the tag out. The draws share one sequence,
      // so adding or moving one shifts what later records get.
      const int kind = pick(20);
      const std::string t = "t" + std::to_string(pick(600));
      if (kind < 10) {
        doc.emplace_back("tag", t);
      } else if (kind < 14) {
        // An array such as t50 and t250 matches two batches of the values t0 to t299, so the
        // batched statement joins that record twice and must still return it once.
        doc.emplace_back("tag", json::Array{json::Value(t), json::Value("t" + std::to_string(pick(600)))});
      } else if (kind < 16) {
        doc.emplace_back("tag", "T" + t.substr(1));
      } else if (kind < 17) {
        doc.emplace_back("tag", json::Array{json::Value("T" + t.substr(1))});
      } else if (kind < 18) {
        doc.emplace_back("tag", pick(600));
      }
      // Owners rotate through u0 to u3 while keys run from k0 to k1499, so a key alone is unique.
      // Record 5 is u1 with k5, the one the resuming cases start after.
      docs.push_back({"u" + std::to_string(i % 4), "k" + std::to_string(i), json::Serialize(doc)});
    }
    insert(tenant_, "events", docs);
  }

  // The search as the query handlers run it, batched or not.
  lib::Result<FindResult> find(const json::Value& query, bool batched, std::vector<QueryOption> extra,
                               const lib::Context& ctx = lib::Context()) {
    std::vector<QueryOption> options = {Query(query, true), SetJsonContainmentOp(true),
                                        SetLargeInBatchSize(batched ? 100 : 0)};
    options.insert(options.end(), extra.begin(), extra.end());
    return FindRecords(ctx, tenant_, "tenant", "events", std::nullopt, false, options);
  }

  // A failed search is reported here and gives an empty text, in which no batching marker can be
  // found. That is why StandardPathWhenNotEligible checks that there is a text before it checks
  // that the marker is absent.
  std::string statement(const json::Value& query, bool batched, std::vector<QueryOption> extra,
                        const lib::Context& ctx = lib::Context()) {
    extra.push_back(SetDebug(true));
    auto r = find(query, batched, extra, ctx);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && r->Command ? r->Command->Query : "";
  }

  // Each record as JSON with its members sorted: the two statements select
  // projected columns in different orders.
  static std::vector<std::string> rows(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) {
      auto text = r.MarshalJSON();
      auto value = json::Parse(text.ok() ? *text : "null");
      json::Value v = value.ok() ? *value : json::Value();
      if (v.is_object()) {
        std::sort(v.as_object().begin(), v.as_object().end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      // Owner and key lead the row, so records with equal content but different owners stay apart.
      // A record returned twice gives two rows, which makes a missing deduplication visible.
      out.push_back(memberText(r, "_user") + memberText(r, "_key") + json::Serialize(v));
    }
    return out;
  }

  std::string tenant_;
};

TEST_F(LargeInBatchingDifferentialTest, SameRecordsAsTheStandardPath) {
  struct Case {
    const char* name;
    json::Value query;
    std::vector<QueryOption> options;
    bool ordered;  // compare in result order
    // Zero skips the check. Otherwise this is the number of values divided by 100, rounded up: 210
    // values give 3, 350 give 4.
    size_t arrays = 0;  // batches expected, when checked
  };
  // "sort with count" can be compared in result order because _key is unique and settles ties on
  // n, so which 40 records follow the first 5 is fully determined.
  const Case cases[] = {
      {"plain", json::Object{{"tag", in(texts(0, 300))}}, {}, false, 3},
      {"batch boundaries", json::Object{{"tag", in(texts(95, 305))}}, {}, false, 3},
      {"other operators on the field stay",
       json::Object{{"tag", json::Object{{"$in", texts(0, 250)}, {"$ne", "t5"}}}}, {}, false, 3},
      {"inside $and", json::Object{{"$and", json::Array{json::Object{{"color", "red"}}, json::Object{{"tag", in(texts(0, 400))}}}}},
       {}, false, 4},
      {"with other conditions", json::Object{{"tag", in(texts(100, 450))}, {"n", json::Object{{"$gt", 10}}}}, {}, false, 4},
      {"the longer of two candidates",
       json::Object{{"color", in(colorsAndRed())}, {"tag", in(texts(0, 300))}}, {}, false, 3},
      {"sort with count", json::Object{{"tag", in(texts(0, 300))}}, {OrderBy({"n:-1", "_key"}), Count(40), Offset(5)},
       true},
      {"projection", json::Object{{"tag", in(texts(0, 300))}}, {Fields({"color", "_key"}, false)}, false},
      {"nested projection", json::Object{{"tag", in(texts(0, 300))}},
       {Fields({"n", "color"}, true), SetFirstLevelProjectionFieldsOptimization(true)}, false},
  };
  for (const Case& c : cases) {
    const json::Value& query = c.query;
    auto standard = find(query, false, c.options);
    auto batched = find(query, true, c.options);
    ASSERT_TRUE(standard.ok()) << c.name << ": " << standard.error().Message();
    ASSERT_TRUE(batched.ok()) << c.name << ": " << batched.error().Message();
    std::vector<std::string> want = rows(standard->Records);
    std::vector<std::string> got = rows(batched->Records);
    // Without a sort the database promises no order, so both sides are sorted before they are
    // compared.
    if (!c.ordered) {
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    // Two empty results would be equal too, so a case has to match something to prove anything.
    EXPECT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(got, want) << c.name;

    auto debug = find(query, true, [&] {
      std::vector<QueryOption> o = c.options;
      o.push_back(SetDebug(true));
      return o;
    }());
    ASSERT_TRUE(debug.ok() && debug->Command);
    EXPECT_TRUE(debug->Command->Query.starts_with("WITH _ambry_batches(")) << c.name << ": " << debug->Command->Query;
    if (c.arrays) {
      // The batches take the first placeholders and the last one closes the list. "SELECT
      // $3::text[])" with its closing bracket therefore appears when there are exactly three,
      // since an earlier batch is followed by UNION ALL.
      EXPECT_NE(debug->Command->Query.find("SELECT $" + std::to_string(c.arrays) + "::text[])"), std::string::npos)
          << c.name << ": " << debug->Command->Query;
    }
    // The reference side must really be unbatched, or the comparison would set the batched
    // statement against itself.
    EXPECT_EQ(statement(query, false, c.options).find("_ambry_batches"), std::string::npos) << c.name;
  }
}

// Ignoring case compares the scalar side lowered on both sides; array members
// cannot be lowered for ?|, so batching only runs where data is stored in
// lower case by assumption.
TEST_F(LargeInBatchingDifferentialTest, CaseInsensitive) {
  const json::Value query = json::Object{{"tag", in(texts(0, 300))}};
  for (bool assumeLower : {false, true}) {
    // With the flag off, a stored T5 matches t5 through lowering and the query runs unbatched.
    // With it on, T5 is taken as stored and missed, and batching runs.
    cfg::Feature.AssumeLowerCaseForCaseInsensitive = assumeLower;
    auto standard = find(query, false, {CaseSensitive(false)});
    auto batched = find(query, true, {CaseSensitive(false)});
    ASSERT_TRUE(standard.ok() && batched.ok());
    std::vector<std::string> want = rows(standard->Records), got = rows(batched->Records);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "assume lower case " << assumeLower;
    // The pattern has the space that jsonb text puts after a colon and a quote right before the T,
    // so it finds upper-case plain texts and passes over arrays.
    const bool upper = std::any_of(batched->Records.begin(), batched->Records.end(), [](const Record& r) {
      return r.RawDoc.find("\"tag\": \"T") != std::string::npos;
    });
    EXPECT_EQ(upper, !assumeLower) << "upper-case texts match unless lower case is assumed";
    EXPECT_EQ(statement(query, true, {CaseSensitive(false)}).starts_with("WITH _ambry_batches("), assumeLower);
  }
}

TEST_F(LargeInBatchingDifferentialTest, StandardPathWhenNotEligible) {
  const json::Value query = json::Object{{"tag", in(texts(0, 300))}};
  struct Case {
    const char* name;
    json::Value query;
    std::vector<QueryOption> options;
  };
  // texts(0, 100) fills exactly one batch, and batching needs more than that. The count case lacks
  // the order that "sort with count" has in the test of equal records.
  const Case cases[] = {
      {"no more values than a batch", json::Object{{"tag", in(texts(0, 100))}}, {}},
      {"a field without GIN index", json::Object{{"other", in(texts(0, 300))}}, {}},
      {"a count without sort", query, {Count(5)}},
      {"resuming after a record", query, {ResumeAfterUserKey("u1", "k5")}},
  };
  for (const Case& c : cases) {
    const std::string text = statement(c.query, true, c.options);
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_EQ(text.find("_ambry_batches"), std::string::npos) << c.name << ": " << text;
  }
  // Without containment matching, with its switch never turned on.
  auto r = FindRecords(lib::Context(), tenant_, "tenant", "events", std::nullopt, false,
                       {Query(query, true), SetLargeInBatchSize(100), SetDebug(true)});
  ASSERT_TRUE(r.ok() && r->Command);
  EXPECT_EQ(r->Command->Query.find("_ambry_batches"), std::string::npos);

  // Resuming: the batched statement would start again from the first record.
  auto all = find(query, false, {OrderBy({"_user", "_key"})});
  auto resumed = find(query, true, {ResumeAfterUserKey("u1", "k5"), OrderBy({"_user", "_key"})});
  ASSERT_TRUE(all.ok() && resumed.ok());
  // Resuming after u1 and k5 drops the matches of u0, so the resumed result must be smaller. A
  // restart from the first record would give equal sizes.
  EXPECT_LT(resumed->Records.size(), all->Records.size());
}

TEST_F(LargeInBatchingDifferentialTest, FallbacksWarnAndStillAnswer) {
  const json::Value query = json::Object{{"tag", in(texts(0, 300))}};
  LogCapture logs;
  // The batched statement names its sort columns __ambry_sort_0 and so on, so a projected field of
  // that name would clash with them.
  std::string text = statement(query, true, {Fields({"__ambry_sort_0"}, false)}, logs.context());
  EXPECT_EQ(text.find("_ambry_batches"), std::string::npos);
  auto warned = logs.withMessage(
      "large $in batching skipped: projection field uses reserved prefix, falling back to standard path");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(LogCapture::text(warned[0], "field"), "__ambry_sort_0");
  EXPECT_EQ(LogCapture::text(warned[0], "prefix"), "__ambry_sort_");

  // The index listing fails (an entry that cannot be decoded): the query
  // still runs, unbatched.
  ASSERT_TRUE(exec(tenant_, sqlx::NewCommand("t", "INSERT INTO indexes VALUES('bad', 'events', '{b}', "
                                                  "'{\"Fields\":1}')"))
                  .ok());
  LogCapture failing;
  auto r = find(query, true, {}, failing.context());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Records.empty());
  EXPECT_EQ(failing.count("large $in batching skipped: failed to list indexes for GIN check, falling back to "
                          "standard path"),
            1u);
}

}  // namespace
}  // namespace ambry
