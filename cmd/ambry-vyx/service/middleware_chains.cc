// The service's two middleware layers around the router.
#include <filesystem>
#include <system_error>

#include "ambry/handlers/auth_strategy.h"
#include "ambry/handlers/middleware.h"
#include "cmd/ambry-vyx/service/api_composition.h"
#include "lib/observability/logging/middleware.h"
#include "lib/observability/logging/panic.h"
#include "lib/observability/metrics/http_metrics.h"
#include "lib/observability/metrics/prometheus_handler.h"
#include "lib/observability/tracing/http_server.h"
#include "lib/observability/tracing/request_context.h"

namespace ambry_vyx::service {
namespace {

namespace h = ambry::handlers;

lib::http::HandlerFunc operationChain(lib::http::HandlerFunc op) {
  const logging::Logger logger = logging::globalLogger();
  lib::http::HandlerFunc next = h::gzipEncodingHandler{std::move(op)};
  next = h::invalidRequestHandler{std::move(next)};
  if (std::shared_ptr<h::authStrategy> auth = h::tenantAuthStrategy()) next = auth->CreateAuthStrategy(std::move(next));
  next = h::cacheControlHandler{std::move(next)};
  next = h::debugRequestHandler{std::move(next)};
  next = lib::observability::metrics::NewHTTPAccessHandler(std::move(next));
  next = h::refererLoggerHandler{std::move(next)};
  next = logging::NewHTTPAccessHandler(std::move(next));
  next = lib::observability::tracing::NewTracingHandler(std::move(next));
  next = logging::NewPanicRequestHandler(std::move(next));
  next = logging::NewRequestLoggerHandler(logger, std::move(next));
  return h::operationHandler{std::move(next)};
}

lib::http::HandlerFunc globalChain(lib::http::HandlerFunc router) {
  lib::http::HandlerFunc next = lib::observability::tracing::NewRequestContextHandler(std::move(router));
  next = lib::observability::metrics::NewPrometheusHandler(std::move(next));
  return logging::NewPanicHandler(std::move(next));
}

}  // namespace

MiddlewareChains DefaultMiddlewareChains() {
  MiddlewareChains c;
  c.global = [](const lib::Context&, const std::string& dir,
                const std::vector<std::string>&) -> lib::Result<lib::http::Middleware> {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return lib::errors::New("open " + dir + ": " + ec.message());
    return lib::http::Middleware(globalChain);
  };
  c.perOperation = operationChain;
  return c;
}

}  // namespace ambry_vyx::service
