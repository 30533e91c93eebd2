/*
 * Assembles both chains by wrapping one handler in the next, so the wrapper added last is the
 * first to see a request. setupMiddleware has the shape of the wrapping function that
 * AmbryAPI::Serve takes, and setupGlobalMiddleware goes around the handler that Serve returns.
 * Moving a line therefore changes what runs before what.
 */
#include "restapi/middleware.h"

#include "ambry/handlers/auth_strategy.h"
#include "ambry/handlers/middleware.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/middleware.h"
#include "lib/observability/logging/panic.h"
#include "lib/observability/metrics/http_metrics.h"
#include "lib/observability/metrics/prometheus_handler.h"
#include "lib/observability/tracing/http_server.h"
#include "lib/observability/tracing/request_context.h"

namespace restapi {

namespace logging = lib::observability::logging;
namespace metrics = lib::observability::metrics;
namespace tracing = lib::observability::tracing;
namespace handlers = ambry::handlers;

lib::http::HandlerFunc setupGlobalMiddleware(lib::http::HandlerFunc inner, lib::openapipub::Specs specs) {
  // Built from the inside out.
  lib::http::HandlerFunc h = tracing::NewRequestContextHandler(std::move(inner));
  h = metrics::NewPrometheusHandler(std::move(h));
  h = lib::openapipub::NewOpenAPISpecsMiddleware(std::move(specs), std::move(h));
  return logging::NewPanicHandler(std::move(h));
}

lib::http::HandlerFunc setupMiddleware(lib::http::HandlerFunc inner) {
  lib::http::HandlerFunc h = handlers::gzipEncodingHandler{std::move(inner)};
  h = handlers::invalidRequestHandler{std::move(h)};
  // Read once while the chain is built: a strategy selected later does not reach this chain.
  if (std::shared_ptr<handlers::authStrategy> auth = handlers::tenantAuthStrategy()) {
    h = auth->CreateAuthStrategy(std::move(h));
  } else {
    // Replaces h instead of wrapping it, so the query guard, gzip and the operation never run,
    // while the wrappers added below still do.
    h = [](lib::http::ResponseWriter& w, lib::http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(500);
      (void)w.Write(logging::kPanicResponseBody);
    };
  }
  h = handlers::cacheControlHandler{std::move(h)};
  h = handlers::debugRequestHandler{std::move(h)};
  h = metrics::NewHTTPAccessHandler(std::move(h));
  h = handlers::refererLoggerHandler{std::move(h)};
  h = logging::NewHTTPAccessHandler(std::move(h));
  h = tracing::NewTracingHandler(std::move(h));
  // Has to sit inside the request logger added next, so that an abort is logged with the request's
  // id.
  h = logging::NewPanicRequestHandler(std::move(h));
  h = logging::NewRequestLoggerHandler(logging::globalLogger(), std::move(h));
  return handlers::operationHandler{std::move(h)};
}

}  // namespace restapi
