/*
 * Fixes the catalog's SQL commands word for word, together with the JSON form of index
 * definitions, the resource name rule and the bounded tenant name queue. The builders are called
 * directly and their Operation, Query and Args are compared as values, with no connection opened,
 * so one changed space in a statement fails a test. Builders that can refuse their input return a
 * result, which a test asserts before it dereferences it. Physical table and index names are
 * hashes, so the long literals hold the hashing still as well as the SQL.
 */
#include "ambry/catalog/catalog_commands.h"

#include <gtest/gtest.h>

#include "ambry/catalog/catalog.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/catalog/hashed_names.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
using namespace std::chrono_literals;

// The expected table name is the hash of "abc", so the literal covers HashedCollectionName as well
// as the statement. The primary key is the pair (_user, _key) with _user defaulting to 'nobody',
// so two rows may share a _key as long as their _user differs.
TEST(CatalogCommandsTest, CreateTableOfCollectionAbc) {
  sqlx::Command c = NewCreateTable("tenant", HashedCollectionName("abc"));
  EXPECT_EQ(c.Operation, "createTable");
  EXPECT_EQ(c.Query,
            "CREATE TABLE \"tenant\".\"a68d622cec8b5822836dbc7977af7f3b\" (_id bigserial, _user varchar(1024) "
            "DEFAULT 'nobody' NOT NULL, _key text, _doc jsonb, _version bigint DEFAULT 0, PRIMARY KEY(_user, _key));");
  EXPECT_TRUE(c.Args.empty());
  // Identifier quoting keeps a hostile name inside its identifier.
  EXPECT_EQ(NewDropTable("te\"nant", "t\"; DROP TABLE x; --").Query,
            "DROP TABLE \"te\"\"nant\".\"t\"\"; DROP TABLE x; --\"");
}

// The expression for a field depends on its name, the index type and the right-hand side kind. The
// columns _id and _key are written bare, other names become paths into _doc: -> yields jsonb, ->>
// yields text for RHSString. A dotted name turns into a path array, so "a.b" with RHSString gives
// _doc#>>'{"a","b"}'. A b-tree adds the direction after the expression, a GIN index drops both
// directions and plain columns.
TEST(CatalogCommandsTest, CreateIndexForms) {
  const std::vector<IndexFieldDefinition> name = {{"name", "ASC"}};
  const std::vector<IndexFieldDefinition> ab = {{"a", "ASC"}, {"b", "DESC"}};
  const std::vector<IndexFieldDefinition> dotted = {{"a.b", "DESC"}};
  const std::vector<IndexFieldDefinition> quoted = {{"it's", "ASC"}};
  struct Case {
    std::string what;
    std::vector<IndexFieldDefinition> fields;
    IndexType type;
    RHSKind rhs;
    std::string want;
  } cases[] = {
      {"default key index",
       {{"_id", "ASC"}},
       BtreeIndex,
       RHSNone,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_id) ASC)"},
      {"jsonb b-tree", name, BtreeIndex, RHSNone, "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_doc->'name') ASC)"},
      {"text b-tree", name, BtreeIndex, RHSString, "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_doc->>'name') ASC)"},
      {"GIN has no directions", ab, GinIndex, RHSNone,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" using GIN ((_doc->'a') ,(_doc->'b') )"},
      {"GIN leaves out the plain columns", {{"_key", "ASC"}, {"name", "ASC"}, {"_id", "ASC"}}, GinIndex, RHSNone,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" using GIN ((_doc->'name') )"},
      {"b-tree keeps them", {{"_key", "ASC"}, {"name", "DESC"}}, BtreeIndex, RHSString,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_key) ASC,(_doc->>'name') DESC)"},
      {"two fields", ab, BtreeIndex, RHSNone,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_doc->'a') ASC,(_doc->'b') DESC)"},
      {"dotted text path", dotted, BtreeIndex, RHSString,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_doc#>>'{\"a\",\"b\"}') DESC)"},
      {"single quote doubled", quoted, BtreeIndex, RHSNone,
       "CREATE INDEX \"h\" ON \"tenant\".\"t\" ((_doc->'it''s') ASC)"},
  };
  for (const Case& c : cases) {
    auto cmd = NewCreateIndex("tenant", "t", "h", c.fields, c.type, c.rhs);
    ASSERT_TRUE(cmd.ok()) << c.what;
    EXPECT_EQ(cmd->Operation, "createIndex") << c.what;
    EXPECT_EQ(cmd->Query, c.want) << c.what;
    EXPECT_TRUE(cmd->Args.empty()) << c.what;
  }
  // Field names are checked before any text is built from them: an empty name and one starting
  // with "$" give an error, not a command. The message ends with the refused name, so for the
  // empty one it stops after the colon and space.
  for (std::string bad : {"", "$where"}) {
    const std::vector<IndexFieldDefinition> fields = {{bad, "ASC"}};
    auto cmd = NewCreateIndex("tenant", "t", "h", fields, BtreeIndex, RHSNone);
    ASSERT_FALSE(cmd.ok()) << bad;
    const auto* e = errors::AsAmbryError(cmd.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code().String(), "InvalidQuery");
    EXPECT_EQ(e->Message(), "Invalid field identifier: " + bad);
  }
}

