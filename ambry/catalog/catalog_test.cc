// The catalog operations against the test server: every tenant is a real
// database of its own, reached through a strategy that opens the tenant's
// pools on that database.
#include "ambry/catalog/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/db/diagnostics.h"
#include "ambry/db/pools.h"
#include "testing/log_capture.h"
#include "ambry/db/strategy_fixture_test.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;
using testing::LogCapture;

// The tenant name doubles as the database name, so a test makes a tenant reachable simply by
// creating a database called after it. The operation type is ignored, which sends reads and writes
// to the same database.
class TenantDatabaseStrategy : public testing::TestStrategy {
 public:
  TenantDatabaseStrategy(std::string conninfo, bool singleTenant)
      : TestStrategy(std::move(conninfo)), singleTenant_(singleTenant) {}
  bool IsSingleTenant() override { return singleTenant_; }
  TenantDB OpenTenantDB(OperationType, std::string_view tenant) override {
    return TenantDB(std::string(tenant), OpenDB(sqlx::Database{std::string(tenant), nullptr, "", ""}));
  }

 private:
  // Fixed for the life of the object: a test changes mode by installing a new strategy through
  // useStrategy.
  const bool singleTenant_;
};

// Names unique to this process, as pool caches and databases outlive a test.
std::string tenantName(std::string_view what) {
  // The process id keeps two test runs against one server from colliding on database and role
  // names.
  return "cat" + std::to_string(getpid()) + "-" + testing::uniqueTenant(what);
}

// Quoting is required because tenant names contain '-' and role names also contain '.', neither of
// which PostgreSQL accepts in a bare identifier. The name must not hold a double quote, as none is
// escaped here.
std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

