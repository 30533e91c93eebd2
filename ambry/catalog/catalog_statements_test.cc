// The catalog's statements: each builder's operation name, text and
// arguments, and each text run on the test server (inside a transaction
// that is rolled back, so nothing stays behind).
#include <gtest/gtest.h>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/entitlement_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/metadata_commands.h"
#include "ambry/catalog/naming_patterns.h"
#include "ambry/catalog/tenant_commands.h"
#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/strategy_fixture_test.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/pg/tx.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

// One command as built, next to the operation, text and arguments expected of it.
struct Want {
  sqlx::Command cmd;
  std::string operation;
  std::string query;
  sqlx::Args args;
};

// Compares the commands in turn and carries on after a mismatch, naming the expected operation.
// Sensitive must be set for createIAMTenantRole and unset for the rest, so another sensitive
// command in a list needs a change to this condition.
void expectCommands(const std::vector<Want>& wants) {
  for (const Want& w : wants) {
    EXPECT_EQ(w.cmd.Operation, w.operation);
    EXPECT_EQ(w.cmd.Query, w.query) << w.operation;
    EXPECT_EQ(w.cmd.Args, w.args) << w.operation;
    EXPECT_EQ(w.cmd.Sensitive, w.operation == "createIAMTenantRole") << w.operation;
  }
}

// Gives the statements fixed service and root user names. The configuration and the connection
// strategy are process-wide, so both are put back after a test to keep its settings from reaching
// the next one.
class StatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cfg::Db;
    cfg::Db.ServiceUser = "svc";
    cfg::Db.RootUser = "root";
  }
  void TearDown() override {
    cfg::Db = saved_;
    // Done for each test, also those that leave the strategy alone, because the drop-user test
    // installs others.
    setConnectionStrategyInstance(std::make_shared<AmbryServiceConnectionStrategy>());
  }
  cfg::DbConfig saved_;
};

// Values such as the role in selectRole are bound as $1, but names in DDL cannot be parameters and
// are written as quoted identifiers, with an inner double quote doubled: a"b becomes "a""b". The
// patterns %svc% and %root% come from the user names set in SetUp.
TEST_F(StatementsTest, RolesDatabasesAndExtensions) {
  expectCommands({
      {NewSelectRole("r"), "selectRole", "SELECT 1 FROM pg_roles WHERE rolname=$1", {"r"}},
      {NewGetTenantDB("acme"), "getTenantDB", "SELECT 1 FROM pg_database WHERE datname = $1", {"acme"}},
      {NewListTenantRoles(), "listTenantRoles",
       "SELECT rolname as role FROM pg_roles WHERE rolsuper = false AND rolcreaterole=false AND rolcreatedb = true "
       "AND rolconfig IS NULL AND NOT rolname LIKE ANY($1) ORDER BY rolname",
       {sqlx::TextArray{{"pg_signal_backend", "%svc%", "%root%"}}}},
      {NewCreateIAMTenantRole("ambry_tenant_acme"), "createIAMTenantRole",
       "CREATE ROLE \"ambry_tenant_acme\" CREATEDB NOSUPERUSER NOCREATEROLE INHERIT PASSWORD NULL LOGIN",
       {}},
      {NewGrantRole("rds_iam", "acme.vyx"), "grantRole", "GRANT \"rds_iam\" TO \"acme.vyx\"", {}},
      {NewRevokeRole("a", "b"), "revokeRole", "REVOKE \"a\" FROM \"b\"", {}},
      {NewDropRole("a\"b"), "dropRole", "DROP ROLE IF EXISTS \"a\"\"b\"", {}},
      {NewCreateDatabase("acme", "o"), "createDatabase",
       "CREATE DATABASE \"acme\" WITH OWNER \"o\" TEMPLATE=template0 LC_COLLATE='C' LC_CTYPE='C'", {}},
      {NewAlterDatabaseOwner("acme", "o"), "alterDatabaseOwner", "ALTER DATABASE \"acme\" OWNER TO \"o\"", {}},
      {NewDropDatabase("acme"), "dropDatabase", "DROP DATABASE IF EXISTS \"acme\"", {}},
      {NewForceConnectionsClosed("acme"), "forceConnectionClosed",
       "SELECT pg_terminate_backend(pg_stat_activity.pid) FROM pg_stat_activity WHERE pg_stat_activity.datname = $1 "
       "AND pid <> pg_backend_pid()",
       {"acme"}},
      {NewAdivsoryXactLock(-5), "advisoryXactLock", "SELECT pg_advisory_xact_lock(-5)", {}},
      {NewInstallPostgresExtension("aws_s3"), "installPostgresExtension",
       "CREATE EXTENSION IF NOT EXISTS \"aws_s3\" CASCADE;", {}},
      {NewCheckPostgresExtensions(), "checkPostgresExtensions",
       "SELECT extname from pg_extension WHERE extname like '%aws%';", {}},
  });

  // The order matters. The service user first becomes a member of the old owner role, which lets
  // it change a database that role owns without being a superuser, and gives the membership up
  // last. Revoking before the ALTER would take that right away too early.
  sqlx::CommandSet migrate = NewMigrateDatabaseOwnership("acme", "own", "svc");
  EXPECT_EQ(migrate.Operation, "alterDatabaseOwner");
  ASSERT_EQ(migrate.Commands.size(), 3u);
  EXPECT_EQ(migrate.Commands[0]->Query, "GRANT \"own\" TO \"svc\"");
  EXPECT_EQ(migrate.Commands[1]->Query, "ALTER DATABASE \"acme\" OWNER TO \"svc\"");
  EXPECT_EQ(migrate.Commands[2]->Query, "REVOKE \"own\" FROM \"svc\"");
}

