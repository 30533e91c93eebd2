// Statements of the tenant catalog: the layout of a tenant database (schema
// "tenant" with one table per collection, the catalog tables "collections"
// and "indexes" in "public") and the commands that create, list, rename and
// drop it. Builders never touch the database; schema, table and index names
// are written as quoted identifiers and every other value travels as a
// positional argument.
// Used by the catalog operations and the record store.
// Thread-safe: builders keep no state; the SQL texts are constants.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "ambry/query/statement.h"
#include "lib/errors/result.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

// The LIKE patterns of databases that are never tenants.
inline constexpr std::string_view internalDBsExpression = "{postgres,rdsadmin,%sys$_ambry}";

// SQL texts, one line each.
extern const std::string checkTenantDBProvisioned;
extern const std::string createCollectionsTable;
extern const std::string createIndexesTable;
extern const std::string selectDatabase;
extern const std::string insertClonedCollectionResource;
extern const std::string updateClonedCollectionResource;
extern const std::string updateClonedCollectionResourceWithMetadata;
extern const std::string updateIndexResource;
extern const std::string listResources;
extern const std::string listCollections;
extern const std::string listCollectionsWithRegex;
extern const std::string listClonedCollections;

// Databases and tenant layout.
lib::sql::sqlx::Command NewGetTenantDB(std::string_view tenant);
lib::sql::sqlx::Command NewCheckTenantDBProvisioned();
lib::sql::sqlx::Command NewListTenants();
lib::sql::sqlx::Command NewCreateSchema(std::string_view user, std::string_view schema);
lib::sql::sqlx::Command NewCreateSchemaIfNotExists(std::string_view user, std::string_view schema);
lib::sql::sqlx::Command NewCreateCollectionResourceTable();
lib::sql::sqlx::Command NewCreateIndexResourceTable();

// Catalog rows.
lib::sql::sqlx::Command NewInsertCollectionResourceEntry(std::string_view collection, std::string_view table);
// $3 is the clone time: now, in UTC.
lib::sql::sqlx::Command NewInsertClonedCollectionResourceEntry(std::string_view collection, std::string_view table);
lib::sql::sqlx::Command NewInsertClonedCollectionResourceEntry(std::string_view collection, std::string_view table,
                                                               std::chrono::system_clock::time_point clonedAt);
lib::sql::sqlx::Command NewInsertIndexResourceEntry(std::string_view index, std::string_view collection,
                                                    const std::vector<std::string>& indexes, std::string metadata);
lib::sql::sqlx::Command NewUpdateIndexResourceEntry(std::string_view index, std::string_view collection,
                                                    const std::vector<std::string>& indexes, std::string metadata);
lib::sql::sqlx::Command NewUpdateCollectionResourceEntry(std::string_view oldCollection, std::string_view newCollection,
                                                         std::string_view newTable);
lib::sql::sqlx::Command NewUpdateCollectionResourceEntryWithMetadata(std::string_view oldCollection,
                                                                     std::string_view newCollection,
                                                                     std::string metadata, std::string_view newTable);
lib::sql::sqlx::Command NewDeleteCollectionResourceEntry(std::string_view collection);
lib::sql::sqlx::Command NewDeleteIndexResourceEntry(std::string_view index, std::string_view collection);
// A row when the collection's catalog row holds an export configuration.
lib::sql::sqlx::Command NewCheckCollectionConfiguredWithLookup(std::string_view collection);
lib::sql::sqlx::Command NewListIndexes(std::string_view collection);
// Every collection that is no clone, with its indexes (a null index name for
// a collection without any).
lib::sql::sqlx::Command NewListResources();
// The names of the collections that are no clones; with a regular
// expression, those it matches (case-sensitive POSIX, operator "~").
lib::sql::sqlx::Command NewListCollections(std::optional<std::string_view> regex = std::nullopt);
// Collection metadata of the row (name $1, object_name $2).
lib::sql::sqlx::Command NewUpdateLastModifiedTimeWithCurrentTime(std::string_view collection, std::string_view table);
lib::sql::sqlx::Command NewSelectExportMetadata(std::string_view collection, std::string_view table);

// A set for a change of collection tables or indexes: its first statement
// bounds every lock wait of the transaction to lockTimeout (none when 0), so
// a change behind an open cursor fails, rather than queueing every later
// read of the table behind its own wait.
lib::sql::sqlx::CommandSet NewCatalogChangeSet(std::string operation, size_t capacity,
                                               std::chrono::milliseconds lockTimeout);

// Collection tables and physical indexes.
lib::sql::sqlx::Command NewCreateTable(std::string_view ns, std::string_view table);
lib::sql::sqlx::Command NewAlterTableName(std::string_view ns, std::string_view table, std::string_view newTable);
lib::sql::sqlx::Command NewDropTable(std::string_view ns, std::string_view table);
// One physical index over the fields' jsonb (RHSNone) or text (RHSString)
// expressions; GIN indexes carry no directions and leave out the plain
// columns _id, _key and _user. Fails on a field that is empty or begins
// with "$".
lib::Result<lib::sql::sqlx::Command> NewCreateIndex(std::string_view ns, std::string_view table, std::string_view index,
                                                    std::span<const IndexFieldDefinition> fields, IndexType indexType,
                                                    RHSKind rhs);
// _id, _key or _user: a column of its own, not a document field.
bool isColumnField(std::string_view field);
// Whether a GIN index over the fields has anything to index.
bool hasDocumentField(std::span<const IndexFieldDefinition> fields);
lib::sql::sqlx::Command NewAlterIndexName(std::string_view ns, std::string_view index, std::string_view newName);
lib::sql::sqlx::Command NewDropIndex(std::string_view ns, std::string_view index);

// A timestamp without time zone: "YYYY-MM-DD HH:MM:SS.ffffff" in UTC.
std::string formatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace ambry
