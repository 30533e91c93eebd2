// Request-scoped values carried by a call context: the component and the
// operation name of an outgoing call, the id of the API operation being
// served, the request id, the tenant and the app id. The request-context
// middleware fills them; handlers, clients and the database layer read them.
// Thread-safe: contexts are immutable handles.
#pragma once

#include <string>
#include <string_view>

#include "lib/context/context.h"

namespace lib::observability::contextutils {

// Each setter returns a child of ctx holding the value; each getter returns
// the value, or empty text when ctx holds none.
lib::Context WithComponent(const lib::Context& ctx, std::string_view component);
std::string ComponentFrom(const lib::Context& ctx);

lib::Context WithClientOperationID(const lib::Context& ctx, std::string_view operation);
std::string ClientOperationIDFrom(const lib::Context& ctx);

lib::Context WithOperationID(const lib::Context& ctx, std::string_view operation_id);
std::string OperationIDFrom(const lib::Context& ctx);

lib::Context WithRequestID(const lib::Context& ctx, std::string_view request_id);
std::string RequestIDFrom(const lib::Context& ctx);

lib::Context WithTenantID(const lib::Context& ctx, std::string_view tenant_id);
std::string TenantIDFrom(const lib::Context& ctx);

lib::Context WithAppID(const lib::Context& ctx, std::string_view app_id);
std::string AppIDFrom(const lib::Context& ctx);

}  // namespace lib::observability::contextutils