// The lock key is the FNV-1 hash of the bare tenant name, whatever role
// name the strategy gives the tenant.
TEST_F(StatementsTest, DropUserLocksOnTheTenantName) {
  // Both strategies must lead to the same lock key although the role to drop is "abc.vyx" under
  // one and "ambry_tenant_abc" under the other. Otherwise two processes with different strategies
  // would not exclude each other for one tenant.
  for (bool single : {false, true}) {
    auto strategy = std::make_shared<testing::TestStrategy>("");
    // The cast gives the two arms of the conditional a common pointer type.
    setConnectionStrategyInstance(single ? std::static_pointer_cast<DBConnectionStrategy>(strategy)
                                         : std::make_shared<AmbryServiceConnectionStrategy>());
    sqlx::CommandSet set = NewDropUser("abc");
    EXPECT_EQ(set.Operation, "dropUser");
    ASSERT_EQ(set.Commands.size(), 2u);
    // The lock comes before the drop and PostgreSQL holds it until the transaction ends, so the
    // two commands protect the drop when they run in one transaction.
    EXPECT_EQ(set.Commands[0]->Query, "SELECT pg_advisory_xact_lock(-2820157060406071861)");
    EXPECT_EQ(set.Commands[1]->Operation, "dropRole");
    EXPECT_EQ(set.Commands[1]->Query, single ? "DROP ROLE IF EXISTS \"abc.vyx\"" : "DROP ROLE IF EXISTS \"ambry_tenant_abc\"");
  }
  // FNV-1 multiplies before it mixes the byte in: FNV-1a would differ.
  EXPECT_EQ(tenantLockKey(""), static_cast<int64_t>(14695981039346656037ULL));
  // The hash is unsigned but the key is a signed bigint. Values with the top bit set, like this
  // one starting with 0xaf, turn negative with their bits unchanged, which is why the lock
  // statement above holds a negative number.
  EXPECT_EQ(tenantLockKey("a"), static_cast<int64_t>(0xaf63bd4c8601b7beULL));
}

// A user name with "," or "{" would have added or broken a pattern of an
// array literal written out as text.
TEST_F(StatementsTest, InternalRolePatternsStayThreeWhateverTheNames) {
  cfg::Db.ServiceUser = "svc,x";
  cfg::Db.RootUser = "r\"}{";
  EXPECT_EQ(quotedInternalRoles(), (sqlx::TextArray{{"pg_signal_backend", "%svc,x%", "%r\"}{%"}}));
}

