// The administrative operations: listTenants (the service's tenants), ping
// (whether a tenant's database answers) and setEntitlements (the goal state
// of one subscribed application's entitlements).
// Thread-safe: as operation.h.
#pragma once

#include <optional>
#include <string>

#include "models/ping_response.h"
#include "models/tenants.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// The route names no tenant.
#define AMBRY_LIST_TENANTS_PARAMETERS(P) AMBRY_AUTHORIZATION_HEADER(P)
AMBRY_PARAMETERS(ListTenants, AMBRY_LIST_TENANTS_PARAMETERS)
struct ListTenantsOK : ListResponse<ListTenantsOK, 200, std::string, kContentEncoding> {};
struct ListTenantsDefault : DefaultResponse<ListTenantsDefault> {};
AMBRY_API_OPERATION(ListTenants, MediaTypes("application/json"), MediaTypes("application/json"), ListTenantsOK,
                    ListTenantsDefault)

// The handler answers every outcome with PingOK; failures before it go
// through the API's error writer.
#define AMBRY_PING_PARAMETERS(P)                                                  \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(Ping, AMBRY_PING_PARAMETERS)
struct PingOK : ModelResponse<PingOK, 200, models::PingResponse, kContentEncoding> {};
AMBRY_API_OPERATION(Ping, MediaTypes("application/json"), MediaTypes("application/json"), PingOK)

// A null element passes binding; the handler refuses it.
#define AMBRY_SET_ENTITLEMENTS_PARAMETERS(P)                                                  \
  AMBRY_AUTHORIZATION_HEADER(P)                                                               \
  P(AppClientID, Text, Path("appClientId"))                                                   \
  P(Entitlements, ModelListBody<models::EntitlementRequest>, Body("entitlements").Required()) \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(SetEntitlements, AMBRY_SET_ENTITLEMENTS_PARAMETERS)
struct SetEntitlementsOK : ListResponse<SetEntitlementsOK, 200, std::optional<models::EntitlementResponse>> {};
struct SetEntitlementsDefault : DefaultResponse<SetEntitlementsDefault> {};
AMBRY_API_OPERATION(SetEntitlements, MediaTypes("application/json"), MediaTypes("application/json"), SetEntitlementsOK,
                    SetEntitlementsDefault)

}  // namespace restapi::operations
