// The handlers of getEntitlements and setEntitlements: the goal state of a
// tenant's entitlements for one subscribed application, and the conversions
// between the API models and the stored states.
// Thread-safe: handlers keep no state; services are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/entitlement_states.h"
#include "ambry/handlers/frame.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "restapi/operations/tenants.h"
#include "restapi/operations/tenants_and_entitlements.h"

namespace ambry::handlers {

namespace ops = restapi::operations;

ops::ResponderPtr GetEntitlementsHandler(const Services& s, ops::GetEntitlementsParams p);
ops::ResponderPtr SetEntitlementsHandler(const Services& s, ops::SetEntitlementsParams p);

// A null body, a null element or one without name, and a value that cannot
// be written as JSON are refused.
lib::Result<std::vector<EntitlementRequest>> toEntitlementRequests(
    const std::optional<std::vector<std::optional<models::EntitlementRequest>>>& body);
std::vector<std::optional<models::EntitlementResponse>> toModelEntitlements(
    const std::vector<EntitlementState>& states);
// The stored value; for a failed state with a message, the message as its
// member "error" (a value that is no object is wrapped as "value").
lib::json::Value entitlementValue(const EntitlementState& state);
// Undecodable or null bytes give {}. Numbers keep their exact text.
lib::json::Value entitlementValueFromBytes(std::string_view bytes);
// "name=status" per state, in order.
std::vector<std::string> entitlementStateSummaries(const std::vector<EntitlementState>& states);

}  // namespace ambry::handlers