class CatalogTest : public testing::PostgresTest {
 protected:
  // A static member hides the base version instead of overriding it, so the base set-up has to be
  // called by hand. The migrations are initialised here, once per suite and before any test
  // provisions a tenant.
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    ASSERT_TRUE(InitializeDBMigrations(lib::Context()).ok());
  }

  void SetUp() override {
    PostgresTest::SetUp();
    // Both configurations are process-wide and tests change them, so they are copied before the
    // first change and put back in TearDown.
    savedDb_ = cfg::Db;
    savedFeature_ = cfg::Feature;
    useStrategy(true);
    cfg::Db.ServiceUser = "";
    cfg::Db.ConnectRetries = 1;
    ASSERT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
  }
  // The order matters: the tenant's pool is closed before its database is dropped, and the
  // database goes before the role, because PostgreSQL refuses to drop a role that still owns a
  // schema. FORCE ends sessions that are still connected, and IF EXISTS covers tests that made a
  // database without a role or failed half-way.
  void TearDown() override {
    for (const std::string& t : tenants_) {
      closeTenantDBPool(lib::Context(), t);
      (void)testing::ExecAdmin("DROP DATABASE IF EXISTS " + quotedName(t) + " WITH (FORCE)");
      (void)testing::ExecAdmin("DROP ROLE IF EXISTS " + quotedName(t + ".vyx"));
    }
    (void)adminDB()->SQLDB()->Close();
    // TenantExistence installs a check; clearing it here works even when a failed assertion ends
    // that test early.
    SetTenantMigrationCheck(nullptr);
    cfg::Db = savedDb_;
    cfg::Feature = savedFeature_;
  }

  // Replaces the process-wide strategy, so a test can call it midway and look at the same database
  // in the other mode.
  void useStrategy(bool singleTenant) {
    setConnectionStrategyInstance(std::make_shared<TenantDatabaseStrategy>(ConnInfo(), singleTenant));
  }

  // A database without layout, and the tenant role that owns its schema.
  std::string newTenantDatabase(std::string_view what) {
    // The name is recorded before anything is created, so TearDown also cleans up after a partial
    // failure.
    std::string t = tenantName(what);
    tenants_.push_back(t);
    EXPECT_EQ(testing::ExecAdmin("CREATE ROLE " + quotedName(t + ".vyx")), "");
    EXPECT_EQ(testing::ExecAdmin("CREATE DATABASE " + quotedName(t)), "");
    return t;
  }
  // Relies on the single-tenant strategy that SetUp installs: there the first isTenantCreated call
  // lays out the bare database. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value.
  std::string newProvisionedTenant(std::string_view what) {
    std::string t = newTenantDatabase(what);
    auto created = isTenantCreated(lib::Context(), t);
    EXPECT_TRUE(created.ok() && *created) << t;
    return t;
  }

  static lib::Error exec(std::string_view tenant, const sqlx::Command& cmd) {
    return DB(tenant, Write)->Exec(lib::Context(), cmd);
  }
  static lib::Error commit(std::string_view tenant, const sqlx::CommandSet& set) {
    return DB(tenant, Write)->Commit(lib::Context(), set);
  }
  // The single text column of each row.
  static std::vector<std::string> column(std::string_view tenant, const sqlx::Command& cmd) {
    // The callback hands back the number of rows read together with an error. SQL NULL becomes the
    // text "NULL", so it stays visible in comparisons, and rows.Err() is read after the loop
    // because Next() ending does not tell a finished result from a broken one.
    std::vector<std::string> out;
    lib::Error err = DB(tenant, Write)->Select(lib::Context(), cmd, [&](pg::Rows& rows) {
      int64_t n = 0;
      while (rows.Next()) {
        std::optional<std::string> v;
        if (lib::Error e = sqlx::ScanRow(rows, v)) return std::pair{n, e};
        out.push_back(v.value_or("NULL"));
        ++n;
      }
      return std::pair{n, rows.Err()};
    });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }
  // Sorted by name.
  static std::vector<std::string> physicalIndexes(std::string_view tenant, std::string_view collection) {
    std::vector<std::string> names =
        column(tenant, sqlx::NewCommand("t",
                                        "SELECT indexname FROM pg_indexes WHERE schemaname = 'tenant' AND "
                                        "tablename = $1 ORDER BY indexname",
                                        HashedCollectionName(collection)));
    // Sorted again in byte order, so the result compares equal to sorted() whatever order the
    // server used.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // A collection as the catalog makes it, with one logical index on "name".
  static void createCollection(std::string_view tenant, std::string_view collection, bool clone) {
    // Table, collection row, indexes and index row are gathered in one set and committed together
    // at the end. The ASSERTs return from this helper only; the calling test carries on after a
    // failure.
    const std::string table = HashedCollectionName(collection);
    sqlx::CommandSet set = sqlx::NewCommandSet("createCollection", 6);
    set.AddCommand(NewCreateTable("tenant", table));
    set.AddCommand(clone ? NewInsertClonedCollectionResourceEntry(collection, table)
                         : sqlx::NewCommand("insertCollectionResource",
                                            "INSERT INTO collections VALUES($1, $2) ON CONFLICT DO NOTHING", collection,
                                            table));
    ASSERT_TRUE(createCollectionInternal(collection, set).ok());
    IndexDefinition d{"byName", std::string(collection), "tenant", {}, {{"name", "ASC"}}};
    const std::string h = HashedIndexName(collection, d.Name);
    // One logical index is backed by three physical ones sharing the hash h: a plain btree, a
    // btree on the field's text form (":s") and a GIN index (":gin").
    const std::pair<std::string, std::pair<IndexType, RHSKind>> forms[] = {
        {h, {BtreeIndex, RHSNone}}, {h + ":s", {BtreeIndex, RHSString}}, {h + ":gin", {GinIndex, RHSNone}}};
    for (const auto& [name, form] : forms) {
      auto cmd = NewCreateIndex("tenant", table, name, d.Fields, form.first, form.second);
      ASSERT_TRUE(cmd.ok());
      set.AddCommand(std::move(*cmd));
      // The names are collected in the order of forms, and the listing tests expect exactly that
      // order back: h, h:s, h:gin.
      d.PhysicalIndexes.push_back(name);
    }
    // Has to follow the loop: d is marshalled here, and before this point its list of physical
    // indexes is incomplete.
    set.AddCommand(NewInsertIndexResourceEntry(d.Name, collection, d.PhysicalIndexes, MarshalIndexDefinition(d)));
    lib::Error err = commit(tenant, set);
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // Falls back to the message for an error without an Ambry code, so a failed comparison prints
  // what actually went wrong.
  static std::string codeOf(const lib::Error& err) {
    const auto* e = errors::AsAmbryError(err);
    return e ? e->Code().String() : err.Message();
  }

  // Databases that TearDown drops. A test that creates one without newTenantDatabase must add the
  // name itself.
  std::vector<std::string> tenants_;
  cfg::DbConfig savedDb_;
  cfg::FeatureConfig savedFeature_;
};

TEST_F(CatalogTest, TenantExistence) {
  LogCapture logs;
  // No database is ever created under this name, so it is not added to tenants_.
  const std::string missing = tenantName("missing");
  auto created = isTenantCreated(logs.context(), missing);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_FALSE(*created);
  EXPECT_EQ(logs.count("The tenant database does not exist"), 1u);
  EXPECT_FALSE(isTenantCreatedQuick(missing));
  EXPECT_TRUE(returnCollectionErrorIfNoTenant(lib::Context(), missing).Is(errors::ErrNoSuchCollection));

  // Multi-tenant: a database without layout is not a tenant, and is left alone.
  useStrategy(false);
  const std::string bare = newTenantDatabase("bare");
  created = isTenantCreated(lib::Context(), bare);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_FALSE(*created);
  EXPECT_FALSE(isTenantCreatedQuick(bare));

  // Single-tenant: the first check provisions it in place.
  useStrategy(true);
  // The same database was reported as no tenant a moment ago, so a remembered negative answer
  // would fail here.
  created = isTenantCreated(lib::Context(), bare);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(*created);
  EXPECT_TRUE(isTenantCreatedQuick(bare));
  EXPECT_EQ(column(bare, sqlx::NewCommand("t",
                                          "SELECT schema_owner::text FROM information_schema.schemata "
                                          "WHERE schema_name = 'tenant'")),
            (std::vector<std::string>{bare + ".vyx"}));
  // goose records each applied migration in this table, so the maximum is the version of the
  // layout. Adding a migration means raising the expected 7.
  EXPECT_EQ(column(bare, sqlx::NewCommand("t", "SELECT max(version_id)::text FROM goose_db_version")),
            (std::vector<std::string>{"7"}));
  EXPECT_TRUE(returnCollectionErrorIfNoTenant(lib::Context(), bare).ok());

  // Multi-cluster mode answers from memory for a tenant that has not moved.
  cfg::Feature.MultiClusters = true;
  // The check reports that no tenant has moved. The name still has no database, so the answer true
  // can't come from looking for one.
  SetTenantMigrationCheck([](std::string_view) { return false; });
  created = isTenantCreated(lib::Context(), missing);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
}

TEST_F(CatalogTest, CollectionLayoutAndIndexListing) {
  const std::string t = newProvisionedTenant("layout");
  createCollection(t, "users", false);
  const std::string h = HashedIndexName("users", "byName");
  // Five indexes: three for "byName", one further index and the primary key. The last two are
  // written as literals, so a change in the hashing shows up here instead of altering both sides
  // of the comparison alike.
  EXPECT_EQ(physicalIndexes(t, "users"), sorted({h, h + ":gin", h + ":s", "c010b2828a0668f91a1000bc96fa8201",
                                                 "c036b0c9a683d94f708167ac5cdeca6b_pkey"}));
  EXPECT_EQ(column(t, sqlx::NewCommand("t", "SELECT indexdef FROM pg_indexes WHERE indexname = $1", h + ":s")),
            (std::vector<std::string>{"CREATE INDEX \"" + h +
                                      ":s\" ON tenant.c036b0c9a683d94f708167ac5cdeca6b "
                                      "USING btree (((_doc ->> 'name'::text)))"}));

  // Column defaults of the collection table.
  ASSERT_TRUE(exec(t, sqlx::NewCommand("t",
                                       "INSERT INTO tenant.c036b0c9a683d94f708167ac5cdeca6b (_key, _doc) "
                                       "VALUES ('k', '{\"name\":\"n\"}')"))
                  .ok());
  // The insert gave only _key and _doc, so these three values are the defaults. Joining with ||
  // yields NULL if one part is NULL, so a lost default would show as "NULL".
  EXPECT_EQ(column(t, sqlx::NewCommand("t",
                                       "SELECT _id || ' ' || _user || ' ' || _version FROM "
                                       "tenant.c036b0c9a683d94f708167ac5cdeca6b")),
            (std::vector<std::string>{"1 nobody 0"}));

  auto defs = ListIndexes(lib::Context(), t, "users");
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0], (IndexDefinition{"byName", "users", "tenant", {h, h + ":s", h + ":gin"}, {{"name", "ASC"}}}));
  defs = ListIndexesWithOpType(lib::Context(), t, "users", Write);
  ASSERT_TRUE(defs.ok());
  EXPECT_EQ(defs->size(), 1u);

  // Only a catalog row, with no indexes: an existing collection without indexes lists as empty,
  // while an unknown one is an error.
  ASSERT_TRUE(exec(t, sqlx::NewCommand("t", "INSERT INTO collections VALUES('plain', 'x')")).ok());
  defs = ListIndexes(lib::Context(), t, "plain");
  ASSERT_TRUE(defs.ok());
  EXPECT_TRUE(defs->empty());
  EXPECT_TRUE(ListIndexes(lib::Context(), t, "nothing").error().Is(errors::ErrNoSuchCollection));
  LogCapture logs;
  // A missing tenant gives the same error as a missing collection; the log entry is what tells
  // them apart.
  EXPECT_TRUE(ListIndexes(logs.context(), tenantName("gone"), "users").error().Is(errors::ErrNoSuchCollection));
  EXPECT_EQ(logs.count("The tenant does not exist"), 1u);

  // Undecodable metadata is the listing's failure.
  ASSERT_TRUE(
      exec(t, sqlx::NewCommand("t", "INSERT INTO indexes VALUES('bad', 'plain', '{b}', '{\"Fields\":1}')")).ok());
  EXPECT_FALSE(ListIndexes(lib::Context(), t, "plain").ok());

  ASSERT_TRUE(exec(t, NewUpdateLastModifiedTimeWithCurrentTime("users", HashedCollectionName("users"))).ok());
  EXPECT_EQ(column(t, sqlx::NewCommand("t",
                                       "SELECT (last_modified_time IS NOT NULL)::text FROM collections "
                                       "WHERE name = 'users'")),
            (std::vector<std::string>{"true"}));
}

