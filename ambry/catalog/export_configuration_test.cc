/*
 * Runs the export calls on tenants made through the fixture, then checks snapshotCommitTime alone
 * on a table of JSON texts. The database tests plant or read the catalog document directly with
 * SQL, because the calls under test write the field list but never a snapshot. Comparing the whole
 * document as text shows that members a call should leave alone have stayed.
 */
#include "ambry/catalog/export_configuration.h"

#include <gtest/gtest.h>

#include "ambry/catalog/collections.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/errors/ambry_error.h"

namespace ambry {
namespace {

// Reduces an error to a comparable string: "" for none, the code of a service error, and otherwise
// the message, so that a mismatch shows what went wrong.
std::string codeOf(const lib::Error& err) {
  if (!err) return "";
  const auto* e = errors::AsAmbryError(err);
  return e ? e->Code().String() : err.Message();
}

class ExportConfigurationTest : public testing::TenantFixture {
 protected:
  // The collection's catalog document as text. Unless exactly one row matches, the result is a
  // marker such as "<0 rows>", which makes a comparison fail with a readable value.
  std::string doc(const std::string& t, std::string_view c) {
    auto rows = tenantRows(t, "SELECT _doc::text FROM collections WHERE name = '" + std::string(c) + "'");
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }
  // Replaces the whole document. The text goes between single quotes in the SQL, so json must not
  // contain one.
  void setDoc(const std::string& t, std::string_view c, std::string_view json) {
    tenantRows(t, "UPDATE collections SET _doc = '" + std::string(json) + "' WHERE name = '" + std::string(c) + "'");
  }
};

TEST_F(ExportConfigurationTest, ConfiguringTwiceKeepsTheSnapshots) {
  const std::string t = createdTenant("exp");
  ASSERT_TRUE(CreateCollection(ctx(), t, "c").ok());

  auto none = GetExportConfiguration(ctx(), t, "c");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // A collection that was never configured reads as no fields and no time, not as an error.
  EXPECT_TRUE(none->empty());
  auto no_time = GetLatestSnapshotTime(ctx(), t, "c");
  ASSERT_TRUE(no_time.ok());
  EXPECT_EQ(*no_time, "");

  ASSERT_FALSE(ConfigureExport(ctx(), t, "c", {"b", "a"}));
  // The field order "b", "a" is kept as given, since arrays are not sorted. The first
  // configuration also creates an empty snapshots array.
  EXPECT_EQ(doc(t, "c"), R"({"export_s3": {"snapshots": [], "configuration": {"fields": ["b", "a"]}}})");
  EXPECT_EQ(*GetLatestSnapshotTime(ctx(), t, "c"), "");

  // The export process appends snapshots; the time comes from the last one,
  // its member matched without regard to case.
  tenantRows(t, R"(UPDATE collections SET _doc = jsonb_set(_doc, '{export_s3,snapshots}', '[{"Commit_Timestamp": "t1", "Fields": ["b"]}, {"commit_timestamp": "t2"}]') WHERE name = 'c')");
  ASSERT_FALSE(ConfigureExport(ctx(), t, "c", {"x"}));
  EXPECT_EQ(*GetExportConfiguration(ctx(), t, "c"), std::vector<std::string>{"x"});
  EXPECT_EQ(*GetLatestSnapshotTime(ctx(), t, "c"), "t2");
  // An empty list is stored as a real value: it replaces "x" rather than leaving it in place, and
  // the snapshots stay.
  ASSERT_FALSE(ConfigureExport(ctx(), t, "c", {}));
  EXPECT_TRUE(GetExportConfiguration(ctx(), t, "c")->empty());
  EXPECT_EQ(*GetLatestSnapshotTime(ctx(), t, "c"), "t2");
}

// An export member without a configuration gains one; nothing else moves.
TEST_F(ExportConfigurationTest, MissingConfigurationIsAdded) {
  const std::string t = createdTenant("exp");
  ASSERT_TRUE(CreateCollection(ctx(), t, "c").ok());
  setDoc(t, "c", R"({"export_s3": {"snapshots": [{"Commit_Timestamp": "s1"}], "other": 1}, "top": true})");
  ASSERT_FALSE(ConfigureExport(ctx(), t, "c", {"f"}));
  // jsonb prints object members by key length, then by bytes, whatever order they were written in:
  // "top" (3) before "export_s3" (9), and "other" (5), "snapshots" (9), "configuration" (13).
  EXPECT_EQ(doc(t, "c"),
            R"({"top": true, "export_s3": {"other": 1, "snapshots": [{"Commit_Timestamp": "s1"}], "configuration": {"fields": ["f"]}}})");
  EXPECT_EQ(*GetExportConfiguration(ctx(), t, "c"), std::vector<std::string>{"f"});
  EXPECT_EQ(*GetLatestSnapshotTime(ctx(), t, "c"), "s1");

  // Other members of an existing configuration stay too.
  setDoc(t, "c", R"({"export_s3": {"snapshots": [], "configuration": {"fields": ["a"], "format": "json"}}})");
  ASSERT_FALSE(ConfigureExport(ctx(), t, "c", {"b"}));
  EXPECT_EQ(doc(t, "c"), R"({"export_s3": {"snapshots": [], "configuration": {"fields": ["b"], "format": "json"}}})");
}

// A missing catalog row fails the write but reads as empty, whereas a missing tenant fails all
// three calls.
TEST_F(ExportConfigurationTest, MissingRowsAndTenants) {
  const std::string t = createdTenant("exp");
  EXPECT_EQ(codeOf(ConfigureExport(ctx(), t, "norow", {"f"})), "NoSuchCollection");
  auto fields = GetExportConfiguration(ctx(), t, "norow");
  ASSERT_TRUE(fields.ok());
  EXPECT_TRUE(fields->empty());
  EXPECT_EQ(*GetLatestSnapshotTime(ctx(), t, "norow"), "");

  const std::string gone = newTenantName("gone");
  EXPECT_EQ(codeOf(ConfigureExport(ctx(), gone, "c", {"f"})), "NoSuchCollection");
  EXPECT_EQ(codeOf(GetExportConfiguration(ctx(), gone, "c").error()), "NoSuchCollection");
  EXPECT_EQ(codeOf(GetLatestSnapshotTime(ctx(), gone, "c").error()), "NoSuchCollection");

  // A snapshot that does not parse as a description ends the reading.
  ASSERT_TRUE(CreateCollection(ctx(), t, "bad").ok());
  // The first snapshot is fine and the second has a number as its time. The call must fail instead
  // of falling back to "s1".
  setDoc(t, "bad", R"({"export_s3": {"snapshots": [{"Commit_Timestamp": "s1"}, {"Commit_Timestamp": 5}]}})");
  EXPECT_FALSE(GetLatestSnapshotTime(ctx(), t, "bad").ok());
}

TEST(SnapshotCommitTimeTest, Members) {
  struct Case {
    std::string json;
    std::string want;  // "!" for a failure
  } cases[] = {
      {R"({"Commit_Timestamp": "a"})", "a"},
      {R"({"COMMIT_TIMESTAMP": "b", "Fields": []})", "b"},
      {R"({"commit_timestamp": "c", "Commit_Timestamp": "exact"})", "exact"},
      {R"({"Fields": ["x"]})", ""},
      {R"({"Commit_Timestamp": null})", ""},
      {"null", ""},
      {R"({"Commit_Timestamp": 1})", "!"},
      {R"("text")", "!"},
  };
  // Failures are mapped to "!", so one string comparison covers both outcomes. The "exact" case
  // lists the lower-case member first, to show that an exact match wins over an earlier inexact
  // one.
  for (const Case& c : cases) {
    auto v = lib::json::Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    auto got = snapshotCommitTime(*v);
    EXPECT_EQ(got.ok() ? *got : "!", c.want) << c.json;
  }
}

}  // namespace
}  // namespace ambry
