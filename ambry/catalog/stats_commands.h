// Statements that read the sizes of a tenant's storage: the physical indexes
// of a collection table, one tenant database and every tenant database.
// Used by the collection statistics and the storage limits.
// Thread-safe: builders keep no state.
#pragma once

#include <string_view>

#include "lib/sql/sqlx/command.h"

namespace ambry {

// Each row: an index name of "tenant".table and its size in bytes.
lib::sql::sqlx::Command NewSelectTableIndexStats(std::string_view table);
// One row: the size in bytes of the database named dbName.
lib::sql::sqlx::Command NewSizeCheck(std::string_view dbName);
// Each row: a tenant database's name and its size in bytes (NULL possible).
// The server's own and the service's internal databases are left out.
lib::sql::sqlx::Command NewAllSizesCheck();

}  // namespace ambry
