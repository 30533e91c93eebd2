/*
 * Reads a bearer token and a tenant out of a request, and decides which tenant the request acts
 * for when the token's claim and the path each name one. Missing input gives an empty optional,
 * while a conflict between the two names gives an error, so callers have to tell these apart. The
 * remaining functions label the context of outgoing calls and supply default list parameters.
 */
#include "lib/tavrin/identity/requestx/requestx.h"

#include "lib/http/canonical_path.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/tavrin/identity/authz/authz.h"

namespace lib::tavrin::identity::requestx {

namespace {

// Returns a view into s, so the result lives no longer than the caller's text.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error mismatch(std::string_view token, std::string_view path) {
  return Error::Make<TenantMismatchError>(std::string(token), std::string(path));
}

}  // namespace

std::string TenantMismatchError::Message() const {
  return "tenant claim '" + TokenTenant + "' does not match path tenant '" + PathTenant + "'";
}

std::optional<std::string> AuthorizationTokenFromRequest(const lib::http::Request& request) {
  std::string_view v = request.headers.Get("Authorization");
  // "Bearer " is 7 characters, so 8 is the shortest header with any token. The scheme is matched
  // with case: "bearer x" gives none.
  if (v.size() < 8 || !v.starts_with("Bearer ")) return std::nullopt;
  return std::string(v.substr(7));
}

std::optional<std::string> TenantFromRequestPath(const lib::http::Request* request) {
  if (request == nullptr) return std::nullopt;
  return lib::http::PathTenant(request->Path());
}

std::optional<std::string> TenantFromPath(std::string_view path) {
  return lib::http::PathTenant(lib::http::CanonicalPath(path.substr(0, path.find('?'))));
}

Result<std::optional<std::string>> ReconcileTenantFromClaims(std::string_view token_tenant,
                                                             std::string_view path_tenant) {
  const std::string_view token = trim(token_tenant), path = trim(path_tenant);
  // Nothing to compare is a success holding no value, not a mismatch.
  if (token.empty() || path.empty()) return std::optional<std::string>();
  const bool system_token = token == "system";
  if (!system_token && !authz::IsValidTenantName(token)) return mismatch(token, path);
  if (path == "system" || path == "servicesNS") {
    if (!system_token) return mismatch(token, path);
    return std::optional<std::string>(std::string(token));
  }
  // A system token acts for the tenant in the path: "system" with "acme" gives "acme". The
  // reverse, token "acme" with path "system", was refused above.
  if (system_token) {
    if (!authz::IsValidTenantName(path)) return mismatch(token, path);
    return std::optional<std::string>(std::string(path));
  }
  if (token == path) return std::optional<std::string>(std::string(token));
  return mismatch(token, path);
}

Context WithClientOperationContext(const Context& ctx, std::string_view component, std::string_view operation) {
  namespace cu = lib::observability::contextutils;
  return cu::WithClientOperationID(cu::WithComponent(ctx, component), operation);
}

httpx::Params DefaultParameters(const std::optional<httpx::Params>& values) {
  // A present but empty set is returned as it is, without page_size.
  if (values) return *values;
  return httpx::Params{{"page_size", {"1000"}}};
}

httpx::Params FirstParameters(const std::optional<std::vector<httpx::Params>>& sets) {
  // An absent list and an empty list both lead to the default.
  if (sets && !sets->empty()) return sets->front();
  return DefaultParameters(std::nullopt);
}

}  // namespace lib::tavrin::identity::requestx