// The direction is the one part of an index text that is not quoted.
TEST(CatalogCommandsTest, CreateIndexRefusesADirectionOtherThanAscOrDesc) {
  // The bad direction sits on the second field, so a check of the first field alone would not pass
  // this test. The comparison is case-sensitive: "asc" is refused although SQL itself would accept
  // it, and so is an empty direction.
  for (std::string bad : {"ASC); DROP TABLE x; --", "asc", ""}) {
    const std::vector<IndexFieldDefinition> fields = {{"a", "ASC"}, {"b", bad}};
    auto cmd = NewCreateIndex("tenant", "t", "h", fields, BtreeIndex, RHSNone);
    ASSERT_FALSE(cmd.ok()) << bad;
    EXPECT_TRUE(errors::HasCode(cmd.error(), "InvalidFields")) << cmd.error().Message();
  }
  // GIN indexes write no direction, so whatever a field carries stays out.
  const std::vector<IndexFieldDefinition> gin = {{"a", "ASC); DROP TABLE x; --"}};
  auto cmd = NewCreateIndex("tenant", "t", "h", gin, GinIndex, RHSNone);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->Query, "CREATE INDEX \"h\" ON \"tenant\".\"t\" using GIN ((_doc->'a') )");
}

TEST(CatalogCommandsTest, DefaultKeyIndexOfTheCollection) {
  // createCollectionInternal appends to the caller's set instead of returning a command. The size
  // is asserted first because the next line indexes element 0.
  sqlx::CommandSet set = sqlx::NewCommandSet("createCollection", 1);
  ASSERT_TRUE(createCollectionInternal("users", set).ok());
  ASSERT_EQ(set.Commands.size(), 1u);
  EXPECT_EQ(set.Commands[0]->Query,
            "CREATE INDEX \"c010b2828a0668f91a1000bc96fa8201\" ON \"tenant\".\"c036b0c9a683d94f708167ac5cdeca6b\" "
            "((_id) ASC)");
}

