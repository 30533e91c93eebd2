// Helpers that read an HTTP request for the identity library: the bearer
// token, the tenant of the first path segment, the reconciliation of a
// token's tenant claim with the path tenant, the naming of outgoing
// identity calls, and the default page size of list calls.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/request.h"
#include "lib/tavrin/httpx/params.h"

namespace lib::tavrin::identity::requestx {

// The text after exactly "Bearer " of the first "Authorization" value, not
// trimmed; none when nothing follows or the scheme differs.
std::optional<std::string> AuthorizationTokenFromRequest(const lib::http::Request& request);
// The tenant of the request's canonical path (lib::http::PathTenant); none
// without a request.
std::optional<std::string> TenantFromRequestPath(const lib::http::Request* request);
// The tenant of a path (before any "?") made canonical: its first segment,
// decoded, untrimmed and not validated; none when empty.
std::optional<std::string> TenantFromPath(std::string_view path);

class TenantMismatchError : public errors::Failure {
 public:
  TenantMismatchError(std::string token_tenant, std::string path_tenant)
      : TokenTenant(std::move(token_tenant)), PathTenant(std::move(path_tenant)) {}
  std::string Message() const override;
  std::string TokenTenant;
  std::string PathTenant;
};

// The tenant a request acts for, from the token's claim and the path
// (both trimmed; either empty: none). A token tenant that is neither
// "system" nor a tenant name never reconciles; the path tenants "system"
// and "servicesNS" reconcile only with the token tenant "system"; the
// token tenant "system" takes the path tenant when it is a tenant name;
// otherwise the two must be equal. A failure is a TenantMismatchError.
Result<std::optional<std::string>> ReconcileTenantFromClaims(std::string_view token_tenant,
                                                             std::string_view path_tenant);

// The context of an outgoing identity call: component ("identity/trova")
// and operation name, which name its span, log entry and metric.
Context WithClientOperationContext(const Context& ctx, std::string_view component, std::string_view operation);

// The given query values, or page_size=1000 when none are given.
httpx::Params DefaultParameters(const std::optional<httpx::Params>& values);
// The first of the given query sets, or page_size=1000 when there is none.
httpx::Params FirstParameters(const std::optional<std::vector<httpx::Params>>& sets);

}  // namespace lib::tavrin::identity::requestx
