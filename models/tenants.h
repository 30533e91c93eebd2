// API models of tenants and entitlements.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "models/collections.h"
#include "models/model.h"

namespace models {

struct CreateTenantResponse {
  std::optional<std::string> Name{};  // "name", required

  AMBRY_MODEL_OPERATIONS(CreateTenantResponse);
};

struct TenantDescription {
  std::optional<std::vector<std::optional<CollectionDescription>>> Collections{};  // "collections"
  std::string Name{};                                                              // "name", omitted when empty

  AMBRY_MODEL_OPERATIONS(TenantDescription);
};

struct EntitlementRequest {
  std::optional<std::string> Name{};  // "name", required
  lib::json::Value Value{};           // "value", required (null is absent)

  AMBRY_MODEL_OPERATIONS(EntitlementRequest);
};

struct EntitlementResponse {
  std::optional<std::string> Name{};    // "name", required
  std::optional<std::string> Status{};  // "status", required: "provisioning", "provisioned", "deleting", "failed"
  lib::json::Value Value{};             // "value", required (null is absent)

  AMBRY_MODEL_OPERATIONS(EntitlementResponse);
};

}  // namespace models