TEST_F(CatalogTest, DeleteCollection) {
  const std::string t = newProvisionedTenant("delete");
  createCollection(t, "users", false);
  // The tenant holds just this one collection, so counting whole catalog tables below is enough to
  // show that its rows are gone.
  ASSERT_TRUE(DeleteCollection(lib::Context(), t, "users").ok());
  EXPECT_TRUE(physicalIndexes(t, "users").empty());
  EXPECT_EQ(column(t, sqlx::NewCommand("t", "SELECT count(*)::text FROM collections")),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(column(t, sqlx::NewCommand("t", "SELECT count(*)::text FROM indexes")), (std::vector<std::string>{"0"}));
  // Deleting is not idempotent: the second call reports the missing collection.
  EXPECT_EQ(codeOf(DeleteCollection(lib::Context(), t, "users")), "NoSuchCollection");
  EXPECT_EQ(codeOf(DeleteCollection(lib::Context(), tenantName("gone"), "users")), "NoSuchCollection");
}

TEST_F(CatalogTest, ReplaceCollectionPutsTheCloneInPlace) {
  const std::string t = newProvisionedTenant("replace");
  createCollection(t, "orders", false);
  createCollection(t, "job-1", true);
  // The replaced collection gets settings and the clone gets a row, so the checks below can tell
  // which side each surviving part came from.
  ASSERT_TRUE(
      exec(t, sqlx::NewCommand("t", "UPDATE collections SET _doc = '{\"export_s3\":{}}' WHERE name = 'orders'")).ok());
  ASSERT_TRUE(exec(t, sqlx::NewCommand("t", "INSERT INTO tenant.\"" + HashedCollectionName("job-1") + "\"" +
                                                " (_key, _doc) VALUES ('from-clone', '{}')"))
                  .ok());

  // Onto a collection that does not exist: fails, the clone stays.
  EXPECT_EQ(codeOf(ReplaceCollection(lib::Context(), t, "job-1", "missing")), "NoSuchCollection");
  EXPECT_EQ(codeOf(ReplaceCollection(lib::Context(), t, "job-1", "bad name")), "InvalidName");
  EXPECT_EQ(codeOf(ReplaceCollection(lib::Context(), t, "none", "orders")), "NoSuchCollection");
  // The three refused calls must leave the clone with all its indexes: three for "byName", the
  // "_id" index and the primary key.
  EXPECT_EQ(physicalIndexes(t, "job-1").size(), 5u);

  lib::Error err = ReplaceCollection(lib::Context(), t, "job-1", "orders");
  ASSERT_TRUE(err.ok()) << err.Message();
  // The single row shows that the clone's entry is gone, while "orders" keeps its own _doc and has
  // no cloned_at.
  EXPECT_EQ(column(t, sqlx::NewCommand("t",
                                       "SELECT name || ' ' || object_name || ' ' || (cloned_at IS NULL) || ' ' "
                                       "|| _doc::text FROM collections")),
            (std::vector<std::string>{"orders " + HashedCollectionName("orders") + " true {\"export_s3\": {}}"}));
  EXPECT_EQ(column(t, sqlx::NewCommand("t", "SELECT _key FROM tenant.\"" + HashedCollectionName("orders") + "\"")),
            (std::vector<std::string>{"from-clone"}));
  const std::string h = HashedIndexName("orders", "byName");
  // The indexes of "byName" now carry names hashed from "orders", but the "_id" index and the
  // primary key keep those derived from "job-1".
  EXPECT_EQ(physicalIndexes(t, "orders"), sorted({h, h + ":gin", h + ":s", HashedIndexName("job-1", "_id"),
                                                  HashedCollectionName("job-1") + "_pkey"}));
  EXPECT_TRUE(physicalIndexes(t, "job-1").empty());
  auto defs = ListIndexes(lib::Context(), t, "orders");
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0], (IndexDefinition{"byName", "orders", "tenant", {h, h + ":s", h + ":gin"}, {{"name", "ASC"}}}));
  // The collection name is also stored inside the index metadata, so that has to be rewritten too.
  EXPECT_EQ(column(t, sqlx::NewCommand("t", "SELECT metadata->>'Collection' FROM indexes")),
            (std::vector<std::string>{"orders"}));
}

