// Loggers carried by contexts: the request middleware and background tasks
// put a logger with their fields ("requestId", "tenant", "appId",
// "component") into a context, and every callee logs through From(ctx).
// Thread-safe: contexts and loggers are immutable handles.
#pragma once

#include <string_view>

#include "lib/context/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/objectid.h"

namespace lib::observability::logging {

// The logger stored in ctx when there is one and it is not empty; otherwise
// the global logger. Never empty.
Logger From(const lib::Context& ctx);

namespace detail {
lib::Context WithLogger(const lib::Context& ctx, Logger logger);
}  // namespace detail

// A context carrying logger, extended by With(fields...) when there are fields.
template <class... F>
lib::Context NewContext(const lib::Context& ctx, const Logger& logger, const F&... fields) {
  return detail::WithLogger(ctx, logger.With(fields...));
}

// A context whose logger is From(ctx) with key = value and the further fields.
template <class... F>
lib::Context newContextWithField(const lib::Context& ctx, std::string_view key, std::string_view value,
                                 const F&... fields) {
  return NewContext(ctx, From(ctx).With(key, value), fields...);
}

template <class... F>
lib::Context NewComponentContext(const lib::Context& ctx, std::string_view component, const F&... fields) {
  return newContextWithField(ctx, "component", component, fields...);
}

template <class... F>
lib::Context NewTenantContext(const lib::Context& ctx, std::string_view tenant, const F&... fields) {
  return newContextWithField(ctx, "tenant", tenant, fields...);
}

template <class... F>
lib::Context NewAppContext(const lib::Context& ctx, std::string_view app_id, const F&... fields) {
  return newContextWithField(ctx, "appId", app_id, fields...);
}

// An empty request id is replaced by a new object id in hexadecimal.
template <class... F>
lib::Context NewRequestContext(const lib::Context& ctx, std::string_view request_id, const F&... fields) {
  if (request_id.empty()) {
    const std::string id = NewObjectID().Hex();
    return newContextWithField(ctx, "requestId", id, fields...);
  }
  return newContextWithField(ctx, "requestId", request_id, fields...);
}

}  // namespace lib::observability::logging
