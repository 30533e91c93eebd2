// Deleting collections by prefix on real tenants: the request checks, the
// exact-prefix listing and the one transaction that removes tables and rows.
#include "ambry/catalog/prefix_deletion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "ambry/catalog/collections.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/indexes.h"
#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using testing::LogCapture;

// Parentheses are required: braces would build a two-character string from 30 and 'a'. The lengths
// are the exact instance length and the shortest app length, so the accepted cases sit on the
// limits.
const std::string k30(30, 'a');
const std::string k25(25, 'b');
const std::string kInstance = "s_" + k30 + "__";
const std::string kApp = kInstance + "s_" + k25 + "__";
// The form without an instance segment, ending in one underscore instead of two.
const std::string kVyxApp = "s_" + k25 + "_";

// Keeps a copy of the process-wide single-tenant configuration for each test, because the
// validation cases overwrite it and later tests would otherwise inherit the change.
class PrefixDeletionTest : public testing::TenantFixture {
 protected:
  void SetUp() override {
    TenantFixture::SetUp();
    savedSingle_ = cfg::SingleTenantConf;
  }
  void TearDown() override {
    cfg::SingleTenantConf = savedSingle_;
    TenantFixture::TearDown();
  }
  cfg::SingleTenantServiceConfigType savedSingle_;
};

// Runs a table of requests through the validation alone. The messages are written out in full, so
// a change of wording fails here as well.
TEST_F(PrefixDeletionTest, Validation) {
  const char* force = "force_delete_data_forever must be true to confirm permanent data deletion";
  const char* scopeMissing = "scope is required for delete-data";
  const char* scopeWrong = "scope must be 'instance' or 'app'";
  const char* prefixMissing = "prefix is required for delete-data";
  const char* instanceVyx = "scope 'instance' is not supported in single-tenant (Vyx) mode";
  const char* instanceShape = "prefix must match pattern s_<30 alphanumeric chars>__ when scope is 'instance'";
  const char* appVyxShape =
      "prefix must match pattern s_<25-30 alphanumeric chars>_ when scope is 'app' in single-tenant (Vyx) mode";
  const char* appShape =
      "prefix must match pattern s_<30 alphanumeric chars>__s_<25-30 alphanumeric chars>__ when scope is 'app'";
  struct Case {
    const char* name;
    bool singleTenant, zurnK;
    std::string prefix, scope;
    bool force;
    const char* want;  // nullptr: accepted
  };
  // The lengths probe both sides of each limit: 29 and 30 for an instance, 25, 30 and 31 for an
  // app, 24 and 25 for an app in Vyx mode. Trailing text after a valid prefix shows that the whole
  // string has to match, not just its start.
  const Case cases[] = {
      {"confirmation first, whatever else is missing", false, false, "", "", false, force},
      {"scope missing", false, false, kInstance, "", true, scopeMissing},
      {"scope is case-sensitive", false, false, kInstance, "Instance", true, scopeWrong},
      {"scope APP", false, false, kApp, "APP", true, scopeWrong},
      {"prefix missing", false, false, "", "instance", true, prefixMissing},
      {"instance", false, false, kInstance, "instance", true, nullptr},
      {"instance with 29 characters", false, false, "s_" + std::string(29, 'a') + "__", "instance", true,
       instanceShape},
      {"instance with trailing text", false, false, kInstance + "x", "instance", true, instanceShape},
      {"instance in Vyx mode", true, false, kInstance, "instance", true, instanceVyx},
      {"instance in single-tenant mode on the container platform", true, true, kInstance, "instance", true,
       nullptr},
      {"app", false, false, kApp, "app", true, nullptr},
      {"app with 30 characters", false, false, kInstance + "s_" + std::string(30, 'c') + "__", "app", true, nullptr},
      {"app with 31 characters", false, false, kInstance + "s_" + std::string(31, 'c') + "__", "app", true,
       appShape},
      {"app without its instance", false, false, kVyxApp, "app", true, appShape},
      {"app in Vyx mode", true, false, kVyxApp, "app", true, nullptr},
      {"app in Vyx mode with 24 characters", true, false, "s_" + std::string(24, 'b') + "_", "app", true,
       appVyxShape},
      {"app in Vyx mode with its instance", true, false, kApp, "app", true, appVyxShape},
      {"characters outside the class", false, false, "s_" + std::string(29, 'a') + "!__", "instance", true,
       instanceShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set for every case, so none depends on the one before. Only single-tenant
    // with ZurnK off counts as Vyx mode; with both on, the multi-tenant shapes apply.
    useStrategy(c.singleTenant);
    cfg::SingleTenantConf.ZurnK = c.zurnK;
    const lib::Error err = ValidateDeleteDataPrefix(c.prefix, c.scope, c.force);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Message();
      continue;
    }
    const auto* e = errors::AsAmbryError(err);
    // Stops the test on a foreign error type, since the next line reads through the pointer.
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->Code().String(), "InvalidFields");
    EXPECT_EQ(err.Message(), c.want);
  }
}

