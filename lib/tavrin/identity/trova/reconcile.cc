/*
 * Works out which tenant a request acts for from its token and the tenant in its URL. The
 * request-level function tries a mock client first, then compares the token's claim with the path
 * tenant, and turns each failure into a logged warning and an empty result.
 */
#include "lib/tavrin/identity/trova/reconcile.h"

#include "lib/observability/logging/context.h"
#include "lib/tavrin/identity/authn/signed_token.h"
#include "lib/tavrin/identity/requestx/requestx.h"

namespace lib::tavrin::identity::trova {

namespace logging = lib::observability::logging;

namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  // Without this, text made only of blanks would give npos as the start, and substr would throw.
  // For " acme " the start is 1 and the last character 4, so 4 characters remain.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace

Result<std::optional<std::string>> ReconcileTenantFromToken(std::string_view token, std::string_view path_tenant) {
  auto claim = authn::ExtractTenantFromToken(token);
  if (!claim.ok()) return claim.error();
  return requestx::ReconcileTenantFromClaims(*claim, path_tenant);
}

std::optional<std::string> ReconcileTenantFromRequestURLTenant(const lib::http::Request& request,
                                                               const RuntimeClient* client, std::string_view token,
                                                               std::string_view url_tenant) {
  const logging::Logger& log = logging::From(request.context);
  const std::string path(request.Path());
  if (token.empty()) {
    log.Warn("Unable to determine tenant from request: token missing", "path", path);
    return std::nullopt;
  }
  // A null client or one of another type casts to null and goes on to the normal path. A mock
  // token is settled before the URL tenant is looked at, so it works without one.
  if (const auto* mock = dynamic_cast<const MockTenantSource*>(client); mock && mock->IsMockToken(token)) {
    auto [found, tenant] = mock->GetMockTenantFromRequest(request);
    if (!found) {
      log.Warn("Unable to determine tenant from request: mock token tenant missing", "path", path);
      return std::nullopt;
    }
    return tenant;
  }
  std::string_view tenant = trim(url_tenant);
  if (tenant.empty()) {
    log.Warn("Unable to determine tenant from request: tenant missing from path", "path", path);
    return std::nullopt;
  }
  auto got = ReconcileTenantFromToken(token, tenant);
  if (!got.ok()) {
    log.Warn("Unable to determine tenant from request: " + got.error().Message(), "path", path, "error",
             got.error());
    return std::nullopt;
  }
  // Reconciling can succeed and still name no tenant, which is a warning of its own without an
  // error field.
  if (!*got) {
    log.Warn("Unable to determine tenant from request", "path", path);
    return std::nullopt;
  }
  return *got;
}

}  // namespace lib::tavrin::identity::trova
