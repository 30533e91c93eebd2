// The request-context middleware: it puts the request id (from
// "X-Request-ID", or a new random UUID written back into that header), the
// tenant (the first path segment) and the app id ("Ostrel-App-Id") into the
// request's context before the rest of the chain runs.
//
// The context accessors below are replaceable function variables bound to
// contextutils; operation handlers, the identity client and the database
// layer call them through these variables.
// Thread-safe: the middleware keeps no state between requests. The variables
// are set once before requests are served (tests may rebind them).
#pragma once

#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/response_writer.h"

namespace lib::observability::tracing {

using ContextSetterFunc = lib::Context (*)(const lib::Context& ctx, std::string_view value);
using ContextGetterFunc = std::string (*)(const lib::Context& ctx);

extern ContextSetterFunc WithComponent;
extern ContextSetterFunc WithClientOperationID;
extern ContextGetterFunc ClientOperationIDFrom;
extern ContextSetterFunc WithOperationID;
extern ContextGetterFunc OperationIDFrom;
extern ContextGetterFunc RequestIDFrom;
extern ContextGetterFunc TenantIDFrom;

// When the random source fails the request fails: the failure (a lib::Error)
// is thrown for the panic guard to answer.
// The tenant is the request path's (lib::http::PathTenant).
lib::http::HandlerFunc NewRequestContextHandler(lib::http::HandlerFunc next);

namespace detail {
// A random version-4 UUID in its 36-character lower-case text form.
Result<std::string> NewUUID();
}  // namespace detail

}  // namespace lib::observability::tracing