// Goes through a failed deletion, a successful one and a repeat on the same tenant, so each stage
// starts from the state the last one left.
TEST_F(PrefixDeletionTest, DeletesTheMatchingCollectionsInOneTransaction) {
  const std::string t = createdTenant("prefix");
  // Differs from the prefix only where the prefix has "_".
  std::string lookalike = kInstance;
  // The name now ends in _x where the prefix has __. An unescaped underscore in the LIKE pattern
  // would match that x, and this collection would be deleted with the others.
  lookalike[lookalike.size() - 1] = 'x';
  const std::vector<std::string> matching = {kInstance + "a", kInstance + "b", kInstance + "c"};
  for (const std::string& c : matching) {
    ASSERT_TRUE(CreateCollection(ctx(), t, c).ok()) << c;
    // One index for each matching collection, which gives the three index rows counted below.
    IndexDefinition byName{"byName", c, "tenant", {}, {{"name", "ASC"}}};
    lib::Error err = CreateIndex(ctx(), t, c, byName);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  ASSERT_TRUE(CreateCollection(ctx(), t, lookalike + "d").ok());
  ASSERT_TRUE(CreateCollection(ctx(), t, "other").ok());
  const auto tables = [&] {
    return tenantRows(t, "SELECT count(*) FROM pg_tables WHERE schemaname = 'tenant'")[0];
  };
  // Three matching collections, the lookalike and "other".
  ASSERT_EQ(tables(), "5");
  const auto indexRowsOfMatching = [&] {
    return tenantRows(t, "SELECT count(*) FROM indexes WHERE collection_name IN ('" + matching[0] + "', '" +
                             matching[1] + "', '" + matching[2] + "')")[0];
  };
  ASSERT_EQ(indexRowsOfMatching(), "3");

  // A listed collection without its table fails the commit: nothing goes.
  const std::string broken = kInstance + "z";
  // The name starts with the prefix, so the listing returns four collections. Creating it brings
  // the tables to six and the manual drop back to five, while its catalog row stays and leads the
  // deletion to a table that is gone.
  ASSERT_TRUE(CreateCollection(ctx(), t, broken).ok());
  ASSERT_TRUE(DB(t, Write)
                  ->Exec(ctx(), lib::sql::sqlx::NewCommand("test", "DROP TABLE tenant.\"" +
                                                                       HashedCollectionName(broken) + "\""))
                  .ok());
  LogCapture failed;
  lib::Result<int64_t> count = DeleteCollectionsByPrefix(failed.context(ctx()), t, kInstance, "instance", true);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(failed.count("Failed to delete collections by prefix"), 1u);
  // Still five: the drops of the three intact tables were undone together with the failed one.
  EXPECT_EQ(tables(), "5");
  // Removes the leftover row, or the next call would list the broken collection again and fail in
  // the same way.
  ASSERT_TRUE(DB(t, Write)
                  ->Exec(ctx(), lib::sql::sqlx::NewCommand("test", "DELETE FROM collections WHERE name = $1", broken))
                  .ok());

  LogCapture log;
  count = DeleteCollectionsByPrefix(log.context(ctx()), t, kInstance, "instance", true);
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 3);
  // Five less the three deleted; the lookalike and "other" keep their tables.
  EXPECT_EQ(tables(), "2");
  EXPECT_EQ(tenantRows(t, "SELECT name FROM collections ORDER BY name"),
            (std::vector<std::string>{"other", lookalike + "d"}));
  // No command names the index rows, so this shows that they go with their collection's row.
  EXPECT_EQ(indexRowsOfMatching(), "0");
  // Counts the logged database operations that carry the name of the command set. Exactly one
  // means that the tables and rows of all three collections went in a single commit, not one for
  // each collection.
  size_t commits = 0;
  for (const auto& e : log.withMessage("Database operation")) {
    commits += LogCapture::text(e, "operation") == "deleteCollectionsByPrefix";
  }
  EXPECT_EQ(commits, 1u);
  ASSERT_EQ(log.count("Deleted collections by prefix"), 1u);
  EXPECT_EQ(LogCapture::raw(log.withMessage("Deleted collections by prefix")[0], "count"), "3");

  // Nothing left to match.
  LogCapture none;
  // Repeating the request is no error: the tenant exists, so an empty match gives 0 and not
  // "NotFound".
  count = DeleteCollectionsByPrefix(none.context(ctx()), t, kInstance, "instance", true);
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(none.count("No collections found with prefix"), 1u);
}

// Covers the two refusals that come before the listing, and their order.
TEST_F(PrefixDeletionTest, RefusalsBeforeTheDatabase) {
  EXPECT_TRUE(DeleteCollectionsByPrefix(ctx(), newTenantName("absent"), kInstance, "instance", true)
                  .error()
                  .Is(errors::ErrNotFound));
  // This tenant was not created either, yet the answer is "InvalidFields": an instance prefix does
  // not fit scope "app", and the request is validated before the tenant is looked up.
  const lib::Result<int64_t> refused = DeleteCollectionsByPrefix(ctx(), newTenantName("x"), kInstance, "app", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::AsAmbryError(refused.error())->Code().String(), "InvalidFields");
}

}  // namespace
}  // namespace ambry
