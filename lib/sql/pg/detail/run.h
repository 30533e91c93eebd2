// Internal: the statement runners shared by Conn, Tx and Pool.
// Not thread-safe: the session belongs to the caller for the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/detail/session.h"
#include "lib/sql/pg/params.h"
#include "lib/sql/pg/rows.h"

namespace lib::sql::pg::detail {

Result<int64_t> RunExec(Session& s, const Context& ctx, std::string_view sql, const Params& params);
// keep: owner of the connection (a pool lease), released after the rows.
Result<Rows> RunQuery(Session& s, const Context& ctx, std::string_view sql, const Params& params,
                      QueryOptions options, std::shared_ptr<void> keep);
Result<Row> RunQueryRow(Session& s, const Context& ctx, std::string_view sql, const Params& params);

}  // namespace lib::sql::pg::detail
