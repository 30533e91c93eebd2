/*
 * Asks the connected PostgreSQL for its numeric version and cuts it down to the major number. The
 * row callback hands the number out through a captured local, and the function returns that local
 * beside the select's own error. The version is logged whether or not the select failed.
 */
#include "cmd/ambry-vyx/service/postgres_version.h"

#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry_vyx::service {

namespace logging = lib::observability::logging;

std::pair<int64_t, lib::Error> readPostgresVersion(const lib::Context& ctx, const lib::sql::sqlx::DB& db) {
  int64_t version = -1;
  const std::string query = "SHOW server_version_num;";
  lib::Error err = db.Select(ctx, lib::sql::sqlx::NewCommand("Fetch root server version", query),
                             [&](lib::sql::pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
                               // Leaving here keeps version at its initial -1, which tells "no
                               // row" apart from the 0 of a failed scan; rows.Err() carries a
                               // failure that ended the rows early.
                               if (!rows.Next()) return {0, rows.Err()};
                               int64_t number = 0;
                               lib::Error scan = lib::sql::sqlx::ScanRow(rows, number);
                               if (scan) logging::From(ctx).Error(scan, "Failed reading the Postgres version");
                               version = scan ? 0 : number / 10000;
                               return {1, scan};
                             });
  if (err) {
    logging::From(ctx).Error(err, lib::format::Sprintf("Failed to fetch Postgres version from cmd: %v", query));
  }
  logging::From(ctx).Info("Received Postgres version. ", "postgresVersion", version);
  return {version, err};
}

}  // namespace ambry_vyx::service