// The argument order follows the placeholders, not the builder's parameters: an update from "old"
// to "new" binds new, t and then old for the WHERE clause. Adding metadata shifts the old name
// from $3 to $4. An insert of two values leaves the remaining columns of the row NULL, and a NULL
// cloned_at is what makes a collection an ordinary one in the listings.
TEST_F(StatementsTest, SchemaAndCatalogRows) {
  expectCommands({
      {NewCreateSchema("o", "tenant"), "createSchema", "CREATE SCHEMA \"tenant\" AUTHORIZATION \"o\"", {}},
      {NewCreateSchemaIfNotExists("o", "tenant"), "createSchema",
       "CREATE SCHEMA IF NOT EXISTS \"tenant\" AUTHORIZATION \"o\"", {}},
      {NewCreateCollectionResourceTable(), "createCollectionResourcesTable",
       "CREATE TABLE IF NOT EXISTS collections ( name text NOT NULL, object_name text, cloned_at TIMESTAMP, "
       "last_modified_time TIMESTAMP, _doc jsonb, PRIMARY KEY (name) )",
       {}},
      {NewInsertCollectionResourceEntry("c", "t"), "insertCollectionResource",
       "INSERT INTO collections VALUES($1, $2) ON CONFLICT DO NOTHING", {"c", "t"}},
      {NewUpdateCollectionResourceEntry("old", "new", "t"), "updateCollectionResource",
       "UPDATE collections SET name = $1, object_name = $2, cloned_at=NULL WHERE name = $3", {"new", "t", "old"}},
      {NewUpdateCollectionResourceEntryWithMetadata("old", "new", "{}", "t"), "updateCollectionResource",
       "UPDATE collections SET name = $1, object_name = $2, cloned_at=NULL, _doc=$3 WHERE name = $4",
       {"new", "t", "{}", "old"}},
      {NewDeleteCollectionResourceEntry("c"), "deleteCollectionResource", "DELETE FROM collections WHERE name = $1",
       {"c"}},
      {NewDeleteIndexResourceEntry("i", "c"), "deleteIndexResource",
       "DELETE FROM indexes WHERE name = $1 AND collection_name = $2", {"i", "c"}},
      {NewCheckCollectionConfiguredWithLookup("c"), "selectCollectionWithLookup",
       "SELECT name FROM collections WHERE name = $1 and _doc->'export_s3' IS NOT NULL", {"c"}},
      {NewListResources(), "listResources",
       "SELECT c.name, c.object_name, c.cloned_at, i.name, i.object_names, i.metadata FROM collections c LEFT OUTER "
       "JOIN indexes i ON c.name = i.collection_name WHERE c.cloned_at is NULL ORDER BY c.name, i.name",
       {}},
      {NewListCollections(), "listCollections", "SELECT name FROM collections WHERE cloned_at IS NULL ORDER BY name",
       {}},
      {NewListCollections("^a"), "listCollectionsWithRegex",
       "SELECT name FROM collections WHERE cloned_at IS NULL AND name ~ $1 ORDER BY name", {"^a"}},
      {NewAlterTableName("tenant", "a", "b"), "alterTableName", "ALTER TABLE IF EXISTS \"tenant\".\"a\" RENAME TO \"b\"",
       {}},
      {NewAlterIndexName("tenant", "a", "b"), "alterIndexName", "ALTER INDEX IF EXISTS \"tenant\".\"a\" RENAME TO \"b\"",
       {}},
      {NewDropIndex("tenant", "h:gin"), "dropIndex", "DROP INDEX IF EXISTS \"tenant\".\"h:gin\"", {}},
  });
  // A row counts as a clone by its time or by its name: one colon with text on both sides.
  // "job:123" fits without a clone time, "a:b:c" does not.
  EXPECT_EQ(listClonedCollections,
            "SELECT name, cloned_at FROM collections WHERE cloned_at IS NOT NULL OR name SIMILAR TO '[^:]+:[^:]+' "
            "ORDER BY cloned_at");
  // The constant and the builder must stay the same text; a change to one alone fails here.
  EXPECT_EQ(pgTerminateBackend, NewForceConnectionsClosed("x").Query);
}