TEST_F(CatalogTest, ListTenantsV1LeavesOutInternalDatabases) {
  const std::string prefix = tenantName("list");
  // Created out of order, so the sorted result can't be an accident of creation order; the third
  // name is one that the listing must leave out.
  const std::vector<std::string> made = {prefix + "-b", prefix + "-a", prefix + "sys$xambry"};
  for (const std::string& name : made) {
    tenants_.push_back(name);
    ASSERT_EQ(testing::ExecAdmin("CREATE DATABASE " + quotedName(name)), "");
  }
  auto names = ListTenantsV1(lib::Context());
  ASSERT_TRUE(names.ok()) << names.error().Message();
  std::vector<std::string> ours;
  // The server may hold databases of other tests, so only names with this test's prefix are
  // compared exactly.
  for (const std::string& n : *names) {
    if (n.starts_with(prefix)) ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{prefix + "-a", prefix + "-b"}));
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  EXPECT_EQ(std::count(names->begin(), names->end(), "postgres"), 0);
  EXPECT_EQ(std::count(names->begin(), names->end(), "template1"), 0);
  EXPECT_NE(std::find(names->begin(), names->end(), DatabaseName()), names->end());
}

// The name has no length limit and comes from the request; a matcher that
// recursed per character overflowed the stack on names of some 50 000 bytes.
TEST(ResourceNameTest, VeryLongNamesDoNotExhaustTheStack) {
  EXPECT_TRUE(isResourceNameValid(std::string(1 << 20, 'a')).ok());
  std::string bad(1 << 20, 'a');
  // With the bad character last, the matcher has to go through all 1,048,576 bytes before it can
  // refuse the name.
  bad.back() = ' ';
  EXPECT_EQ(isResourceNameValid(bad).Message(), "Improperly formed resource name");
}

