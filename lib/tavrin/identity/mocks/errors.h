// The fixed failures of the in-memory identity service. Each is one
// process-wide value made once; operations return that very value, so
// callers compare by identity (Error::Is). Their text is the JSON form of
// the identity error record.
// Thread-safe: immutable values.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace lib::tavrin::identity::mocks {

const Error& ErrMockNotImplemented();      // 501 "Not Implemented for Mock"
const Error& ErrMockNotAuthorized();       // 401 "Not Authorized for Mock"
const Error& ErrMockNotFound();            // 404 "Not Found for Mock"
const Error& ErrMockNotFoundTrovaError();  // the same value as ErrMockNotFound
const Error& ErrMockConflict();            // 409 "Conflict for Mock"
const Error& ErrMockForbidden();           // 403, no message

// "mock" followed by a random version-4 UUID in canonical lower-case form
// (40 characters), from the OpenSSL random source; a failure of the source
// ends the process.
std::string NewMockIdentifier();

}  // namespace lib::tavrin::identity::mocks