TEST_F(StatementsTest, StatisticsAndCollectionMetadata) {
  // The quoted, qualified name appears in two roles below: as an identifier after FROM, and inside
  // a string literal as the argument of the size functions.
  const std::string t = "\"tenant\".\"abc\"";
  // For export fields, true merges into the present configuration: the || replaces its "fields"
  // and keeps its other keys. False builds a new document with an empty snapshot list and so drops
  // what _doc held. Field names are sent as one JSON array, "[]" when there are none. The name
  // prefix gets a backslash before "_", "%" and "\" so that they match themselves, then a bare "%"
  // for the rest.
  expectCommands({
      {NewSelectTableStats("tenant", "abc"), "selectTableStats",
       "SELECT pg_table_size('" + t + "'), pg_indexes_size('" + t + "'), count(*) FROM " + t, {}},
      {NewSelectCommitTime("tenant", "abc"), "selectCommitTime",
       "SELECT to_char(pg_xact_commit_timestamp(xmin), 'YYYY/MM/DD HH24:MI:SS.US') AS modified_ts FROM " + t +
           " ORDER BY modified_ts DESC NULLS LAST LIMIT 1",
       {}},
      {NewTableSizeCheck("tenant", "abc"), "tableSizeCheck", "SELECT pg_relation_size('" + t + "')", {}},
      {NewSelectLastModifiedTime("c", "abc"), "selectLastModifiedTime",
       "SELECT to_char(last_modified_time, 'YYYY/MM/DD HH24:MI:SS.US') AS modified_ts FROM collections WHERE name = "
       "$1 AND object_name = $2",
       {"c", "abc"}},
      {NewUpdateLastModifiedTimeWithCommitTime("c", "abc", "2024/03/05 07:08:09.123456"),
       "updateLastModifiedTimeWithCommitTime",
       "UPDATE collections SET last_modified_time = $3::timestamp WHERE name = $1 AND object_name = $2",
       {"c", "abc", "2024/03/05 07:08:09.123456"}},
      {NewSelectExportConfigurationFields("c", "abc"), "selectExportConfigurationFields",
       "SELECT jsonb_array_elements_text(_doc->'export_s3'->'configuration'->'fields') FROM collections WHERE name = "
       "$1 AND object_name = $2",
       {"c", "abc"}},
      {NewSelectSnapshots("c", "abc"), "selectSnapshots",
       "SELECT jsonb_array_elements(_doc->'export_s3'->'snapshots') FROM collections WHERE name = $1 AND "
       "object_name = $2",
       {"c", "abc"}},
      {NewSelectJsonbFieldExists("c", "abc", "f"), "selectJsonbFieldExists",
       "SELECT _doc->'export_s3' ? $3 FROM collections WHERE name = $1 AND object_name = $2", {"c", "abc", "f"}},
      {NewConfigureExportFields("c", "abc", {}, true), "configureExportFields",
       "UPDATE collections SET _doc = jsonb_set(_doc, '{export_s3,configuration}', CASE WHEN "
       "jsonb_typeof(_doc->'export_s3'->'configuration') = 'object' THEN _doc->'export_s3'->'configuration' ELSE "
       "'{}'::jsonb END || jsonb_build_object('fields', $3::jsonb)) WHERE name = $1 AND object_name = $2 RETURNING "
       "name",
       {"c", "abc", "[]"}},
      {NewConfigureExportFields("c", "abc", {"a\"b", "c\\d"}, false), "configureExportFields",
       "UPDATE collections SET _doc = jsonb_build_object('export_s3', jsonb_build_object('configuration', "
       "jsonb_build_object('fields', $3::jsonb), 'snapshots', '[]'::jsonb)) WHERE name = $1 AND object_name = $2 "
       "RETURNING name",
       {"c", "abc", "[\"a\\\"b\",\"c\\\\d\"]"}},
      {NewListCollectionsByNamePrefix("a_b%c\\"), "listCollectionsByNamePrefix",
       "SELECT name FROM collections WHERE name LIKE $1", {"a\\_b\\%c\\\\%"}},
  });
  // This statement spans several lines, so its line breaks are counted and the wording is compared
  // after CanonQ. A negative reltuples means the server has no estimate yet, in which case the
  // rows are really counted.
  sqlx::Command estimated = NewSelectEstimatedTableStats("tenant", "abc");
  EXPECT_EQ(estimated.Operation, "selectEstimatedTableStats");
  EXPECT_EQ(std::count(estimated.Query.begin(), estimated.Query.end(), '\n'), 9);
  EXPECT_EQ(sqlx::CanonQ(estimated.Query),
            "SELECT pg_table_size('" + t + "'), pg_indexes_size('" + t +
                "'), CASE WHEN c.reltuples >= 0 THEN round(c.reltuples)::bigint ELSE (SELECT count(*) FROM " + t +
                ") END FROM pg_class AS c WHERE c.oid = '" + t + "'::regclass");
  // The server puts the index name together from two columns, so the double quotes are added in
  // SQL. Without them upper-case letters would be folded to lower case and the index not found.
  EXPECT_EQ(selectIndexes,
            "SELECT indexname, pg_table_size('\"' || schemaname || '\".\"' || indexname || '\"') FROM pg_indexes "
            "WHERE schemaname=$1 AND tablename=$2");
  EXPECT_EQ(selectDatabaseSizes,
            "SELECT pg_database.datname as \"db_name\", pg_database_size(pg_database.datname) as \"db_size\" FROM "
            "pg_database WHERE pg_database.datistemplate=false AND NOT pg_database.datname LIKE ANY($1)");
}