// Start-up installs ListTenantsV1 as the connection-info logger's lister.
TEST_F(CatalogTest, ConnectionInfoListsTheCatalogTenants) {
  LogCapture logs;
  const auto previousLogger = lib::observability::logging::globalLogger();
  lib::observability::logging::SetGlobalLogger(logs.logger());
  SetTenantLister(ListTenantsV1);
  std::vector<std::string> tenants;
  for (int i = 0; i < 3; ++i) {
    tenants.push_back(tenantName("list"));
    tenants_.push_back(tenants.back());
    ASSERT_EQ(testing::ExecAdmin("CREATE DATABASE " + quotedName(tenants.back())), "");
    // No write pool exists yet, so one found after logDbConnections must have been opened by that
    // call.
    ASSERT_EQ(tenantDBWritePool().Load(tenants.back()), nullptr);
  }
  logDbConnections(lib::Context());
  // The lister and the logger are process-wide and are put back before the expectations run.
  SetTenantLister(nullptr);
  lib::observability::logging::SetGlobalLogger(previousLogger);
  EXPECT_EQ(logs.count("Error getting tenant list"), 0u);
  for (const std::string& t : tenants) {
    EXPECT_NE(tenantDBWritePool().Load(t), nullptr) << t;
    bool shown = false;
    // Other pools are logged under the same message, so an entry counts only if both tenant and
    // pool kind match.
    for (const auto& e : logs.withMessage("DB pool connection info")) {
      if (LogCapture::text(e, "tenant") == t && LogCapture::text(e, "poolKind") == "tenant") shown = true;
    }
    EXPECT_TRUE(shown) << t;
  }
}

}  // namespace
}  // namespace ambry
