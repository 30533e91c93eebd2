/*
 * Wraps a handler so that, unless the tracer is a no-op, a request runs inside a server span. The
 * returned lambda takes the caller's span context from the headers, starts and tags the span, and
 * runs the next handler with a recording writer and a context that holds the span.
 * finishServerSpan then reads status and size from the recorder, both on the normal path and on an
 * exception.
 */
#include "lib/observability/tracing/http_server.h"

#include <utility>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/response_writer.h"
#include "lib/observability/tracing/http_carrier.h"
#include "lib/observability/tracing/request_context.h"

namespace lib::observability::tracing {

namespace {

void finishServerSpan(Span& span, const logging::HTTPResponseWriter& recorder, bool threw) {
  // A handler that threw before answering has no status yet; the panic
  // guard answers for it.
  const bool has_status = !threw || recorder.Started();
  const int status = recorder.StatusCode();
  if (has_status) span.SetTag("http.status_code", status);
  if (recorder.ResponseBytes() > 0) span.SetTag("http.response_size", recorder.ResponseBytes());
  // An exception after the answer has started with 200 gives status 200 and still the error tag.
  if ((has_status && status >= 500) || threw) span.SetTag("error", true);
  span.Finish();
}

}  // namespace

void setRequestTags(Span& span, const lib::Context& ctx) {
  RequestIDTag.Set(span, RequestIDFrom(ctx));
  TenantTag.Set(span, TenantIDFrom(ctx));
  AppIDTag.Set(span, contextutils::AppIDFrom(ctx));
}

lib::http::HandlerFunc NewTracingHandler(lib::http::HandlerFunc next, std::shared_ptr<Tracer> tracer) {
  if (!tracer) tracer = std::make_shared<NoopTracer>();
  return [next = std::move(next), tracer = std::move(tracer)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    if (tracer->IsNoop()) {
      next(w, r);
      return;
    }
    HTTPHeadersCarrier carrier(r.headers);
    Result<SpanContext> parent = tracer->Extract(carrier);
    StartSpanOptions options;
    // The options point into parent, which lives until the request is done. A failed extraction
    // leaves no parent, so a new trace starts.
    if (parent.ok()) options.parent = &*parent;
    SpanPtr span = tracer->StartSpan(OperationIDFrom(r.context), options);
    span->SetTag("span.kind", "server");
    span->SetTag("http.method", r.method);
    span->SetTag("http.url", r.target);
    span->SetTag("component", kServerComponent);
    setRequestTags(*span, r.context);

    logging::HTTPResponseWriter recorder(w);
    // Gives r its earlier context back when the lambda is left, also by an exception.
    lib::http::ScopedRequestContext scoped(r, ContextWithSpan(r.context, span));
    try {
      next(recorder, r);
    } catch (...) {
      finishServerSpan(*span, recorder, true);
      throw;
    }
    finishServerSpan(*span, recorder, false);
  };
}

lib::http::HandlerFunc NewTracingHandler(lib::http::HandlerFunc next) {
  return NewTracingHandler(std::move(next), GlobalTracerPtr());
}

}  // namespace lib::observability::tracing
