// How a failed call to the quota service is logged: a time-out, told by the
// transport's failure kind, at warning level, anything else at error level.
// Thread-safe: a plain function.
#pragma once

#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"

namespace libx::quotax::detail {

void logTimeoutOrError(const lib::observability::logging::Logger& log, const lib::Error& err,
                       lib::observability::logging::LogMessage warning, lib::observability::logging::LogMessage error);

}  // namespace libx::quotax::detail
