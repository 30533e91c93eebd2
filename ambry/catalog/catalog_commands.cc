/*
 * Builds the SQL text and arguments for the tenant catalog; running the commands is left to
 * callers. The constants define two linked tables: a collections row names a physical table, and
 * indexes rows refer to it by collection name and follow its renames and deletion through the
 * foreign key. A null cloned_at separates ordinary collections from clones, and most listings
 * filter on it. Values travel as positional arguments, whereas identifiers in schema, table and
 * index statements are quoted into the text, since such statements take no parameters.
 */
#include "ambry/catalog/catalog_commands.h"

#include <ctime>

#include "ambry/errors/ambry_error.h"
#include "ambry/query/commands.h"
#include "ambry/query/document.h"
#include "ambry/query/sql_text.h"
#include "lib/format/format.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;

// Only a complete layout reaches 4: three tables plus one schema. UNION merges equal counts, so
// one table and the schema give 1 rather than 2, which is still below 4; a complete layout gives
// the distinct counts 3 and 1.
const std::string checkTenantDBProvisioned = sqlx::Queryf(
    "SELECT sum(count) >= 4 AS count FROM (\n"
    "\tSELECT count(*) AS count FROM information_schema.tables\n"
    "\tWHERE table_schema = 'public' AND table_name IN ('collections', 'indexes', 'goose_db_version')\n"
    "\tUNION\n"
    "\tSELECT count(*) as count FROM information_schema.schemata WHERE schema_name = '%s'\n"
    ") AS counts",
    kTenantNamespace);

// The column order matters, because the inserts name no columns: two values fill name and
// object_name, and a third fills cloned_at. Columns without a value stay null, so a row inserted
// with two values counts as no clone.
const std::string createCollectionsTable = sqlx::CanonQ(
    "CREATE TABLE IF NOT EXISTS collections (\n"
    "\tname text NOT NULL,\n"
    "\tobject_name text,\n"
    "\tcloned_at TIMESTAMP,\n"
    "\tlast_modified_time TIMESTAMP,\n"
    "\t_doc jsonb,\n"
    "\tPRIMARY KEY (name)\n"
    ")");

// The cascades let one statement on collections move or remove its index rows too. The key on
// object_names means that no two rows can claim the same list of physical indexes.
const std::string createIndexesTable = sqlx::CanonQ(
    "CREATE TABLE IF NOT EXISTS indexes (\n"
    "\tname text,\n"
    "\tcollection_name text,\n"
    "\tobject_names text[],\n"
    "\tmetadata json,\n"
    "\tPRIMARY KEY (object_names),\n"
    "\tCONSTRAINT name_collection_uniqueness UNIQUE (name, collection_name),\n"
    "\tCONSTRAINT collection_name_fkey FOREIGN KEY (collection_name)\n"
    "\t\tREFERENCES collections (name) MATCH SIMPLE\n"
    "\t\tON UPDATE CASCADE\n"
    "\t\tON DELETE CASCADE\n"
    ")");

// NOT applies to the whole LIKE ANY test, so a name is dropped when a single pattern matches.
// Written as NOT LIKE ANY, the test would keep "postgres", because that name fails to match the
// other patterns.
const std::string selectDatabase = sqlx::CanonQ(
    "SELECT datname as db FROM pg_database WHERE datistemplate = false AND NOT datname LIKE ANY($1) ORDER BY db");

const std::string insertClonedCollectionResource =
    sqlx::CanonQ("INSERT INTO collections VALUES($1, $2, $3) ON CONFLICT DO NOTHING");

// Clearing cloned_at turns a clone into an ordinary collection, which makes it appear in the
// listings that require a null there.
const std::string updateClonedCollectionResource =
    sqlx::CanonQ("UPDATE collections SET name = $1, object_name = $2, cloned_at=NULL WHERE name = $3");

// The metadata takes $3, which moves the old name to $4; the builder's argument order must follow.
const std::string updateClonedCollectionResourceWithMetadata =
    sqlx::CanonQ("UPDATE collections SET name = $1, object_name = $2, cloned_at=NULL, _doc=$3 WHERE name = $4");

// The row is looked up by the same name and collection that are set, so in effect only
// object_names and metadata change. After a collection rename this finds the row only once the
// foreign key has carried the new name over.
const std::string updateIndexResource = sqlx::CanonQ(
    "UPDATE indexes SET name = $1, collection_name = $2, object_names = $3, metadata = $4 "
    "WHERE name = $1 AND collection_name = $2");

// The sort keeps all rows of one collection together, so a reader can group them in a single pass.
const std::string listResources = sqlx::CanonQ(
    "SELECT c.name, c.object_name, c.cloned_at, i.name, i.object_names, i.metadata\n"
    "FROM collections c LEFT OUTER JOIN indexes i ON c.name = i.collection_name\n"
    "WHERE c.cloned_at is NULL\n"
    "ORDER BY c.name, i.name");

