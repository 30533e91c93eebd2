#include "lib/tavrin/identity/pellix_api/urls.h"

#include "lib/tavrin/httpx/path_format.h"
#include "lib/tavrin/identity/authz/authz.h"

namespace lib::tavrin::identity::pellix_api {

namespace {

Error checkTenant(std::string_view tenant) {
  if (tenant == "system" || authz::IsValidTenantName(tenant)) return {};
  return errors::Errorf("invalid tenant name %q", tenant);
}

}  // namespace

std::string MultiRegionHostName(std::string_view host, std::string_view tenant, std::string_view region) {
  if (tenant == "system") return "region-" + std::string(region) + "." + std::string(host);
  return std::string(tenant) + "." + std::string(host);
}

Result<std::string> BuildTenantURL(std::string_view scheme, std::string_view host, std::string_view port,
                                   std::string_view tenant, std::string_view path, bool multi_region,
                                   std::string_view region, const std::vector<std::string>& args) {
  if (Error e = checkTenant(tenant)) return e;
  auto formatted = httpx::FormatPath(path, args);
  if (!formatted.ok()) return formatted.error();
  std::string h = multi_region ? MultiRegionHostName(host, tenant, region) : std::string(host);
  return std::string(scheme) + "://" + h + ":" + std::string(port) + "/" + std::string(tenant) + *formatted;
}

Result<std::string> BuildAuthURL(std::string_view scheme, std::string_view auth_host, std::string_view auth_port,
                                 std::string_view path, bool with_port, bool multi_region, std::string_view region,
                                 const std::vector<std::string>& args) {
  std::string tenant = args.empty() ? "system" : args.front();
  if (Error e = checkTenant(tenant)) return e;
  auto formatted = httpx::FormatPath(path, args);
  if (!formatted.ok()) return formatted.error();
  std::string h = multi_region ? MultiRegionHostName(auth_host, tenant, region) : std::string(auth_host);
  if (with_port) h += ":" + std::string(auth_port);
  return std::string(scheme) + "://" + h + *formatted;
}

Result<NextPage> BuildNextPageURL(std::string_view scheme, std::string_view host, std::string_view port,
                                  std::string_view tenant, std::string_view next_link, bool multi_region,
                                  std::string_view region) {
  if (multi_region) {
    if (Error e = checkTenant(tenant)) return e;
  }
  // A link that is not a path could name another host ("@evil/...").
  if (!next_link.starts_with('/')) return errors::Errorf("next link %q is not a path", next_link);
  auto q = next_link.find('?');
  if (q == std::string_view::npos) return errors::Errorf("next link %q has no query", next_link);
  NextPage page;
  auto eq = next_link.find('=');
  page.query["page_token"] = {std::string(eq == std::string_view::npos ? next_link : next_link.substr(eq + 1))};
  std::string h = multi_region ? MultiRegionHostName(host, tenant, region) : std::string(host);
  page.url = std::string(scheme) + "://" + h + ":" + std::string(port) + std::string(next_link.substr(0, q));
  return page;
}

}  // namespace lib::tavrin::identity::pellix_api
