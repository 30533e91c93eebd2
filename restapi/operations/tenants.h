// The operations that create, delete and describe a tenant and read its
// entitlements for a subscribed application: createTenant, deleteTenant,
// getTenant and getEntitlements. Thread-safe: as operation.h.
#pragma once

#include <optional>
#include <string>

#include "lib/json/value.h"
#include "models/tenants.h"
#include "restapi/operations/binding.h"
#include "restapi/operations/common_parameters.h"
#include "restapi/operations/operation.h"

namespace restapi::operations {

// A body that is one JSON string; JSON null leaves the text empty. Its
// length limits are checked in characters.
struct TextBody {
  using Field = std::string;
  static constexpr Shape kShape = Shape::kBody;
  static constexpr bool kRequired = false;
  static Field Initial(const ParamSpec&) { return {}; }
  // Only a body that was read goes on to the type check; on the other outcomes the field keeps its
  // empty start value. A number or an object is a type mismatch, and its length is not checked.
  static void Bind(Field& f, const ParamEntry& e, BindState& st) {
    lib::json::Value v;
    if (detail::ReadBody(e, st, v) != detail::BodyRead::kRead) return;
    if (!v.is_null() && !v.is_string()) return detail::BodyTypeMismatch(e, st, v, "string");
    f = v.is_null() ? std::string() : std::string(v.as_string());
    // Runs for null as well, which is by now an empty text. With MinLength(1), a null body
    // therefore fails as too short and not as missing.
    detail::CheckText(e, f, st);
  }
  // An empty text and a null body look the same here: both give "".
  static lib::json::Value ToJSON(const Field& f) { return lib::json::Value(f); }
};

// Counted in characters: 45 two-byte letters, 90 bytes, still fit, while 46 ASCII letters do not.
inline constexpr int64_t kMaxTenantNameLength = 45;

// The token is judged ahead of the body, so a request with a bad token and broken JSON is answered
// for the token.
#define AMBRY_CREATE_TENANT_PARAMETERS(P)                                         \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Tenant, TextBody, Body("tenant").Required().MinLength(1).MaxLength(kMaxTenantNameLength))
AMBRY_PARAMETERS(CreateTenant, AMBRY_CREATE_TENANT_PARAMETERS)
struct CreateTenantCreated : ModelResponse<CreateTenantCreated, 201, models::CreateTenantResponse> {};
// For failures: the handler sets the status code and the error body on it.
struct CreateTenantDefault : DefaultResponse<CreateTenantDefault> {};
// A handler that returns no responder gets the operation's first 2xx answer, here 201.
AMBRY_API_OPERATION(CreateTenant, MediaTypes("application/json"), MediaTypes("application/json"), CreateTenantCreated,
                    CreateTenantDefault)

#define AMBRY_TENANT_PATH_PARAMETERS(P)                                           \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(Tenant, Text, Path("tenant"))

AMBRY_PARAMETERS(DeleteTenant, AMBRY_TENANT_PATH_PARAMETERS)
struct DeleteTenantNoContent : NoPayloadResponse<DeleteTenantNoContent, 204> {};
struct DeleteTenantDefault : DefaultResponse<DeleteTenantDefault> {};
// The 204 goes out without a body or Content-Type, although the operation lists a media type.
AMBRY_API_OPERATION(DeleteTenant, MediaTypes("application/json"), MediaTypes("application/json"), DeleteTenantNoContent,
                    DeleteTenantDefault)

AMBRY_PARAMETERS(GetTenant, AMBRY_TENANT_PATH_PARAMETERS)
struct GetTenantOK : ModelResponse<GetTenantOK, 200, models::TenantDescription, kContentEncoding> {};
struct GetTenantDefault : DefaultResponse<GetTenantDefault> {};
// GetTenantOK without a payload sends only the status, and Content-Encoding is written only when a
// non-empty value was set.
AMBRY_API_OPERATION(GetTenant, MediaTypes("application/json"), MediaTypes("application/json"), GetTenantOK,
                    GetTenantDefault)

#define AMBRY_GET_ENTITLEMENTS_PARAMETERS(P)                                      \
  AMBRY_AUTHORIZATION_HEADER(P)                                                   \
  P(AppClientID, Text, Path("appClientId"))                                       \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(GetEntitlements, AMBRY_GET_ENTITLEMENTS_PARAMETERS)
struct GetEntitlementsOK
    : ListResponse<GetEntitlementsOK, 200, std::optional<models::EntitlementResponse>, kContentEncoding> {};
struct GetEntitlementsDefault : DefaultResponse<GetEntitlementsDefault> {};
// Path values are bound by name, not position: the URL has the tenant first, the record has
// AppClientID first. GetEntitlementsOK without a list is written as [].
AMBRY_API_OPERATION(GetEntitlements, MediaTypes("application/json"), MediaTypes("application/json"), GetEntitlementsOK,
                    GetEntitlementsDefault)

}  // namespace restapi::operations
