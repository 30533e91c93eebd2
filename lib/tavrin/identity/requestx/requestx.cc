#include "lib/tavrin/identity/requestx/requestx.h"

#include "lib/observability/contextutils/contextutils.h"
#include "lib/tavrin/identity/authz/authz.h"

namespace lib::tavrin::identity::requestx {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error mismatch(std::string_view token, std::string_view path) {
  return Error::Make<TenantMismatchError>(std::string(token), std::string(path));
}

}  // namespace

std::string TenantMismatchError::Message() const {
  return "tenant claim '" + TokenTenant + "' does not match path tenant '" + PathTenant + "'";
}

std::string DecodePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

std::optional<std::string> AuthorizationTokenFromRequest(const lib::http::Request& request) {
  std::string_view v = request.headers.Get("Authorization");
  if (v.size() < 8 || !v.starts_with("Bearer ")) return std::nullopt;
  return std::string(v.substr(7));
}

std::optional<std::string> TenantFromRequestPath(const lib::http::Request* request) {
  if (request == nullptr) return std::nullopt;
  return TenantFromPath(DecodePath(request->Path()));
}

std::optional<std::string> TenantFromPath(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string_view first = path.substr(0, path.find('/'));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

Result<std::optional<std::string>> ReconcileTenantFromClaims(std::string_view token_tenant,
                                                             std::string_view path_tenant) {
  const std::string_view token = trim(token_tenant), path = trim(path_tenant);
  if (token.empty() || path.empty()) return std::optional<std::string>();
  const bool system_token = token == "system";
  if (!system_token && !authz::IsValidTenantName(token)) return mismatch(token, path);
  if (path == "system" || path == "servicesNS") {
    if (!system_token) return mismatch(token, path);
    return std::optional<std::string>(std::string(token));
  }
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
  if (values) return *values;
  return httpx::Params{{"page_size", {"1000"}}};
}

}  // namespace lib::tavrin::identity::requestx
