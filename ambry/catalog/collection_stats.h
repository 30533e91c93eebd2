// Sizes and counters of a tenant's storage read from PostgreSQL: a
// collection's sizes, row count, last write time and index sizes, a ping of
// the tenant's database, and the sizes of one tenant database, one
// collection table and every tenant database at once. Nothing is kept
// between calls.
// Used by the statistics operations, the storage limits and the
// database-size checker.
// Thread-safe: every call runs on its caller's task and shares nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry {

// The tenant database's size in bytes, read on the tenant's reader.
lib::Result<int64_t> getDatabaseSize(const lib::Context& ctx, std::string_view tenant);
// The collection table's data size in bytes (no indexes), read on the
// reader; a reader that does not know the table ("NoSuchCollection") is
// asked again on the writer.
lib::Result<int64_t> getCollectionSize(const lib::Context& ctx, std::string_view tenant, std::string_view collection);

// Database name to size in bytes; databases whose size is NULL are left
// out. A database dropped meanwhile fails a run, which is then repeated (a
// few times). On a failure while reading rows, the sizes read so far come
// with it.
struct DatabaseSizes {
  std::unordered_map<std::string, int64_t> sizes;
  lib::Error err;
};
DatabaseSizes getAllDatabaseSizes(const lib::Context& ctx);

// Data size, total index size and row count of a collection table.
struct TableStats {
  int64_t dataSize = 0;
  int64_t indexSize = 0;
  int64_t count = 0;
};

// latest: an exact row count; otherwise the planner's estimate (exact for a
// table never analysed). pinReadToWrite reads on the writer. A tenant
// without a database or a missing table gives "NoSuchCollection".
lib::Result<TableStats> GetTableStats(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                                      bool pinReadToWrite, bool latest);
// "YYYY/MM/DD HH24:MI:SS.US": the catalog's time, else the newest commit
// time of the table's rows (stored in the catalog for later calls), else
// empty.
lib::Result<std::string> GetLastModifiedTime(const lib::Context& ctx, std::string_view tenant,
                                             std::string_view collection, bool pinReadToWriter);
// Physical index name to size in bytes; empty for a missing table. An index
// dropped meanwhile is left out.
lib::Result<std::unordered_map<std::string, int64_t>> GetTableIndexStats(const lib::Context& ctx,
                                                                         std::string_view tenant,
                                                                         std::string_view collection,
                                                                         bool pinReadToWriter);
// Pings the tenant's reader. A tenant that does not exist passes in
// multi-tenant mode and is "ServerUnavailable" in single-tenant mode.
lib::Error Ping(const lib::Context& ctx, std::string_view tenant);

}  // namespace ambry