const std::string listCollections = sqlx::CanonQ("SELECT name FROM collections WHERE cloned_at IS NULL ORDER BY name");

// The "~" operator matches anywhere in the name unless the expression is anchored: "ab" also
// selects "xaby".
const std::string listCollectionsWithRegex =
    sqlx::CanonQ("SELECT name FROM collections WHERE cloned_at IS NULL AND name ~ $1 ORDER BY name");

// SIMILAR TO must match the whole name, so this part accepts exactly one colon with text on both
// sides: "a:b" is listed even with a null cloned_at, "a:b:c" is not. PostgreSQL sorts nulls last
// in ascending order, so those rows come at the end.
const std::string listClonedCollections = sqlx::CanonQ(
    "SELECT name, cloned_at FROM collections\n"
    "WHERE cloned_at IS NOT NULL OR name SIMILAR TO '[^:]+:[^:]+'\n"
    "ORDER BY cloned_at");

namespace {

// Keeps the order of the values, which counts in array equality and therefore in the primary key
// on object_names.
sqlx::TextArray textArray(const std::vector<std::string>& values) {
  sqlx::TextArray a;
  a.values.reserve(values.size());
  for (const std::string& v : values) a.values.emplace_back(v);
  return a;
}

sqlx::Arg jsonArg(std::string json) { return ToCommandArg(jsonParam(std::move(json))); }

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  auto secs = time_point_cast<seconds>(us);
  // The cast to seconds rounds toward zero, which is upward for times before 1970. For -0.25 s it
  // gives 0; stepping back to -1 leaves a fraction of 750000 microseconds and prints
  // 23:59:59.750000, where the fraction would otherwise be negative.
  if (secs > us) secs -= seconds(1);
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form fills the local tm, so concurrent calls do not share a buffer.
  gmtime_r(&tt, &tm);
  return lib::format::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((us - secs).count()));
}

// Returns a row only if the database exists; isTenantDBCreatedSlow takes the not-found error of an
// empty result as a plain no.
sqlx::Command NewGetTenantDB(std::string_view tenant) {
  return sqlx::NewCommand("getTenantDB", "SELECT 1 FROM pg_database WHERE datname = $1", tenant);
}

sqlx::Command NewCheckTenantDBProvisioned() {
  return sqlx::NewCommand("checkTenantDBProvision", checkTenantDBProvisioned);
}

// The patterns travel as one array literal in a single argument, which the statement reads through
// ANY($1).
sqlx::Command NewListTenants() { return sqlx::NewCommand("listTenants", selectDatabase, internalDBsExpression); }

sqlx::Command NewCreateSchema(std::string_view user, std::string_view schema) {
  return sqlx::NewCommand("createSchema", lib::format::Sprintf("CREATE SCHEMA %s AUTHORIZATION %s",
                                                               QuoteIdentifier(schema), QuoteIdentifier(user)));
}

sqlx::Command NewCreateSchemaIfNotExists(std::string_view user, std::string_view schema) {
  return sqlx::NewCommand("createSchema", lib::format::Sprintf("CREATE SCHEMA IF NOT EXISTS %s AUTHORIZATION %s",
                                                               QuoteIdentifier(schema), QuoteIdentifier(user)));
}

sqlx::Command NewCreateCollectionResourceTable() {
  return sqlx::NewCommand("createCollectionResourcesTable", createCollectionsTable);
}

sqlx::Command NewCreateIndexResourceTable() {
  return sqlx::NewCommand("createIndexResourcesTable", createIndexesTable);
}

// An existing row of that name is left untouched, including its object_name, and the statement
// still succeeds.
sqlx::Command NewInsertCollectionResourceEntry(std::string_view collection, std::string_view table) {
  return sqlx::NewCommand("insertCollectionResource",
                          sqlx::CanonQ("INSERT INTO collections VALUES($1, $2) ON CONFLICT DO NOTHING"), collection,
                          table);
}

sqlx::Command NewInsertClonedCollectionResourceEntry(std::string_view collection, std::string_view table) {
  return NewInsertClonedCollectionResourceEntry(collection, table, std::chrono::system_clock::now());
}

sqlx::Command NewInsertClonedCollectionResourceEntry(std::string_view collection, std::string_view table,
                                                     std::chrono::system_clock::time_point clonedAt) {
  return sqlx::NewCommand("insertClonedCollectionResource", insertClonedCollectionResource, collection, table,
                          formatTimestamp(clonedAt));
}

// The conflict clause names no constraint, so it covers both the key on object_names and the
// uniqueness of name and collection; in either case the existing row stays.
sqlx::Command NewInsertIndexResourceEntry(std::string_view index, std::string_view collection,
                                          const std::vector<std::string>& indexes, std::string metadata) {
  return sqlx::NewCommand("insertIndexResource",
                          sqlx::CanonQ("INSERT INTO indexes VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING"), index,
                          collection, textArray(indexes), jsonArg(std::move(metadata)));
}

