// dbError: turns whatever the database layer reported into a service error,
// so that API clients see a stable code and message instead of driver text.
// Every tenant, admin and service-state operation ends here. It logs the
// notable conditions through the context's logger and, for cancelled or
// timed-out calls, triggers the throttled pool diagnostics.
// Thread-safe: stateless; the diagnostics trigger keeps its own lock.
#pragma once

#include <string>

#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace ambry {

// Empty for no error. Otherwise the cause chain is walked from the outside
// in, and the first failure that is a service error (returned itself), a
// PostgreSQL server error, a network error or the no-row error is mapped by
// the table in db_error.cc: a driver failure wrapped with context maps as
// the driver failure. A chain with none of them is mapped by the context's
// end (cancellation; deadline, or the deadline error anywhere in the chain),
// else to ErrServer.
lib::Error dbError(const lib::Context& ctx, const lib::Error& err);

// The type name logged for a failure ("*pg.PgError", ...); empty for none.
std::string failureTypeName(const lib::Error& err);

}  // namespace ambry