TEST(CatalogCommandsTest, CatalogRowCommands) {
  // A time point with a microsecond fraction, since the argument must carry all six digits: 5
  // March 2024, 7h 8min 9s and 123456us become "2024-03-05 07:08:09.123456".
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s + 123456us;
  sqlx::Command clone = NewInsertClonedCollectionResourceEntry("job", "tbl", at);
  EXPECT_EQ(clone.Operation, "insertClonedCollectionResource");
  EXPECT_EQ(clone.Query, "INSERT INTO collections VALUES($1, $2, $3) ON CONFLICT DO NOTHING");
  EXPECT_EQ(clone.Args, (sqlx::Args{"job", "tbl", "2024-03-05 07:08:09.123456"}));

  sqlx::Command index = NewInsertIndexResourceEntry("byName", "users", {"h", "h:s", "h:gin"}, "{\"Name\":\"byName\"}");
  EXPECT_EQ(index.Operation, "insertIndexResource");
  EXPECT_EQ(index.Query, "INSERT INTO indexes VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING");
  ASSERT_EQ(index.Args.size(), 4u);
  // The three physical names travel as one array argument, which is why four placeholders are
  // enough for a row with three names.
  EXPECT_EQ(index.Args[2], sqlx::Arg(sqlx::TextArray{{"h", "h:s", "h:gin"}}));
  EXPECT_EQ(*index.Args[3].Param(), "{\"Name\":\"byName\"}");

  sqlx::Command touched = NewUpdateLastModifiedTimeWithCurrentTime("users", "tbl");
  EXPECT_EQ(touched.Operation, "updateLastModifiedTimeWithCurrentTime");
  EXPECT_EQ(touched.Query,
            "UPDATE collections SET last_modified_time = current_timestamp WHERE name = $1 AND object_name = $2");
  EXPECT_EQ(touched.Args, (sqlx::Args{"users", "tbl"}));

  // The outer join starts from collections, so a collection without indexes still gives one row
  // with NULL index columns, while an unknown collection gives no row.
  EXPECT_EQ(NewListIndexes("users").Query,
            "SELECT i.name, i.object_names, i.metadata FROM collections c LEFT OUTER JOIN indexes i ON c.name = "
            "i.collection_name WHERE c.name = $1 ORDER BY c.name, i.name");
  sqlx::Command tenants = NewListTenants();
  EXPECT_EQ(tenants.Operation, "listTenants");
  EXPECT_EQ(tenants.Query,
            "SELECT datname as db FROM pg_database WHERE datistemplate = false AND NOT datname LIKE ANY($1) ORDER BY "
            "db");
  // The excluded patterns are one string in PostgreSQL's array form, matched by LIKE ANY. In LIKE,
  // "%" stands for any run of characters and "_" for a single one.
  EXPECT_EQ(tenants.Args, (sqlx::Args{"{postgres,rdsadmin,%sys$_ambry}"}));
  // Four is the three named tables plus the one schema. UNION merges equal counts, which does no
  // harm here: the sum reaches 4 by 3 + 1 alone, and those two differ.
  EXPECT_EQ(checkTenantDBProvisioned,
            "SELECT sum(count) >= 4 AS count FROM ( SELECT count(*) AS count FROM information_schema.tables WHERE "
            "table_schema = 'public' AND table_name IN ('collections', 'indexes', 'goose_db_version') UNION SELECT "
            "count(*) as count FROM information_schema.schemata WHERE schema_name = 'tenant' ) AS counts");
  EXPECT_EQ(createIndexesTable,
            "CREATE TABLE IF NOT EXISTS indexes ( name text, collection_name text, object_names text[], metadata "
            "json, PRIMARY KEY (object_names), CONSTRAINT name_collection_uniqueness UNIQUE (name, collection_name), "
            "CONSTRAINT collection_name_fkey FOREIGN KEY (collection_name) REFERENCES collections (name) MATCH "
            "SIMPLE ON UPDATE CASCADE ON DELETE CASCADE )");
}