sqlx::Command NewUpdateIndexResourceEntry(std::string_view index, std::string_view collection,
                                          const std::vector<std::string>& indexes, std::string metadata) {
  return sqlx::NewCommand("updateIndexResource", updateIndexResource, index, collection, textArray(indexes),
                          jsonArg(std::move(metadata)));
}

// The statement wants the new name, the new table and then the old name, an order that differs
// from this parameter list.
sqlx::Command NewUpdateCollectionResourceEntry(std::string_view oldCollection, std::string_view newCollection,
                                               std::string_view newTable) {
  return sqlx::NewCommand("updateCollectionResource", updateClonedCollectionResource, newCollection, newTable,
                          oldCollection);
}

sqlx::Command NewUpdateCollectionResourceEntryWithMetadata(std::string_view oldCollection,
                                                           std::string_view newCollection, std::string metadata,
                                                           std::string_view newTable) {
  return sqlx::NewCommand("updateCollectionResource", updateClonedCollectionResourceWithMetadata, newCollection,
                          newTable, std::move(metadata), oldCollection);
}

// Deletes the index rows as well, through the cascade, but no physical table or index;
// DeleteCollection pairs it with NewDropTable.
sqlx::Command NewDeleteCollectionResourceEntry(std::string_view collection) {
  return sqlx::NewCommand("deleteCollectionResource", sqlx::CanonQ("DELETE FROM collections WHERE name = $1"),
                          collection);
}

// Touches the catalog row alone; the physical indexes need NewDropIndex.
sqlx::Command NewDeleteIndexResourceEntry(std::string_view index, std::string_view collection) {
  return sqlx::NewCommand("deleteIndexResource",
                          sqlx::CanonQ("DELETE FROM indexes WHERE name = $1 AND collection_name = $2"), index,
                          collection);
}

// A null _doc or an absent key yields SQL NULL and hence no row. A key that holds a JSON null is
// still present and does give a row.
sqlx::Command NewCheckCollectionConfiguredWithLookup(std::string_view collection) {
  return sqlx::NewCommand(
      "selectCollectionWithLookup",
      sqlx::CanonQ("SELECT name FROM collections WHERE name = $1 and _doc->'export_s3' IS NOT NULL"), collection);
}

sqlx::Command NewListResources() { return sqlx::NewCommand("listResources", listResources); }

// Only an absent expression selects the plain listing; an empty one is still passed to "~", where
// it matches each name.
sqlx::Command NewListCollections(std::optional<std::string_view> regex) {
  if (!regex) return sqlx::NewCommand("listCollections", listCollections);
  return sqlx::NewCommand("listCollectionsWithRegex", listCollectionsWithRegex, *regex);
}

// The outer join starts from collections, so a collection without indexes gives one row of nulls
// and an unknown one gives none. ListIndexesWithOpType relies on that difference.
sqlx::Command NewListIndexes(std::string_view collection) {
  return sqlx::NewCommand("listIndexes",
                          sqlx::CanonQ("SELECT i.name, i.object_names, i.metadata FROM collections c "
                                       "LEFT OUTER JOIN indexes i ON c.name = i.collection_name "
                                       "WHERE c.name = $1 ORDER BY c.name, i.name"),
                          collection);
}

// Both name and table must match, so a row whose name now belongs to another table is not stamped.
// A mismatch updates nothing and raises no error.
sqlx::Command NewUpdateLastModifiedTimeWithCurrentTime(std::string_view collection, std::string_view table) {
  return sqlx::NewCommand(
      "updateLastModifiedTimeWithCurrentTime",
      "UPDATE collections SET last_modified_time = current_timestamp WHERE name = $1 AND object_name = $2", collection,
      table);
}

sqlx::Command NewSelectExportMetadata(std::string_view collection, std::string_view table) {
  return sqlx::NewCommand("selectExportMetadata", "SELECT _doc FROM collections WHERE name = $1 AND object_name = $2",
                          collection, table);
}

sqlx::CommandSet NewCatalogChangeSet(std::string operation, size_t capacity, std::chrono::milliseconds lockTimeout) {
  // The extra slot is for the timeout statement, so callers count only their own commands: a
  // capacity of 2 becomes 3.
  sqlx::CommandSet set = sqlx::NewCommandSet(std::move(operation), capacity + 1);
  // SET takes no parameters; the value is a number written here.
  if (lockTimeout.count() > 0) {
    // SET LOCAL lasts until the transaction ends, so the limit does not linger on a pooled
    // connection. PostgreSQL reads a bare number here as milliseconds, the unit of lockTimeout.
    set.AddCommand(sqlx::NewCommand("setLockTimeout", lib::format::Sprintf("SET LOCAL lock_timeout = %d",
                                                                           static_cast<int64_t>(lockTimeout.count()))));
  }
  return set;
}

