// The tracing middleware of served operations: one server span per request,
// continuing the trace of the caller when the request carries B3 or
// "uber-trace-id" headers, named by the request's operation id and put into
// the request context for the handlers.
// Thread-safe: the handler keeps no state between requests; the tracer is
// fixed when the handler is built.
#pragma once

#include <memory>
#include <string_view>

#include "lib/http/response_writer.h"
#include "lib/observability/tracing/tracer.h"

namespace lib::observability::tracing {

// The "component" tag of server spans.
inline constexpr std::string_view kServerComponent = "http-server";

// Per request: extracts the parent span context from the headers (none when
// extraction fails), starts the server span with the tags "span.kind",
// "http.method", "http.url" (the request target), "component",
// "http.request_id", "tenant" and "appId" (empty when absent), runs next
// with the span in the request context, then sets "http.status_code" (200
// when nothing was written), "http.response_size" (when bytes were written)
// and "error" (status 500 or more, or next threw) and finishes the span. An
// exception of next is rethrown. With a no-op tracer, next runs untouched.
//
// Uses the process-wide tracer at the time it is built: build it after
// OpenGlobalTracer.
lib::http::HandlerFunc NewTracingHandler(lib::http::HandlerFunc next);
lib::http::HandlerFunc NewTracingHandler(lib::http::HandlerFunc next, std::shared_ptr<Tracer> tracer);

// Sets "http.request_id", "tenant" and "appId" on span from ctx, each always
// (empty text when ctx holds none).
void setRequestTags(Span& span, const lib::Context& ctx);

}  // namespace lib::observability::tracing