// A quoted identifier inside a string literal: its single quotes are
// doubled, so the name cannot end the literal.
TEST_F(StatementsTest, IdentifiersInsideLiteralsDoubleTheirSingleQuotes) {
  EXPECT_EQ(NewTableSizeCheck("tenant", "x'); DROP TABLE y; --").Query,
            "SELECT pg_relation_size('\"tenant\".\"x''); DROP TABLE y; --\"')");
  // The same name appears in two spellings: te''n inside the literals, where a quote has to be
  // doubled, and te'n after FROM, where it stands in a plain quoted identifier.
  EXPECT_EQ(NewSelectTableStats("te'n", "t").Query,
            "SELECT pg_table_size('\"te''n\".\"t\"'), pg_indexes_size('\"te''n\".\"t\"'), count(*) FROM "
            "\"te'n\".\"t\"");
}

// The cases sit close to the limits. Tenant names may have hyphens inside, even two in a row, but
// not at either end, and no capitals or underscores. The data prefixes depend on length: 30
// characters pass where 29 fail, an app part passes with 25 and fails with 31, and the last
// pattern accepts 30 but not 24.
TEST(CatalogPatternsTest, Names) {
  struct Case {
    // Held by reference because RE2 objects cannot be copied.
    const RE2& re;
    std::string name;
    bool match;
  } cases[] = {
      {tenantNamingRegexp(), "ab", true},
      {tenantNamingRegexp(), "a--b", true},
      {tenantNamingRegexp(), "a-", false},
      {tenantNamingRegexp(), "-a", false},
      {tenantNamingRegexp(), "A1", false},
      {tenantNamingRegexp(), "a_b", false},
      {resourceNamingRegexp(), "Az09-_.~@+:", true},
      {resourceNamingRegexp(), "a b", false},
      {deleteDataPrefixAllAppsRegexp(), "s_" + std::string(30, 'x') + "__", true},
      {deleteDataPrefixAllAppsRegexp(), "s_" + std::string(29, 'x') + "__", false},
      {deleteDataPrefixSpecificAppRegexp(), "s_" + std::string(30, 'x') + "__s_" + std::string(25, 'y') + "__", true},
      {deleteDataPrefixSpecificAppRegexp(), "s_" + std::string(30, 'x') + "__s_" + std::string(31, 'y') + "__", false},
      {deleteDataPrefixSpecificAppVyxRegexp(), "s_" + std::string(30, '@') + "_", true},
      {deleteDataPrefixSpecificAppVyxRegexp(), "s_" + std::string(24, '@') + "_", false},
  };
  // FullMatch requires the pattern to cover the whole name, so a name with a valid beginning and
  // extra characters does not count as a match.
  for (const Case& c : cases) EXPECT_EQ(RE2::FullMatch(c.name, c.re), c.match) << c.name << " " << c.re.pattern();
}

// A second wake-up before the first is taken is refused, so several signals collapse into one.
// Receiving frees the slot; with nothing pending, ReceiveUntil returns false at its deadline.
TEST(CatalogPatternsTest, EntitlementWakeHoldsOneSignal) {
  WakeSignal w;
  EXPECT_TRUE(w.TrySend());
  EXPECT_FALSE(w.TrySend());
  EXPECT_TRUE(w.ReceiveUntil(lib::Context(), lib::Context::Clock::now()));
  EXPECT_FALSE(w.ReceiveUntil(lib::Context(), lib::Context::Clock::now() + std::chrono::milliseconds(5)));
  EXPECT_TRUE(w.TrySend());
}

