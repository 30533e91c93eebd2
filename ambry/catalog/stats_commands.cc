#include "ambry/catalog/stats_commands.h"

#include <string>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/catalog_definitions.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;

namespace {

const std::string& indexSizesText() {
  static const std::string text = sqlx::CanonQ(
      "SELECT indexname, pg_table_size('\"' || schemaname || '\".\"' || indexname || '\"')\n"
      "FROM pg_indexes WHERE schemaname=$1 AND tablename=$2");
  return text;
}

const std::string& databaseSizesText() {
  static const std::string text = sqlx::CanonQ(
      "SELECT pg_database.datname as \"db_name\", pg_database_size(pg_database.datname) as \"db_size\"\n"
      "FROM pg_database\n"
      "WHERE pg_database.datistemplate=false AND NOT pg_database.datname LIKE ANY($1)");
  return text;
}

}  // namespace

sqlx::Command NewSelectTableIndexStats(std::string_view table) {
  return sqlx::NewCommand("selectTableIndexStats", indexSizesText(), kTenantNamespace, table);
}

sqlx::Command NewSizeCheck(std::string_view dbName) {
  return sqlx::NewCommand("sizeCheck", "SELECT pg_database_size($1)", dbName);
}

sqlx::Command NewAllSizesCheck() {
  return sqlx::NewCommand("allSizesCheck", databaseSizesText(), internalDBsExpression);
}

}  // namespace ambry
