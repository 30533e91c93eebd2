/*
 * Attaches six text values to a call context and reads them back. Every public function forwards
 * to one of two local helpers and differs only in the key it passes, so a setter and its getter
 * must name the same key. Setting a value yields a new context that the caller has to pass on; the
 * one given in stays as it was.
 */
#include "lib/observability/contextutils/contextutils.h"

namespace lib::observability::contextutils {

namespace {

// All keys have the same type, so the compiler cannot catch a mixed-up one: two setters sharing a
// key would hide each other's values.
const lib::ContextKey<std::string> componentContextKey;
const lib::ContextKey<std::string> clientOperationIDContextKey;
const lib::ContextKey<std::string> operationIDContextKey;
const lib::ContextKey<std::string> requestIDContextKey;
const lib::ContextKey<std::string> tenantIDContextKey;
const lib::ContextKey<std::string> appIDContextKey;

// The text is copied into a string of its own, so the caller's buffer need not outlive the call.
lib::Context with(const lib::Context& ctx, const lib::ContextKey<std::string>& key, std::string_view value) {
  return ctx.WithValue(key, std::string(value));
}

// Returns a copy, which stays usable after the context is gone. A stored empty text cannot be told
// from a missing value.
std::string from(const lib::Context& ctx, const lib::ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v ? *v : std::string();
}

}  // namespace

lib::Context WithComponent(const lib::Context& ctx, std::string_view component) {
  return with(ctx, componentContextKey, component);
}
std::string ComponentFrom(const lib::Context& ctx) { return from(ctx, componentContextKey); }

lib::Context WithClientOperationID(const lib::Context& ctx, std::string_view operation) {
  return with(ctx, clientOperationIDContextKey, operation);
}
std::string ClientOperationIDFrom(const lib::Context& ctx) { return from(ctx, clientOperationIDContextKey); }

lib::Context WithOperationID(const lib::Context& ctx, std::string_view operation_id) {
  return with(ctx, operationIDContextKey, operation_id);
}
std::string OperationIDFrom(const lib::Context& ctx) { return from(ctx, operationIDContextKey); }

lib::Context WithRequestID(const lib::Context& ctx, std::string_view request_id) {
  return with(ctx, requestIDContextKey, request_id);
}
std::string RequestIDFrom(const lib::Context& ctx) { return from(ctx, requestIDContextKey); }

lib::Context WithTenantID(const lib::Context& ctx, std::string_view tenant_id) {
  return with(ctx, tenantIDContextKey, tenant_id);
}
std::string TenantIDFrom(const lib::Context& ctx) { return from(ctx, tenantIDContextKey); }

lib::Context WithAppID(const lib::Context& ctx, std::string_view app_id) { return with(ctx, appIDContextKey, app_id); }
std::string AppIDFrom(const lib::Context& ctx) { return from(ctx, appIDContextKey); }

}  // namespace lib::observability::contextutils