// Every text as the server receives it, in one transaction that is rolled
// back.
class StatementsOnServerTest : public testing::PostgresTest {
 protected:
  // A failed assertion leaves SetUp early, possibly before pool_ or tx_ is set. TearDown still
  // runs then, hence its checks of both.
  void SetUp() override {
    PostgresTest::SetUp();
    auto settings = pg::ParseConnString(ConnInfo());
    ASSERT_TRUE(settings.ok());
    pool_ = pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings));
    auto tx = pool_->Begin(lib::Context());
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    tx_.emplace(std::move(*tx));
  }
  // The transaction is rolled back and destroyed before the pool it came from is closed.
  void TearDown() override {
    if (tx_) (void)tx_->Rollback();
    tx_.reset();
    if (pool_) (void)pool_->Close();
  }

  // The assertion leaves this helper, not the calling test. PostgreSQL refuses further statements
  // in a transaction after an error, so one failure here brings more failures after it; the first
  // message is the one to read.
  void exec(const sqlx::Command& cmd) {
    auto r = tx_->Exec(lib::Context(), cmd.Query, cmd.Params());
    ASSERT_TRUE(r.ok()) << cmd.Operation << ": " << r.error().Message();
  }
  // The rows, each as its columns' texts joined by "|" (NULL for null).
  std::vector<std::string> rows(const sqlx::Command& cmd) {
    std::vector<std::string> out;
    auto r = tx_->Query(lib::Context(), cmd.Query, cmd.Params());
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty list returned.
    EXPECT_TRUE(r.ok()) << cmd.Operation << ": " << r.error().Message();
    if (!r.ok()) return out;
    while (r->Next()) {
      std::string line;
      for (int c = 0; c < r->ColumnCount(); ++c) {
        if (c > 0) line += '|';
        line += r->IsNull(c) ? "NULL" : std::string(r->Text(c));
      }
      out.push_back(std::move(line));
    }
    // Next() returning false ends the loop on the last row and on a failure alike; Err() tells
    // them apart.
    EXPECT_TRUE(r->Err().ok()) << cmd.Operation << ": " << r->Err().Message();
    return out;
  }
  // "t" is the text PostgreSQL sends for true.
  bool provisioned() { return rows(NewCheckTenantDBProvisioned()) == std::vector<std::string>{"t"}; }

  // Declared before tx_, so that tx_ is destroyed first also when TearDown has not reset it.
  std::shared_ptr<pg::Pool> pool_;
  std::optional<pg::Tx> tx_;
};

