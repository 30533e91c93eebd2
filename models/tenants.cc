/*
 * Holds the member tables of the tenant and entitlement models, from which the macro defines their
 * operations. Validation of a tenant reaches down through its collections to their indexes and
 * index fields.
 */
#include "models/tenants.h"

#include "models/detail/fields.h"

namespace models {
namespace {
using detail::kAlways;
using detail::kOmit;
using detail::kRequired;
using detail::Member;

// Allowed values of EntitlementResponse "status", in this order.
const std::vector<std::string>& entitlementStatuses() {
  // Matching is case-sensitive: "Provisioned" is refused. The order here is also the order in
  // which the failure message lists the values.
  static const std::vector<std::string> kValues = {"provisioning", "provisioned", "deleting", "failed"};
  return kValues;
}

const auto kCreateTenantResponse = std::make_tuple(Member("name", &CreateTenantResponse::Name, kAlways, kRequired));

// "collections" is written even when absent, but without kRequired its absence is no failure.
const auto kTenantDescription = std::make_tuple(Member("collections", &TenantDescription::Collections, kAlways),
                                                Member("name", &TenantDescription::Name, kOmit));

const auto kEntitlementRequest = std::make_tuple(Member("name", &EntitlementRequest::Name, kAlways, kRequired),
                                                 Member("value", &EntitlementRequest::Value, kAlways, kRequired));

// "value" may be JSON of different types, such as 1 or {}; null counts as missing.
const auto kEntitlementResponse =
    std::make_tuple(Member("name", &EntitlementResponse::Name, kAlways, kRequired),
                    Member("status", &EntitlementResponse::Status, kAlways, kRequired, 0, &entitlementStatuses),
                    Member("value", &EntitlementResponse::Value, kAlways, kRequired));

}  // namespace

AMBRY_MODEL_DEFINE(CreateTenantResponse, kCreateTenantResponse)
AMBRY_MODEL_DEFINE(TenantDescription, kTenantDescription)
AMBRY_MODEL_DEFINE(EntitlementRequest, kEntitlementRequest)
AMBRY_MODEL_DEFINE(EntitlementResponse, kEntitlementResponse)

}  // namespace models
