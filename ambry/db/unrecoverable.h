// Faults that neither start-up nor a request can recover from (a failed
// credential fetch when a single-tenant pool is opened, a migration operation
// of the single-tenant strategy): the process ends at once, with the message
// on standard error, wherever it happens.
// Thread-safe.
#pragma once

#include <string_view>

namespace ambry {

// Flushes the logs, writes message and a line feed to standard error and
// exits with status 1 without unwinding.
[[noreturn]] void unrecoverable(std::string_view message);

}  // namespace ambry