// One long sequence in which later steps rely on rows written by earlier ones. The collections
// table has to exist before the indexes table, and a collection row before its index row, because
// of the foreign key on collection_name.
TEST_F(StatementsOnServerTest, CatalogLayoutAndRows) {
  EXPECT_FALSE(provisioned());
  exec(NewCreateSchema("postgres", "tenant"));
  // The schema is there already; without IF NOT EXISTS this would fail and spoil the transaction.
  exec(NewCreateSchemaIfNotExists("postgres", "tenant"));
  exec(NewCreateCollectionResourceTable());
  exec(NewCreateIndexResourceTable());
  EXPECT_FALSE(provisioned());  // no version table yet
  // The last of the four things the check counts, after the schema and the two catalog tables. Its
  // columns play no part, as the check looks at table names.
  exec(sqlx::NewCommand("t", "CREATE TABLE goose_db_version (id int)"));
  EXPECT_TRUE(provisioned());

  const std::string users = HashedCollectionName("users");
  exec(NewCreateTable("tenant", users));
  exec(NewInsertCollectionResourceEntry("users", users));
  exec(NewInsertClonedCollectionResourceEntry("job", HashedCollectionName("job")));
  exec(NewInsertCollectionResourceEntry("job:123", "x"));
  const std::vector<std::string> names = {"h", "h:s", "h:gin"};
  exec(NewInsertIndexResourceEntry("byName", "users", names, "{\"Name\":\"byName\"}"));
  // The update replaces the metadata and leaves the name column alone, so the row below shows
  // byName beside a JSON text with byName2. The column has type json, which keeps the text as it
  // was written.
  exec(NewUpdateIndexResourceEntry("byName", "users", names, "{\"Name\":\"byName2\"}"));
  EXPECT_EQ(rows(NewListIndexes("users")), (std::vector<std::string>{"byName|{h,h:s,h:gin}|{\"Name\":\"byName2\"}"}));
  // "job" is left out because its row has a clone time. "job:123" has none and stays, with NULL in
  // the three index columns since the outer join finds no index for it.
  EXPECT_EQ(rows(NewListResources()),
            (std::vector<std::string>{"job:123|x|NULL|NULL|NULL|NULL",
                                      "users|" + users + "|NULL|byName|{h,h:s,h:gin}|{\"Name\":\"byName2\"}"}));
  EXPECT_EQ(rows(NewListCollections()), (std::vector<std::string>{"job:123", "users"}));
  EXPECT_EQ(rows(NewListCollections("^u")), (std::vector<std::string>{"users"}));
  // "job" is found by its clone time and "job:123" by the form of its name.
  EXPECT_EQ(rows(sqlx::NewCommand("t", listClonedCollections)).size(), 2u);
  EXPECT_TRUE(rows(NewCheckCollectionConfiguredWithLookup("users")).empty());
  // The document has to be created first with false: _doc is still NULL, and jsonb_set on NULL
  // gives NULL, so a merge would store nothing.
  exec(NewConfigureExportFields("users", users, {"a\"b"}, false));
  EXPECT_EQ(rows(NewCheckCollectionConfiguredWithLookup("users")), (std::vector<std::string>{"users"}));
  exec(NewConfigureExportFields("users", users, {"x", "c\\d"}, true));
  EXPECT_EQ(rows(NewSelectExportConfigurationFields("users", users)), (std::vector<std::string>{"x", "c\\d"}));
  // The snapshot list exists but is empty, and expanding an empty array gives no rows. The key
  // test on the next line confirms that it is there.
  EXPECT_EQ(rows(NewSelectSnapshots("users", users)), (std::vector<std::string>{}));
  EXPECT_EQ(rows(NewSelectJsonbFieldExists("users", users, "snapshots")), (std::vector<std::string>{"t"}));
  // A collection without a document gives NULL, not false, so a reader of this column has to
  // handle both.
  EXPECT_EQ(rows(NewSelectJsonbFieldExists("job:123", "x", "snapshots")), (std::vector<std::string>{"NULL"}));
  exec(NewUpdateLastModifiedTimeWithCommitTime("users", users, "2024/03/05 07:08:09.123456"));
  EXPECT_EQ(rows(NewSelectLastModifiedTime("users", users)),
            (std::vector<std::string>{"2024/03/05 07:08:09.123456"}));
  exec(NewInsertCollectionResourceEntry("a_b", "t1"));
  exec(NewInsertCollectionResourceEntry("axb", "t2"));
  // "axb" would be listed too if the underscore were left as a LIKE wildcard.
  EXPECT_EQ(rows(NewListCollectionsByNamePrefix("a_")), (std::vector<std::string>{"a_b"}));

  // The clone becomes an ordinary collection here, since the update sets cloned_at to NULL along
  // with the new name. It is renamed once more and then deleted, so the final list holds neither
  // "job" nor its later names.
  exec(NewUpdateCollectionResourceEntryWithMetadata("job", "renamed", "{\"k\":1}", "t3"));
  exec(NewUpdateCollectionResourceEntry("renamed", "renamed2", "t4"));
  exec(NewDeleteIndexResourceEntry("byName", "users"));
  exec(NewDeleteCollectionResourceEntry("renamed2"));
  EXPECT_EQ(rows(NewListCollections()), (std::vector<std::string>{"a_b", "axb", "job:123", "users"}));
}

