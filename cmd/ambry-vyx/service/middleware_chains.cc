// The service's two middleware layers around the router, with the API
// documents of the configured directory published by the outer one.
#include "cmd/ambry-vyx/service/api_composition.h"
#include "lib/openapipub/specs.h"
#include "restapi/middleware.h"

namespace ambry_vyx::service {

MiddlewareChains DefaultMiddlewareChains() {
  MiddlewareChains c;
  c.global = [](const lib::Context& ctx, const std::string& dir,
                const std::vector<std::string>& versions) -> lib::Result<lib::http::Middleware> {
    lib::Result<lib::openapipub::Specs> specs = lib::openapipub::LoadOpenAPISpecs(ctx, dir, versions);
    if (!specs.ok()) return specs.error();
    return lib::http::Middleware([specs = *specs](lib::http::HandlerFunc inner) {
      return restapi::setupGlobalMiddleware(std::move(inner), specs);
    });
  };
  c.perOperation = restapi::setupMiddleware;
  return c;
}

}  // namespace ambry_vyx::service
