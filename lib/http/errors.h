// Failures of the HTTP layer that callers test for by identity.
// Thread-safe: the values are immutable.
#pragma once

#include "lib/errors/error.h"

namespace lib::http {

// The client went away (or the connection was cut) before the answer was
// complete: what ResponseWriter::Write and body reads return then. Test
// with err.Is(ErrClientClosed()); wrapped forms say why (a write deadline).
const Error& ErrClientClosed();

}  // namespace lib::http