TEST(CatalogDefinitionsTest, IndexDefinitionJSONRoundTrip) {
  IndexDefinition d{"by<name>", "users", "tenant", {"h", "h:s", "h:gin"}, {{"name", "ASC"}, {"a.b", "DESC"}}};
  const std::string json = MarshalIndexDefinition(d);
  EXPECT_EQ(json,
            "{\"Name\":\"by\\u003cname\\u003e\",\"Collection\":\"users\",\"Namespace\":\"tenant\","
            "\"PhysicalIndexes\":[\"h\",\"h:s\",\"h:gin\"],\"Fields\":[{\"Field\":\"name\",\"Direction\":\"ASC\"},"
            "{\"Field\":\"a.b\",\"Direction\":\"DESC\"}]}");
  auto back = UnmarshalIndexDefinition(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
  // Lower-case member names are accepted, the unknown "other" is ignored and the null Namespace
  // stays empty. A field without a direction is read with an empty one; it is not rejected at this
  // stage.
  auto loose =
      UnmarshalIndexDefinition("{\"name\":\"x\",\"fields\":[{\"field\":\"f\"}],\"other\":1,\"Namespace\":null}");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->Name, "x");
  EXPECT_EQ(loose->Fields, (std::vector<IndexFieldDefinition>{{"f", ""}}));
  // Three kinds of failure: a member of the wrong type, a top level that is not an object, and
  // text that is not complete JSON.
  EXPECT_FALSE(UnmarshalIndexDefinition("{\"Fields\":\"x\"}").ok());
  EXPECT_FALSE(UnmarshalIndexDefinition("[1]").ok());
  EXPECT_FALSE(UnmarshalIndexDefinition("{").ok());
}

// "." and ".." are refused as whole names, yet "..." is valid, so dots as such are allowed. The
// length message is used for the empty name.
TEST(CatalogNamesTest, ResourceNameRule) {
  struct Case {
    std::string name;
    std::string message;  // empty: valid
  } cases[] = {
      {"a:b", ""},
      {"...", ""},
      {"Az09-_.~@+:", ""},
      {"", "Invalid resource name length, must be more than 1 characters"},
      {".", "Resource name not allowed"},
      {"..", "Resource name not allowed"},
      {"a b", "Improperly formed resource name"},
      {"a/b", "Improperly formed resource name"},
      {"a'b", "Improperly formed resource name"},
      {"a%b", "Improperly formed resource name"},
      {"a\nb", "Improperly formed resource name"},
  };
  for (const Case& c : cases) {
    lib::Error err = isResourceNameValid(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(err.ok()) << c.name;
      continue;
    }
    const auto* e = errors::AsAmbryError(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code().String(), "InvalidName") << c.name;
    EXPECT_EQ(e->Message(), c.message) << c.name;
  }
}

// With capacity 2 the third TrySend is refused at once, whereas Send blocks for room.
TEST(TenantNameQueueTest, BoundedAndWaiting) {
  EXPECT_EQ(tempCollectionC().Capacity(), 256u);
  TenantNameQueue q(2);
  EXPECT_TRUE(q.TrySend("a"));
  EXPECT_TRUE(q.TrySend("b"));
  EXPECT_FALSE(q.TrySend("c"));
  // A full queue: Send waits until its context ends.
  auto [ctx, cancel] = lib::WithTimeout(lib::Context(), 20ms);
  EXPECT_TRUE(q.Send(ctx, "c").Is(lib::DeadlineExceeded()));
  // The Send that timed out left nothing behind: what is read is a, b and the "c" of the second
  // Send. A deadline of now still yields an element that is already waiting.
  EXPECT_EQ(q.ReceiveUntil(lib::Context(), lib::Context::Clock::now()), "a");
  EXPECT_TRUE(q.Send(lib::Context(), "c").ok());
  EXPECT_EQ(q.ReceiveUntil(lib::Context(), lib::Context::Clock::now()), "b");
  EXPECT_EQ(q.ReceiveUntil(lib::Context(), lib::Context::Clock::now()), "c");
  EXPECT_EQ(q.ReceiveUntil(lib::Context(), lib::Context::Clock::now() + 10ms), std::nullopt);
  auto [done, stop] = lib::WithCancel(lib::Context());
  // Cancelling ends the wait long before the 60 s deadline. The thread holds stop by reference, so
  // it has to be joined while stop is in scope.
  std::thread t([&stop] {
    std::this_thread::sleep_for(10ms);
    stop();
  });
  EXPECT_EQ(q.ReceiveUntil(done, lib::Context::Clock::now() + 60s), std::nullopt);
  t.join();
}

}  // namespace
}  // namespace ambry
