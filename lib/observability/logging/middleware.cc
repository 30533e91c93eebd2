/*
 * Wraps HTTP handlers so that log entries carry the request's identity and a finished request
 * leaves one access entry. The request logger puts an extended logger into the request's context
 * for the time of the inner call; the access handler reads its logger from that context after its
 * inner handler returns. The request logger must therefore be the outer of the two, or its fields
 * are gone again when the access entry is written.
 */
#include "lib/observability/logging/middleware.h"

#include <charconv>
#include <utility>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/client_ip.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/fields.h"
#include "lib/observability/logging/response_writer.h"

namespace lib::observability::logging {

namespace cu = lib::observability::contextutils;

namespace detail {

std::string DurationMS(std::chrono::nanoseconds elapsed) {
  const double ms = static_cast<double>(elapsed.count()) / 1e6;
  char buf[64];
  // Rounds to the third decimal: 12345678 ns is 12.345678 ms and gives "12.346". Even the largest
  // count needs under 20 characters, so the buffer suffices.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "0.000";
  return std::string(buf, end);
}

}  // namespace detail

std::string_view getApiVersion(std::string_view path) {
  // Pieces 0..3 end at the first four slashes; a fifth piece must follow.
  size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
  const size_t end = path.find('/', start);
  if (end == std::string_view::npos) return {};
  const std::string_view fourth = path.substr(start, end - start);
  // The result points into path and must not outlive it. The empty check has to come first, since
  // front() needs a character.
  return !fourth.empty() && fourth.front() == 'v' ? fourth : std::string_view();
}

lib::http::HandlerFunc NewRequestLoggerHandler(Logger parent, lib::http::HandlerFunc next) {
  return [parent = std::move(parent), next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    lib::Context ctx = r.context;
    FieldsBuilder fields;
    if (std::string id = cu::RequestIDFrom(ctx); !id.empty()) fields.AddFields("requestId", id);
    if (std::string tenant = cu::TenantIDFrom(ctx); !tenant.empty()) fields.AddFields("tenant", tenant);
    if (std::string app_id = cu::AppIDFrom(ctx); !app_id.empty()) fields.AddFields("appId", app_id);
    // One context value: the parent (or the context's logger) with the fields.
    if (!fields.empty()) {
      ctx = NewContext(ctx, parent.empty() ? From(ctx) : parent, fields);
    } else if (!parent.empty()) {
      ctx = NewContext(ctx, parent);
    }
    // Holds the new context in r only until this scope ends, also when next throws.
    lib::http::ScopedRequestContext scoped(r, std::move(ctx));
    next(w, r);
  };
}

lib::http::HandlerFunc NewHTTPAccessHandler(lib::http::HandlerFunc next, MonotonicClockFunc now) {
  // Calling an empty std::function would throw, so the default is set once here.
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return [next = std::move(next), now = std::move(now)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    // next must write through this wrapper, or the status and byte count stay unrecorded.
    HTTPResponseWriter recorded(w);
    const auto start = now();
    next(recorded, r);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start);
    const std::string_view path = r.Path();
    From(r.context)
        .Info("Handled request", "method", r.method, "operation", cu::OperationIDFrom(r.context), "apiVersion",
              getApiVersion(path), "code", recorded.StatusCode(), "responseBytes", recorded.ResponseBytes(),
              "durationMS", detail::DurationMS(elapsed), "path", path, "rawQuery", r.RawQuery(), "referer",
              r.headers.Get("Referer"), "realClientIP", realClientIP(r.headers.Get("X-Forwarded-For"), r.remote_addr),
              "userAgent", r.headers.Get("User-Agent"));
  };
}

}  // namespace lib::observability::logging
