/*
 * Reads sizes, counters and times from PostgreSQL, with row callbacks that return how many rows
 * they read and the error that stopped them. Collection names are turned into physical table names
 * by hashing before they go into a statement that addresses a table. The calls for a collection's
 * statistics first make sure the tenant exists, then pick the reader or the writer from the
 * caller's pin flag. Statements that list objects and size them by name are rerun a bounded number
 * of times, because an object dropped meanwhile fails the whole statement. Results live in locals;
 * the last modified time is also written back to the catalog.
 */
#include "ambry/catalog/collection_stats.h"

#include <optional>
#include <utility>

#include "ambry/catalog/catalog_definitions.h"
#include "ambry/catalog/catalog.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/metadata_commands.h"
#include "ambry/catalog/stats_commands.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/db/connection_strategy.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

// Every row's single column overwrites size.
sqlx::QueryCallback readSize(int64_t& size) {
  // The callback holds size by reference, so the variable must outlive the Select that runs it. A
  // result without rows leaves it untouched, which selectSize reports as 0.
  return [&size](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      if (lib::Error err = sqlx::ScanRow(rows, size)) return std::pair{n, err};
    }
    // Next() also ends the loop when reading fails midway, so the error is asked for after the
    // loop.
    return std::pair{n, rows.Err()};
  };
}

lib::Result<int64_t> selectSize(const lib::Context& ctx, const TenantDB& db, const sqlx::Command& cmd) {
  int64_t size = 0;
  if (lib::Error err = db.Select(ctx, cmd, readSize(size))) return err;
  return size;
}

// A statement that lists catalog rows and asks each one's size by name fails
// when an object is dropped in between: its row was seen, its name no longer
// resolves (mapped to vanished). Run again, it no longer lists the object.
template <typename Run>
void rerunWhileListedObjectsVanish(const lib::Error& vanished, Run run) {
  // The bound stops endless reruns under constant churn. run keeps its own result and must reset
  // it on entry; after the tenth vanished object its caller is left with that last error.
  constexpr int kAttempts = 10;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!run().Is(vanished)) return;
  }
}

DatabaseSizes selectAllDatabaseSizes(const lib::Context& ctx) {
  DatabaseSizes out;
  // The listing spans the databases of many tenants, so it goes through adminSelect and not
  // through one tenant's handle. A scan error leaves the sizes gathered so far in out.
  out.err = adminSelect(ctx, NewAllSizesCheck(), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::string name;
      std::optional<int64_t> size;
      if (lib::Error err = sqlx::ScanRow(rows, name, size)) return std::pair{n, err};
      // A NULL is skipped, not stored as 0, so that an unknown size can't pass for an empty
      // database.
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

}  // namespace

lib::Result<int64_t> getDatabaseSize(const lib::Context& ctx, std::string_view tenant) {
  return selectSize(ctx, *DB(tenant, Read), NewSizeCheck(tenant));
}

lib::Result<int64_t> getCollectionSize(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  const sqlx::Command cmd = NewTableSizeCheck(kTenantNamespace, HashedCollectionName(collection));
  lib::Result<int64_t> size = selectSize(ctx, *DB(tenant, Read), cmd);
  // A replica may not have the new table yet; the writer has.
  if (!size && size.error().failure() == errors::ErrNoSuchCollection.failure()) {
    // The writer's answer replaces the reader's, errors included, so a table missing on both still
    // ends as "no such collection". Other reader errors are returned without this second try.
    size = selectSize(ctx, *DB(tenant, Write), cmd);
  }
  return size;
}

DatabaseSizes getAllDatabaseSizes(const lib::Context& ctx) {
  DatabaseSizes out;
  rerunWhileListedObjectsVanish(errors::ErrDbObjectNotFound, [&] {
    // The whole struct is replaced on each run, so sizes of a failed run do not mix with those of
    // the next.
    out = selectAllDatabaseSizes(ctx);
    return out.err;
  });
  return out;
}

lib::Result<TableStats> GetTableStats(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                                      bool pinReadToWrite, bool latest) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  const sqlx::Command cmd = latest ? NewSelectTableStats(kTenantNamespace, table)
                                   : NewSelectEstimatedTableStats(kTenantNamespace, table);
  TableStats stats;
  lib::Error err = DB(tenant, pinReadToWrite ? Write : Read)->Select(ctx, cmd, [&stats](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      if (lib::Error e = sqlx::ScanRow(rows, stats.dataSize, stats.indexSize, stats.count)) return std::pair{n, e};
    }
    return std::pair{n, rows.Err()};
  });
  if (err) return err;
  return stats;
}

