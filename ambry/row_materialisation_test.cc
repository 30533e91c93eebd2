// Row materialisation over real result rows: columns of every kind the
// store selects, the result limits row by row, and the owner and key reader.
#include "ambry/row_materialisation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ambry/catalog/limiter.h"
#include "ambry/errors/ambry_error.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pg_settings_test.h"
#include "lib/sql/pg/pool.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace pg = lib::sql::pg;
using testing::LogCapture;

// Runs real SQL against PostgreSQL through a pool opened for each test. The tenant limiter is
// state shared by the whole program, so SetUp swaps in a plain one and TearDown puts the earlier
// one back; a test may therefore install its own limiter freely.
class RowMaterialisationTest : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    pool_ = pg::Pool::Open(std::make_shared<pg::SettingsConnector>(pg::SuiteSettings()));
    // Must be read before the next line replaces it, or TearDown would have nothing to restore.
    savedLimiter_ = tenantLimiterStrategy();
    setTenantLimiterStrategy(std::make_shared<sTenantLimiter>());
  }
  void TearDown() override {
    (void)pool_->Close();
    setTenantLimiterStrategy(savedLimiter_);
  }

  // parseRows over the rows of sql, streamed as the store reads them.
  lib::Result<std::vector<Record>> parse(const std::string& sql, ParseRowsParameters& p) {
    auto rows = pool_->Query(lib::Context(), sql, {}, pg::QueryOptions{.single_row = true});
    if (!rows) return rows.error();
    // p borrows the local rows only for this call. The pointer is cleared before returning because
    // tests reuse p for a second read and rows dies with this function.
    p.rows = &*rows;
    auto out = parseRows(p);
    p.rows = nullptr;
    return out;
  }

  // A record that cannot be marshalled becomes an "error: ..." string, so a comparison fails with
  // the reason in its output.
  static std::vector<std::string> json(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) {
      auto text = r.MarshalJSON();
      out.push_back(text.ok() ? *text : "error: " + text.error().Message());
    }
    return out;
  }

  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<limiterStrategy> savedLimiter_;
};