sqlx::Command NewCreateTable(std::string_view ns, std::string_view table) {
  return sqlx::NewCommand(
      "createTable",
      lib::format::Sprintf("CREATE TABLE %s.%s (%s bigserial, %s varchar(%d) DEFAULT 'nobody' NOT NULL, %s text, "
                           "%s jsonb, %s bigint DEFAULT 0, PRIMARY KEY(%[4]s, %[6]s));",
                           QuoteIdentifier(ns), QuoteIdentifier(table), kColumnId, kColumnUser, static_cast<int>(MaxUserSize),
                           kColumnKey, kColumnDoc, kColumnVersion));
}

// A missing table is passed over without an error, unlike in NewDropTable, so a caller that needs
// the table must notice its absence some other way.
sqlx::Command NewAlterTableName(std::string_view ns, std::string_view table, std::string_view newTable) {
  return sqlx::NewCommand("alterTableName",
                          lib::format::Sprintf("ALTER TABLE IF EXISTS %s.%s RENAME TO %s", QuoteIdentifier(ns),
                                               QuoteIdentifier(table), QuoteIdentifier(newTable)));
}

sqlx::Command NewDropTable(std::string_view ns, std::string_view table) {
  return sqlx::NewCommand("dropTable",
                          lib::format::Sprintf("DROP TABLE %s.%s", QuoteIdentifier(ns), QuoteIdentifier(table)));
}

// Writes one parenthesised expression per field, followed by its direction for a b-tree. Two
// fields a ASC and b DESC end up as ((a-expression) ASC,(b-expression) DESC). Any failure returns
// the error and discards the partial text.
lib::Result<sqlx::Command> NewCreateIndex(std::string_view ns, std::string_view table, std::string_view index,
                                          std::span<const IndexFieldDefinition> fields, IndexType indexType,
                                          RHSKind rhs) {
  Statement s = newStatement("createIndex");
  s.Cmd = lib::format::Sprintf(
      indexType == GinIndex ? "CREATE INDEX %s ON %s.%s using GIN (" : "CREATE INDEX %s ON %s.%s (",
      QuoteIdentifier(index), QuoteIdentifier(ns), QuoteIdentifier(table));
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    // GIN has no operator class for the plain columns; the b-tree indexes
    // of the same logical index cover them.
    if (indexType == GinIndex && isColumnField(fields[i].Field)) continue;
    // The comma depends on what has been written, not on i: for GIN over _user and title, _user is
    // skipped and title must start the list without a comma.
    if (!first) s.Cmd += ',';
    first = false;
    s.Cmd += '(';
    if (lib::Error err = s.formatFieldAndType(fields[i].Field, rhs, false)) return err;
    s.Cmd += ") ";
    if (indexType == GinIndex) continue;
    // The direction is written into the text as it stands: only the two
    // keywords may pass.
    const std::string& direction = fields[i].Direction;
    if (direction != SortAscending.String() && direction != SortDescending.String()) {
      return errors::New("InvalidFields", "invalid value %q for sort direction", direction);
    }
    s.Cmd += direction;
  }
  s.Cmd += ')';
  return sqlx::Command("createIndex", std::move(s.Cmd));
}

bool isColumnField(std::string_view field) {
  return field == kColumnId || field == kColumnUser || field == kColumnKey;
}

// For _id and _user this is false, as it is for no fields at all; adding title makes it true.
// Where it is false, NewCreateIndex would write a GIN statement with an empty field list, so ask
// here first.
bool hasDocumentField(std::span<const IndexFieldDefinition> fields) {
  for (const IndexFieldDefinition& f : fields) {
    if (!isColumnField(f.Field)) return true;
  }
  return false;
}

// The new name carries no schema, since a rename leaves the index where it is. IF EXISTS lets
// ReplaceCollection try all three physical names without knowing which ones were created.
sqlx::Command NewAlterIndexName(std::string_view ns, std::string_view index, std::string_view newName) {
  return sqlx::NewCommand("alterIndexName",
                          lib::format::Sprintf("ALTER INDEX IF EXISTS %s.%s RENAME TO %s", QuoteIdentifier(ns),
                                               QuoteIdentifier(index), QuoteIdentifier(newName)));
}

// Dropping an index that does not exist succeeds, so each possible physical name can be tried in
// turn.
sqlx::Command NewDropIndex(std::string_view ns, std::string_view index) {
  return sqlx::NewCommand("dropIndex", lib::format::Sprintf("DROP INDEX IF EXISTS %s.%s", QuoteIdentifier(ns),
                                                            QuoteIdentifier(index)));
}

}  // namespace ambry
