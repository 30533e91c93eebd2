// Faults that the service cannot recover from (a failed credential fetch or
// refused settings when a single-tenant pool is opened, a migration
// operation of the single-tenant strategy). During start-up the process ends
// at once with the message on standard error. Once the program has marked
// start-up over (EndStartup, right before it serves), the fault is thrown to
// the request's panic guard instead, which answers that request 500: one
// request's fault never stops the service of every tenant.
// Thread-safe: the phase flag is set once and read atomically.
#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace ambry {

// Marks start-up over; called once by the program before it starts serving.
void EndStartup();
// True until EndStartup.
bool InStartup();

// During start-up: flushes the logs, writes the failure's message and a line
// feed to standard error and exits with status 1 without unwinding.
// Afterwards: throws err (a lib::Error, cause attached) for the panic guard.
[[noreturn]] void unrecoverable(const lib::Error& err);
[[noreturn]] void unrecoverable(std::string_view message);

}  // namespace ambry