// With no projection fields parseRows copies the document text whole, and _user and _key are added
// because they are not among the excluded names.
TEST_F(RowMaterialisationTest, DefaultColumnsKeepTheDocumentText) {
  ParseRowsParameters p;
  auto records = parse(
      R"(SELECT '{"a": [1, 2], "s": "<x>"}'::jsonb AS _doc, 'u"1\'::varchar AS _user, 'k1'::text AS _key, )"
      R"(7::bigint AS _version)",
      p);
  ASSERT_TRUE(records.ok()) << records.error().Message();
  ASSERT_EQ(records->size(), 1u);
  const Record& r = (*records)[0];
  EXPECT_EQ(r.RawDoc, R"({"a": [1, 2], "s": "<x>"})") << "the text PostgreSQL sent, not re-encoded";
  EXPECT_EQ(r.Keys, (std::vector<std::string>{"_user", "_key"}));
  EXPECT_EQ(r.Values, (std::vector<std::string>{R"("u\"1\\")", R"("k1")"}));
  EXPECT_EQ(r.Version, 7);
  // Size is the raw document plus each member's name and value text: 5 for _user, 4 for _key.
  // Quotes around names, colons and commas are not counted.
  EXPECT_EQ(r.Size(), r.RawDoc.size() + 5 + r.Values[0].size() + 4 + r.Values[1].size());
  EXPECT_EQ(json(*records)[0], R"({"a": [1, 2], "s": "<x>","_user":"u\"1\\","_key":"k1"})");
}

TEST_F(RowMaterialisationTest, ColumnKindsNullsAndAliases) {
  ParseRowsParameters p;
  p.isStructuredData = true;
  p.abbreviatedIdentifiers = {{"___ABBREVIATED_COLUMN___0", "long.name"}};
  auto records = parse(
      "SELECT 'n<1>'::text AS name, NULL::text AS object_name, '2024-01-02 03:04:05.5'::timestamp AS t0, "
      "'2024-01-02 03:04:05'::timestamp AS t1, 5::int AS i, 1.50::numeric AS d, 'NaN'::float8 AS nan, true AS b, "
      "'{\"x\": 1}'::jsonb AS \"___ABBREVIATED_COLUMN___0\", ARRAY['p','q'] AS arr",
      p);
  ASSERT_TRUE(records.ok()) << records.error().Message();
  ASSERT_EQ(records->size(), 1u);
  const Record& r = (*records)[0];
  // parseRows swaps the alias for the field name before it picks the column's role, and members
  // follow column order.
  EXPECT_EQ(r.Keys, (std::vector<std::string>{"name", "t0", "t1", "i", "d", "nan", "b", "long.name", "arr"}))
      << "a NULL column adds nothing; an alias is read back as its field";
  // The time with .5 is padded to six fraction digits. Numbers are copied as text, so 1.50 keeps
  // its zero, but NaN is no JSON number and falls through to a quoted string. The array has no
  // kind of its own and is quoted as its text form.
  EXPECT_EQ(r.Values, (std::vector<std::string>{R"("n\u003c1\u003e")", R"("2024-01-02 03:04:05.500000")",
                                                R"("2024-01-02 03:04:05.000000")", "5", "1.50", R"("NaN")", "true",
                                                R"({"x": 1})", R"("{p,q}")"}));
  EXPECT_TRUE(r.RawDoc.empty());
}

// Listing _version in docColumns makes the column an ordinary member, so its value goes into the
// JSON and the record's own Version stays 0. _key is left out because an including projection
// carries only the names it lists.
TEST_F(RowMaterialisationTest, VersionProjectedAsMemberKeepsRecordVersion) {
  ParseRowsParameters p;
  p.projections = {{"_version", "a"}, true, false};
  p.docColumns = {"_version", "a"};
  auto records = parse(R"(SELECT '3'::jsonb AS _version, NULL::jsonb AS a, 'k'::text AS _key)", p);
  ASSERT_TRUE(records.ok()) << records.error().Message();
  EXPECT_EQ(json(*records), (std::vector<std::string>{R"({"_version":3})"}));
  EXPECT_EQ((*records)[0].Version, 0);
}

TEST_F(RowMaterialisationTest, ExclusionKeepsStoredMemberNames) {
  ParseRowsParameters p;
  // Exclusion works at two places: b is dropped while the document is rebuilt, and _user is
  // dropped as a column. _key is not listed, so it is still added.
  p.projections = {{"b", "_user"}, false, false};
  auto records = parse(R"(SELECT '{"a.b": 1, "b": 2, "c<": 3}'::jsonb AS _doc, 'u'::text AS _user, 'k' AS _key)", p);
  ASSERT_TRUE(records.ok()) << records.error().Message();
  // Stored order: jsonb keeps members by name length first.
  EXPECT_EQ(json(*records), (std::vector<std::string>{R"({"c<":3,"a.b":1,"_key":"k"})"}));

  // A document that is not an object cannot lose members: the read fails.
  EXPECT_FALSE(parse(R"(SELECT '[1]'::jsonb AS _doc)", p).ok());
}

// Rows of docBytes-byte documents; every record then weighs docBytes + 17
// (owner "u1" and keys "k1".."k9" as members).
std::string rowsOf(int docBytes, int rows) {
  // The 9 bytes are the text around the x's: seven for {"p": " and two for "}. jsonb prints a
  // space after the colon, so that space has to be counted.
  return "SELECT ('{\"p\": \"' || repeat('x', " + std::to_string(docBytes - 9) +
         ") || '\"}')::jsonb AS _doc, 'u1'::text AS _user, 'k' || g AS _key FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}
// Names _user and _key give 5 + 4, and the quoted values "u1" and "k1" give 4 + 4. From the tenth
// row on the key would be one byte longer and the sum would no longer hold.
constexpr int kMemberBytes = 17;

TEST_F(RowMaterialisationTest, Limits) {
  constexpr int kMB = 1 << 20;
  struct Case {
    const char* name;
    int docBytes;
    int rows;
    int64_t batchSizeBytes, maxRows, maxSizeMb;
    bool metadata;
    bool cancelUnread;
    size_t want;
    // LimitReached, then RecordsTruncated; compared only when metadata is true.
    QueryResultMetadata wantMeta;
    bool wantRestUncounted;
    const char* warning;
  };
  // With a row limit of 2 and five rows, the third row is refused and counted, and rows four and
  // five are counted unread, giving 3; a cancelling caller stops after the third, giving 1. Two
  // rows of 409,600 bytes make 819,200 and pass, while a third makes 1,228,800. Two rows of
  // 524,288 reach exactly 1,048,576 and the second is refused. An oversized first row is returned,
  // so it sets LimitReached without being counted itself. Stopping at the byte budget is no limit:
  // metadata stays reset and nothing is logged.
  const Case cases[] = {
      {"row limit with metadata counts the rest", 100, 5, 0, 2, 0, true, false, 2, {true, 3}, false,
       "Too many rows in result, max_rows_per_query=2, Consider applying a skip and/or limit."},
      {"row limit without metadata stops", 100, 5, 0, 2, 0, false, false, 2, {}, false,
       "Too many rows in result, max_rows_per_query=2, Consider applying a skip and/or limit."},
      {"row limit leaves the rest to a cancelling caller", 100, 5, 0, 2, 0, true, true, 2, {true, 1}, true,
       "Too many rows in result, max_rows_per_query=2, Consider applying a skip and/or limit."},
      {"rows of 409,600 bytes under 1 MB", 409600 - kMemberBytes, 3, 0, 0, 1, true, false, 2, {true, 1}, false,
       "Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."},
      {"a total equal to the size limit is cut", kMB / 2 - kMemberBytes, 3, 0, 0, 1, true, false, 1, {true, 2},
       false, "Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."},
      {"no limits", 100, 5, 0, 0, 0, true, false, 5, {}, false, nullptr},
      {"byte budget stops without metadata", 400000, 5, kMB, 0, 0, true, false, 2, {}, false, nullptr},
      {"a first row over the budget comes alone", 2 * kMB, 3, kMB, 0, 0, true, true, 1, {}, false, nullptr},
      {"a first row over the size limit comes alone", 2 * kMB, 3, 0, 0, 1, true, false, 1, {true, 2}, false,
       "Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."},
      {"a first row over the size limit without metadata stops", 2 * kMB, 3, 0, 0, 1, false, false, 1, {}, false,
       "Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."},
      {"a first row over the size limit leaves the rest to a cancelling caller", 2 * kMB, 3, 0, 0, 1, true, true, 1,
       {true, 0}, true, "Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    QueryResultMetadata meta{true, 99};  // reset by the read
    ParseRowsParameters p;
    // parseRows hands this context on to the limit checks, which is how their warnings reach the
    // capture.
    p.ctx = logs.context();
    p.batchSizeBytes = c.batchSizeBytes;
    p.maxRowsPerQuery = c.maxRows;
    p.maxSizePerResultMb = c.maxSizeMb;
    p.resultMetadata = c.metadata ? &meta : nullptr;
    p.cancelUnreadRows = c.cancelUnread;
    auto records = parse(rowsOf(c.docBytes, c.rows), p);
    ASSERT_TRUE(records.ok()) << c.name << ": " << records.error().Message();
    EXPECT_EQ(records->size(), c.want) << c.name;
    if (c.metadata) {
      EXPECT_EQ(meta.LimitReached, c.wantMeta.LimitReached) << c.name;
      EXPECT_EQ(meta.RecordsTruncated, c.wantMeta.RecordsTruncated) << c.name;
    }
    EXPECT_EQ(p.restUncounted, c.wantRestUncounted) << c.name;
    std::vector<lib::json::Value> warnings;
    for (auto& e : logs.entries()) {
      if (LogCapture::text(e, "level") == "WARN") warnings.push_back(e);
    }
    // One warning at most, however many rows are cut: after the first refusal, rows are skipped
    // before the limit check or no longer read.
    ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u) << c.name;
    if (c.warning) {
      EXPECT_EQ(LogCapture::text(warnings[0], "message"), c.warning) << c.name;
    }
  }
}

TEST_F(RowMaterialisationTest, BatchLimiterFailsTheQueryThatCrossesIt) {
  auto limiter = NewBatchConfigLimiter(lib::Context(), 1);
  ASSERT_TRUE(limiter.ok());
  ParseRowsParameters p;
  p.batchConfigLimiter = *limiter;
  auto first = parse(rowsOf(400000, 2), p);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->size(), 2u);
  // The limiter in p keeps its total between reads, while parseRows starts its own counts afresh.
  // The first read leaves 800,034 bytes; the first row here brings that to 1,200,051 and fails.
  auto second = parse(rowsOf(400000, 2), p);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(errors::ErrExceededMaxBatchSizeLimit));
  // Three records, not four: the size is added before the check, and the failure ends the read
  // before the next row.
  EXPECT_EQ((*limiter)->totalBatchSizeBytes(), 3 * (400000 + kMemberBytes));
}

