#include "ambry/catalog/collection_stats.h"

#include <optional>
#include <utility>

#include "ambry/catalog/catalog_definitions.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/stats_commands.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_text.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

sqlx::Command tableSizeCheck(std::string_view ns, std::string_view table) {
  std::string name;
  AppendSingleQuotesDoubled(name, QuoteIdentifier(ns) + "." + QuoteIdentifier(table));
  return sqlx::NewCommand("tableSizeCheck", "SELECT pg_relation_size('" + name + "')");
}

// Every row's single column overwrites size.
sqlx::QueryCallback readSize(int64_t& size) {
  return [&size](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      if (lib::Error err = sqlx::ScanRow(rows, size)) return std::pair{n, err};
    }
    return std::pair{n, rows.Err()};
  };
}

lib::Result<int64_t> selectSize(const lib::Context& ctx, const TenantDB& db, const sqlx::Command& cmd) {
  int64_t size = 0;
  if (lib::Error err = db.Select(ctx, cmd, readSize(size))) return err;
  return size;
}

}  // namespace

lib::Result<int64_t> getDatabaseSize(const lib::Context& ctx, std::string_view tenant) {
  return selectSize(ctx, *DB(tenant, Read), NewSizeCheck(tenant));
}

lib::Result<int64_t> getCollectionSize(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  const sqlx::Command cmd = tableSizeCheck(kTenantNamespace, HashedCollectionName(collection));
  lib::Result<int64_t> size = selectSize(ctx, *DB(tenant, Read), cmd);
  // A replica may not have the new table yet; the writer has.
  if (!size && size.error().failure() == errors::ErrNoSuchCollection.failure()) size = selectSize(ctx, *DB(tenant, Write), cmd);
  return size;
}

DatabaseSizes getAllDatabaseSizes(const lib::Context& ctx) {
  DatabaseSizes out;
  out.err = adminSelect(ctx, NewAllSizesCheck(), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::string name;
      std::optional<int64_t> size;
      if (lib::Error err = sqlx::ScanRow(rows, name, size)) return std::pair{n, err};
      if (!size) {
        logging::From(ctx).Info("Database size reported as null, skipping db size refresh", "tenant", name);
        continue;
      }
      out.sizes[std::move(name)] = *size;
    }
    return std::pair{n, rows.Err()};
  });
  return out;
}

}  // namespace ambry
