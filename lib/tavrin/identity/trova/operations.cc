/*
 * Holds the constant table behind the Trova client's requests and gives access to it as a whole or
 * by operation id. Lookup is by position, so the rows and the OperationID enumerators have to stay
 * in the same order.
 */
#include "lib/tavrin/identity/trova/operations.h"

#include <array>

namespace lib::tavrin::identity::trova {

namespace {

using enum Address;
using enum BodyKind;
using ID = OperationID;

// Rows with address kAuth carry the tenant as a "%s" of their own path, while kTenant rows leave
// it out because the address puts it in front. Both member permission rows share one mark, so logs
// and metrics count them under the same name.
constexpr std::array kOperations{
    Operation{ID::kCreateToken, "CreateToken", "POST", kAuth, "/token", 200, kForm, "TokenInfo",
              "Failed to create a token"},
    Operation{ID::kCreateTenantToken, "CreateTenantToken", "POST", kAuth, "/%s/token", 200, kForm, "TokenInfo",
              "Failed to create a tenant token"},
    Operation{ID::kCreateTokenFromClientAssertion, "", "POST", kAuth, "/token", 200, kForm, "TokenInfo",
              "Failed to create a token"},
    Operation{ID::kCreateTenantTokenFromClientAssertion, "", "POST", kAuth, "/%s/token", 200, kForm, "TokenInfo",
              "Failed to create a token"},
    Operation{ID::kTokenExchange, "TokenExchange", "POST", kAuth, "/%s/token", 200, kForm, "TokenInfo",
              "Failed to exchange token"},
    Operation{ID::kValidateUserCode, "ValidateUserCode", "POST", kTenant, "/identity/v3/device/codes/%s", 200,
              kJSONNull, "UserCodeValidateInfo", ""},
    Operation{ID::kConsentUserCode, "ConsentUserCode", "POST", kTenant, "/identity/v3/device/codes/%s/consent", 200,
              kForm, "", ""},
    Operation{ID::kGetTokenPermissions, "GetTokenPermissions", "GET", kTenant, "/identity/v3/permissions", 200, kNone,
              "[]PermissionSet", ""},
    Operation{ID::kValidateToken, "ValidateToken", "GET", kTenant, "/identity/v3/validate", 200, kNone,
              "ValidateInfo", ""},
    Operation{ID::kListMemberPermissions, "ListMemberPermissions", "GET", kTenant,
              "/identity/v2beta1/members/%s/permissions", 200, kNone, "[]string", ""},
    Operation{ID::kListMemberPermissionsPages, "ListMemberPermissions", "GET", kTenant,
              "/identity/v3/members/%s/permissions", 200, kNone, "PermissionList", ""},
};

}  // namespace

std::span<const Operation> Operations() { return kOperations; }

// Indexes without a bounds check: kTokenExchange has the value 4 and yields the fifth row. An
// enumerator inserted without its row would shift every later lookup to the wrong request.
const Operation& OperationOf(OperationID id) { return kOperations[static_cast<size_t>(id)]; }

}  // namespace lib::tavrin::identity::trova
