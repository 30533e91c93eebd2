/*
 * Pairs each size query with its arguments; the database size is asked by name, so one connection
 * can measure other databases too.
 */
#include "ambry/catalog/stats_commands.h"

#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/catalog_definitions.h"
#include "ambry/catalog/metadata_commands.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;

sqlx::Command NewSelectTableIndexStats(std::string_view table) {
  return sqlx::NewCommand("selectTableIndexStats", selectIndexes, kTenantNamespace, table);
}

// PostgreSQL raises an error when no database has this name.
sqlx::Command NewSizeCheck(std::string_view dbName) {
  return sqlx::NewCommand("sizeCheck", "SELECT pg_database_size($1)", dbName);
}

sqlx::Command NewAllSizesCheck() {
  return sqlx::NewCommand("allSizesCheck", selectDatabaseSizes, internalDBsExpression);
}

}  // namespace ambry
