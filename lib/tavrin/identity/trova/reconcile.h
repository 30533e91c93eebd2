// The tenant a request with a token acts for: the token's tenant claim,
// read without verification, reconciled with the tenant of the request
// path by the rules of ReconcileTenantFromClaims (only valid tenants).
// Thread-safe: pure functions (they log through the request's context).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/http/request.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace lib::tavrin::identity::trova {

// None without error when either tenant is empty; the claim's read errors
// and the mismatch error are failures.
Result<std::optional<std::string>> ReconcileTenantFromToken(std::string_view token, std::string_view path_tenant);

// Never fails: every failure is a warning ("Unable to determine tenant
// from request...", field "path") and none. A client that is a
// MockTenantSource and knows the token answers for it.
std::optional<std::string> ReconcileTenantFromRequestURLTenant(const lib::http::Request& request,
                                                               const RuntimeClient* client, std::string_view token,
                                                               std::string_view url_tenant);

}  // namespace lib::tavrin::identity::trova
