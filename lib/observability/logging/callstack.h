// The call stack of the current thread as text, one frame per line
// ("function (module+offset)"). Written as "callstack" on fatal entries and
// by the panic guards of the request chain.
// Thread-safe.
#pragma once

#include <string>

namespace lib::observability::logging {

// Leaves out this function's own frame and `skip` frames above it.
std::string Callstack(int skip = 0);

}  // namespace lib::observability::logging
