// The logging middlewares of the request chain: the request logger, which
// puts a logger carrying "requestId", "tenant" and "appId" into the request
// context, and the access log, which writes one "Handled request" entry per
// answered request. The panic guards are in panic.h.
// Thread-safe: the handlers keep no state between requests; the parent logger
// is read-only after construction.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/http/response_writer.h"
#include "lib/observability/logging/logger.h"

namespace lib::observability::logging {

// Runs next with a context whose logger is parent (or the context's own
// logger when parent is empty) extended by the request id, tenant and app id
// of the request context, each only when present. Must run inside the
// request-context middleware, which fills those values.
lib::http::HandlerFunc NewRequestLoggerHandler(Logger parent, lib::http::HandlerFunc next);

using MonotonicClockFunc = std::function<std::chrono::steady_clock::time_point()>;

// After next returns, writes the info entry "Handled request" through the
// request context's logger. Nothing is written when next throws. now times
// the request (the steady clock when empty).
lib::http::HandlerFunc NewHTTPAccessHandler(lib::http::HandlerFunc next, MonotonicClockFunc now = {});

// The fourth piece of the path split at "/" when there are more than four
// pieces and it begins with "v": "/acme/ambry/v1beta1/collections" gives
// "v1beta1"; "/acme/ambry/v1beta1" gives empty text.
std::string_view getApiVersion(std::string_view path);

namespace detail {
// Milliseconds with exactly three decimals: "12.345".
std::string DurationMS(std::chrono::nanoseconds elapsed);
}  // namespace detail

}  // namespace lib::observability::logging