// Records every size it is charged and refuses one tenant by name, so a test sees both the amounts
// and the failure path.
class RefusingLimiter : public sTenantLimiter {
 public:
  lib::Error CheckIfReadLimiterAllows(std::string_view tenant, const lib::Context&, int64_t size) override {
    seen += size;
    if (tenant == "greedy") return errors::New("ExceededReadIOLimit", "read I/O limit exceeded for tenant");
    return {};
  }
  int64_t seen = 0;
};

TEST_F(RowMaterialisationTest, ReadLimiterIsChargedPerRecord) {
  auto limiter = std::make_shared<RefusingLimiter>();
  setTenantLimiterStrategy(limiter);
  ParseRowsParameters p;
  p.tenant = "modest";
  auto records = parse(rowsOf(100, 3), p);
  ASSERT_TRUE(records.ok());
  // One charge per record, each of its full size with members: 3 * 117 = 351.
  EXPECT_EQ(limiter->seen, 3 * (100 + kMemberBytes));
  p.tenant = "greedy";
  records = parse(rowsOf(100, 3), p);
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().Message(), "read I/O limit exceeded for tenant");
  setTenantLimiterStrategy(nullptr);
}

TEST_F(RowMaterialisationTest, GetKeysImproved) {
  // The existing entries show that rows are appended and that the reversal covers the whole list,
  // not just the new part.
  std::vector<std::string> owners{"old"}, keys{"old"};
  auto rows = pool_->Query(lib::Context(), "SELECT * FROM (VALUES ('u1', 'k1'), ('u2', 'k2')) v");
  ASSERT_TRUE(rows.ok());
  ASSERT_FALSE(getKeysImproved(*rows, owners, keys));
  EXPECT_EQ(owners, (std::vector<std::string>{"u2", "u1", "old"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k1", "old"}));

  rows = pool_->Query(lib::Context(), "SELECT 'u', 'k' WHERE false");
  ASSERT_TRUE(rows.ok());
  // No row was added, so the size equals the one taken at the start. The failure also clears the
  // entries left by the first call.
  EXPECT_TRUE(getKeysImproved(*rows, owners, keys).Is(errors::ErrNoKeys));
  EXPECT_TRUE(owners.empty());
  EXPECT_TRUE(keys.empty());

  rows = pool_->Query(lib::Context(), "SELECT 'u', NULL::text");
  ASSERT_TRUE(rows.ok());
  // A NULL in either column fails before that row is appended to either list, so owners and keys
  // cannot differ in length.
  EXPECT_TRUE(getKeysImproved(*rows, owners, keys));
  EXPECT_TRUE(owners.empty());
}

}  // namespace
}  // namespace ambry
