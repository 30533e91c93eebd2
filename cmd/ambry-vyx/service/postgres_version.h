// The PostgreSQL server's major version, read at start so that feature
// switches whose default depends on it can be loaded.
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <utility>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/sql/sqlx/db.h"

namespace ambry_vyx::service {

// "SHOW server_version_num;" divided by 10000: 150004 gives 15, 90624 gives
// 9; -1 and no error without a row; 0 and the scan's error for a value that
// is not an integer. The select's error is returned with -1.
std::pair<int64_t, lib::Error> readPostgresVersion(const lib::Context& ctx, const lib::sql::sqlx::DB& db);

}  // namespace ambry_vyx::service
