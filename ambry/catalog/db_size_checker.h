// The database-size checker: a background task that reads the sizes of all
// tenant databases every SizeCheckInterval seconds, publishes them as the
// DBSizes gauge and refreshes the cached sizes of existing storage limiters.
// It is not part of the server's shutdown wait; it ends when its runtime
// stops (at process exit) or when its task is stopped.
// Thread-safe: runs concurrently with the request tasks that use the limiters.
#pragma once

#include "ambry/catalog/tenant_limiters.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"

namespace ambry {

// One run: a failed size query changes nothing. Creates no limiter.
void updateDBSizesRoutine(const lib::Context& ctx, TenantLimiters& limiters = processLimiters());

// Starts the checker on rt; the first run comes one period after the start.
// A period that is not positive is refused.
lib::Result<lib::runtime::Task> RunUpdateDBSizeChecker(lib::runtime::Runtime& rt = lib::runtime::Default(),
                                                       TenantLimiters& limiters = processLimiters());

}  // namespace ambry
