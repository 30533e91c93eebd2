// Sizes and counters of a tenant's storage read from PostgreSQL: one tenant
// database, one collection table and every tenant database at once. Nothing
// is kept between calls.
// Used by the storage limits and the database-size checker.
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
// out. On a failure while reading rows, the sizes read so far come with it.
struct DatabaseSizes {
  std::unordered_map<std::string, int64_t> sizes;
  lib::Error err;
};
DatabaseSizes getAllDatabaseSizes(const lib::Context& ctx);

}  // namespace ambry
