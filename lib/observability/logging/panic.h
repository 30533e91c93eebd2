// The panic guards of the request chain. A panic is an exception that
// escapes a handler. The inner guard (around each operation) logs it through
// the request's logger and rethrows the marker requestPanicKey; the outer
// guard (outermost in the chain) logs any panic not logged yet through the
// global logger and answers 500 with a fixed JSON body. When the answer had
// already begun, the outer guard aborts the connection instead of appending
// to it.
// Thread-safe: the handlers keep no state between requests.
#pragma once

#include <exception>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/response_writer.h"

namespace lib::observability::logging {

// Thrown by the inner guard after it logged a panic.
struct RequestPanic {};
inline constexpr RequestPanic requestPanicKey{};

// The body of the 500 answer to a panic.
inline constexpr std::string_view kPanicResponseBody = R"({"code": 500, "message": "Internal server error"})";

lib::http::HandlerFunc NewPanicHandler(lib::http::HandlerFunc next);
lib::http::HandlerFunc NewPanicRequestHandler(lib::http::HandlerFunc next);

// The failure a panic stands for: none for requestPanicKey; a failure with
// the text of a thrown string or std::exception; a thrown lib::Error itself;
// otherwise "unknown panic '<value>' of type <type>".
lib::Error panicError(std::exception_ptr panic);

}  // namespace lib::observability::logging