lib::Result<std::string> GetLastModifiedTime(const lib::Context& ctx, std::string_view tenant,
                                             std::string_view collection, bool pinReadToWriter) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  // One handle serves both reads below, so the catalog time and the commit time come from the same
  // side.
  const TenantDBHandle db = DB(tenant, pinReadToWriter ? Write : Read);
  const logging::Logger log = logging::From(ctx);
  std::string modified;
  // Every row's time overwrites the result; a NULL leaves it.
  const auto readTimes = [&](std::string_view nullMessage) {
    // modified and log are held by reference; this works because both Selects finish before the
    // function returns.
    return [&modified, &log, nullMessage](pg::Rows& rows) {
      int64_t n = 0;
      while (rows.Next()) {
        ++n;
        std::optional<std::string> t;
        if (lib::Error e = sqlx::ScanRow(rows, t)) return std::pair{n, e};
        if (t) {
          modified = std::move(*t);
        } else {
          log.Info(nullMessage);
        }
      }
      return std::pair{n, rows.Err()};
    };
  };
  if (lib::Error err =
          db->Select(ctx, NewSelectLastModifiedTime(collection, table), readTimes("Last modified time is not set"))) {
    return err;
  }
  // An empty string stands for "no time yet". A time from the catalog ends the call here, without
  // looking at the table's rows.
  if (!modified.empty()) return modified;
  if (lib::Error err = db->Select(ctx, NewSelectCommitTime(kTenantNamespace, table),
                                  readTimes("Last commit time reported as null"))) {
    return err;
  }
  // Without a commit time there is nothing to store, so a later call goes through both reads
  // again.
  if (modified.empty()) return modified;
  // The store goes to the writer even when the reads were on the reader. If it fails, the caller
  // gets that error and not the time.
  if (lib::Error err =
          DB(tenant, Write)->Exec(ctx, NewUpdateLastModifiedTimeWithCommitTime(collection, table, modified))) {
    return err;
  }
  return modified;
}

lib::Result<std::unordered_map<std::string, int64_t>> GetTableIndexStats(const lib::Context& ctx,
                                                                         std::string_view tenant,
                                                                         std::string_view collection,
                                                                         bool pinReadToWriter) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const TenantDBHandle db = DB(tenant, pinReadToWriter ? Write : Read);
  const sqlx::Command cmd = NewSelectTableIndexStats(HashedCollectionName(collection));
  std::unordered_map<std::string, int64_t> sizes;
  lib::Error err;
  // A missing table lists no index; "no such collection" comes only from an
  // index or table dropped while the statement runs. One dropped after its
  // name resolved has no size: it is left out.
  rerunWhileListedObjectsVanish(errors::ErrNoSuchCollection, [&] {
    // A failed run may have stored some sizes already, perhaps of an index that is gone by the
    // next run.
    sizes.clear();
    err = db->Select(ctx, cmd, [&sizes](pg::Rows& rows) {
      int64_t n = 0;
      while (rows.Next()) {
        ++n;
        std::string name;
        std::optional<int64_t> size;
        if (lib::Error e = sqlx::ScanRow(rows, name, size)) return std::pair{n, e};
        if (size) sizes[std::move(name)] = *size;
      }
      return std::pair{n, rows.Err()};
    });
    return err;
  });
  if (err) return err;
  return sizes;
}

lib::Error Ping(const lib::Context& ctx, std::string_view tenant) {
  // Existence is settled first: a failed check is returned as it is, an existing tenant is pinged,
  // and for a missing one the connection mode decides.
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  if (*created) return DB(tenant, Read)->Ping(ctx);
  if (GetConnectionStrategy()->IsSingleTenant()) {
    return errors::New("ServerUnavailable", "tenant database or required schema is not provisioned");
  }
  return {};
}

}  // namespace ambry