// Runs the table and index statements against a table whose name contains a single quote. The size
// queries are checked for their number of rows and not for values, as sizes depend on the server.
TEST_F(StatementsOnServerTest, TablesIndexesAndSizes) {
  exec(NewCreateSchema("postgres", "tenant"));
  const std::string odd = "it's";  // a quote that would end a literal
  exec(NewCreateTable("tenant", odd));
  const std::vector<IndexFieldDefinition> fields = {{"a.b", "DESC"}, {"c", "ASC"}};
  // The three physical indexes of one logical index: jsonb b-tree, text b-tree and GIN. The mixed
  // fields cover a dotted path and a plain name in each form.
  for (auto [name, type, rhs] : {std::tuple{"h", BtreeIndex, RHSNone}, std::tuple{"h:s", BtreeIndex, RHSString},
                                 std::tuple{"h:gin", GinIndex, RHSNone}}) {
    auto cmd = NewCreateIndex("tenant", odd, name, fields, type, rhs);
    ASSERT_TRUE(cmd.ok());
    exec(*cmd);
  }
  exec(sqlx::NewCommand("t", "INSERT INTO tenant.\"it's\" (_key, _doc) VALUES ('k', '{}')"));
  EXPECT_EQ(rows(NewSelectTableStats("tenant", odd)).size(), 1u);
  EXPECT_EQ(rows(NewSelectEstimatedTableStats("tenant", odd)).size(), 1u);
  EXPECT_EQ(rows(NewTableSizeCheck("tenant", odd)).size(), 1u);
  EXPECT_EQ(rows(sqlx::NewCommand("t", selectIndexes, "tenant", odd)).size(), 4u);  // with the primary key
  // The drop that follows uses the new name. As a missing index is no error there, the pair shows
  // that both texts run, not that the index is gone.
  exec(NewAlterIndexName("tenant", "h:s", "h2:s"));
  exec(NewDropIndex("tenant", "h2:s"));
  // IF EXISTS turns a missing index into a notice. An error would end the transaction and make the
  // remaining statements fail.
  exec(NewDropIndex("tenant", "missing"));
  exec(NewAlterTableName("tenant", odd, "other"));
  exec(NewAlterTableName("tenant", "missing", "x"));
  exec(NewDropTable("tenant", "other"));
}

// These statements read lists that belong to the whole server, so the checks avoid fixed contents
// where other databases or roles could change them.
TEST_F(StatementsOnServerTest, ServerListingsAndLocks) {
  EXPECT_FALSE(rows(NewListTenants()).empty());
  std::vector<std::string> roles = rows(NewListTenantRoles());
  for (const std::string& r : roles) {
    EXPECT_NE(r, "pg_signal_backend");
    EXPECT_EQ(r.find("ambry_service"), std::string::npos);
  }
  EXPECT_EQ(rows(NewSelectRole("pg_signal_backend")), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows(NewGetTenantDB(DatabaseName())), (std::vector<std::string>{"1"}));
  // Expects a test server without an extension that has "aws" in its name.
  EXPECT_TRUE(rows(NewCheckPostgresExtensions()).empty());
  EXPECT_EQ(rows(sqlx::NewCommand("t", selectDatabaseSizes, sqlx::Arg(std::string(internalDBsExpression)))).empty(),
            false);
  // A name that matches no session, so the statement runs without closing another connection.
  EXPECT_EQ(rows(NewForceConnectionsClosed("no-such-database")).size(), 0u);
  // Runs the negative key as a literal in the text. The lock goes away with the rollback in
  // TearDown.
  exec(NewAdivsoryXactLock(tenantLockKey("abc")));
  exec(sqlx::NewCommand("t", createEntitlementStateTableSQL));
  exec(sqlx::NewCommand("t", upsertEntitlementStateSQL, "t", "app", "n", "{}", "provisioned", ""));
  // The first three arguments are the same as before, so this replaces the state of the existing
  // row, and the listing shows one row with the new state.
  exec(sqlx::NewCommand("t", upsertEntitlementStateSQL, "t", "app", "n", "{\"a\":1}", "provisioned", ""));
  // The space after the colon was not in the text sent above: the state comes back as PostgreSQL
  // prints jsonb, so it must not be compared with the original byte for byte.
  EXPECT_EQ(rows(sqlx::NewCommand("t", listEntitlementStatesSQL, "t", "app")),
            (std::vector<std::string>{"t|app|n|{\"a\": 1}|provisioned|"}));
  EXPECT_EQ(rows(sqlx::NewCommand("t", listEntitlementStatesByStatusSQL, "provisioned")).size(), 1u);
  // The last two arguments are the status and state the row is expected to have now; the ones
  // before them are the new values. A mismatch would change no row and still succeed as a
  // statement.
  exec(sqlx::NewCommand("t", updateEntitlementStateIfCurrentSQL, "t", "app", "n", "{}", "deleting", "",
                        "provisioned", "{\"a\":1}"));
  // Expects "deleting" and "{}", which the row has only if the update above took effect. The empty
  // listing after it therefore proves both steps.
  exec(sqlx::NewCommand("t", deleteEntitlementStateIfCurrentSQL, "t", "app", "n", "deleting", "{}"));
  EXPECT_TRUE(rows(sqlx::NewCommand("t", listEntitlementStatesSQL, "t", "app")).empty());
}

}  // namespace
}  // namespace ambry
