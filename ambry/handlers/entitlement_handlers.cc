/*
 * Answers reads and writes of a tenant's entitlements for one application. Both handlers check
 * access before anything else, take the states from the store, log a summary and turn the states
 * into API models. A write first converts its whole body into store requests. A step that fails
 * answers at once through the operation's Default response, so the later steps do not run.
 */
#include "ambry/handlers/entitlement_handlers.h"

#include <utility>

#include "ambry/errors/ambry_error.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;

// Logs names and statuses only; the values and error messages of the states stay out of the line.
// The handlers call it after the store has succeeded.
void logCompleted(const lib::Context& ctx, std::string_view message, std::string_view tenant,
                  std::string_view appClientID, const std::vector<EntitlementState>& states) {
  logging::From(ctx).Info(message, "tenant", tenant, "appClientId", appClientID, "entitlementCount",
                          static_cast<int64_t>(states.size()), "entitlementStates", entitlementStateSummaries(states));
}

}  // namespace

// One bad element refuses the whole list, since the elements already converted are dropped with
// the error. Repeated or unknown names pass through here to the store.
lib::Result<std::vector<EntitlementRequest>> toEntitlementRequests(
    const std::optional<std::vector<std::optional<models::EntitlementRequest>>>& body) {
  if (!body) return errors::New("InvalidFields", "entitlements body must be an array");
  std::vector<EntitlementRequest> out;
  out.reserve(body->size());
  for (const std::optional<models::EntitlementRequest>& e : *body) {
    if (!e || !e->Name) return errors::New("InvalidFields", "entitlement name is required");
    lib::Result<std::string> value = EntitlementValue(&e->Value);
    if (!value.ok()) return errors::New("InvalidJSON", "invalid entitlement value: %s", value.error().Message());
    out.push_back(EntitlementRequest{*e->Name, std::move(*value)});
  }
  return out;
}

// The fallback is an object and not null, so a failed state with broken bytes takes the object
// branch below: "{x" with message "E" gives {"error":"E"}, without a "value" member.
json::Value entitlementValueFromBytes(std::string_view bytes) {
  lib::Result<json::Value> v = json::Parse(bytes);
  if (!v.ok() || v->is_null()) return json::Value(json::Object{});
  return std::move(*v);
}

json::Value entitlementValue(const EntitlementState& state) {
  json::Value value = entitlementValueFromBytes(state.Value);
  // A message left on a state that has not failed is not shown.
  if (state.Status != EntitlementStatusFailed || state.ErrorMessage.empty()) return value;
  if (value.is_object()) {
    // Set replaces a member of that name: {"error":"old","a":1} with message "E" becomes
    // {"error":"E","a":1}.
    value.Set("error", json::Value(state.ErrorMessage));
    return value;
  }
  json::Object wrapped;
  wrapped.push_back({"value", std::move(value)});
  wrapped.push_back({"error", json::Value(state.ErrorMessage)});
  return json::Value(std::move(wrapped));
}

std::vector<std::optional<models::EntitlementResponse>> toModelEntitlements(
    const std::vector<EntitlementState>& states) {
  std::vector<std::optional<models::EntitlementResponse>> out;
  out.reserve(states.size());
  for (const EntitlementState& s : states) out.push_back(models::EntitlementResponse{s.Name, s.Status, entitlementValue(s)});
  return out;
}

std::vector<std::string> entitlementStateSummaries(const std::vector<EntitlementState>& states) {
  std::vector<std::string> out;
  out.reserve(states.size());
  for (const EntitlementState& s : states) out.push_back(s.Name + "=" + s.Status);
  return out;
}

ops::ResponderPtr GetEntitlementsHandler(const Services& s, ops::GetEntitlementsParams p) {
  RequestFrame f(s, "getEntitlements", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, "")) return Fail<ops::GetEntitlementsDefault>(err);
  lib::Result<std::vector<EntitlementState>> states = GetTenantEntitlements(f.ctx(), p.Tenant, p.AppClientID);
  if (!states.ok()) return Fail<ops::GetEntitlementsDefault>(states.error());
  logCompleted(f.ctx(), "Get entitlements request completed", p.Tenant, p.AppClientID, *states);
  return ops::GetEntitlementsOK{}.WithPayload(toModelEntitlements(*states));
}

ops::ResponderPtr SetEntitlementsHandler(const Services& s, ops::SetEntitlementsParams p) {
  RequestFrame f(s, "setEntitlements", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, "")) return Fail<ops::SetEntitlementsDefault>(err);
  // Converted in full before the store is called, so a refused body changes nothing. An empty list
  // is valid and goes on to the store as a withdrawal.
  lib::Result<std::vector<EntitlementRequest>> requests = toEntitlementRequests(p.Entitlements);
  if (!requests.ok()) return Fail<ops::SetEntitlementsDefault>(requests.error());
  lib::Result<std::vector<EntitlementState>> states =
      SetTenantEntitlements(f.ctx(), p.Tenant, p.AppClientID, *requests);
  if (!states.ok()) return Fail<ops::SetEntitlementsDefault>(states.error());
  logCompleted(f.ctx(), "Set entitlements request completed", p.Tenant, p.AppClientID, *states);
  return ops::SetEntitlementsOK{}.WithPayload(toModelEntitlements(*states));
}

}  // namespace ambry::handlers
