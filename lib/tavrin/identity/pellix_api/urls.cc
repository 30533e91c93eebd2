/*
 * Builds the service's URLs by joining strings, with the checks done before the parts are joined.
 * The three builders share one tenant check and one rule for multi-region hosts; the tenant and
 * auth builders also have the path formatted, and either failure is returned instead of a URL. The
 * next-page builder takes a link from a list response apart, keeping its path as written and only
 * its page_token.
 */
#include "lib/tavrin/identity/pellix_api/urls.h"

#include <optional>

#include "lib/http/percent_decode.h"
#include "lib/tavrin/httpx/path_format.h"
#include "lib/tavrin/identity/authz/authz.h"

namespace lib::tavrin::identity::pellix_api {

namespace {

// "system" is accepted by name, ahead of the tenant name rule. An empty Error means the name may
// be used.
Error checkTenant(std::string_view tenant) {
  if (tenant == "system" || authz::IsValidTenantName(tenant)) return {};
  return errors::Errorf("invalid tenant name %q", tenant);
}

}  // namespace

// Checks nothing itself, so callers must have passed the tenant through checkTenant first. With
// host "h" and region "r", "system" gives "region-r.h" and "acme" gives "acme.h".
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
  // The first argument has two uses: it names the tenant for the host and also fills the first %s
  // of the path. {"acme"} with "/%s/token" gives host "acme.h" and path "/acme/token" under
  // multi_region.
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
  // Without multi_region the tenant does not enter the URL, so it is left unchecked.
  if (multi_region) {
    if (Error e = checkTenant(tenant)) return e;
  }
  // Only a path on this host: "@evil/..." or "//evil/..." would name another.
  if (!next_link.starts_with('/') || next_link.starts_with("//")) {
    return errors::Errorf("next link %q is not a path", next_link);
  }
  auto q = next_link.find('?');
  if (q == std::string_view::npos) return errors::Errorf("next link %q has no query", next_link);
  std::optional<std::string> token;
  std::string_view rest = next_link.substr(q + 1);
  // The fragment is cut off first, or it would become part of the last value:
  // "page_token=a+b#frag" has to yield "a+b".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Walks the pairs and stops at the first page_token. An empty value still counts as found, since
  // token is then set to an empty string.
  while (!rest.empty() && !token) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // The key is the text before the first "=", so in "y=page_token=1" the key is "y" and the pair
    // is skipped.
    if (eq == std::string_view::npos || pair.substr(0, eq) != "page_token") continue;
    // Decoded here because the query is encoded again when sent; "a%2Bb" is held as "a+b". Keeping
    // the raw text would encode it twice.
    std::optional<std::string> decoded = lib::http::QueryUnescape(pair.substr(eq + 1));
    if (!decoded) return errors::Errorf("next link %q has a malformed page_token", next_link);
    token = std::move(*decoded);
  }
  if (!token) return errors::Errorf("next link %q has no page_token", next_link);
  NextPage page;
  page.query["page_token"] = {std::move(*token)};
  std::string h = multi_region ? MultiRegionHostName(host, tenant, region) : std::string(host);
  page.url = std::string(scheme) + "://" + h + ":" + std::string(port) + std::string(next_link.substr(0, q));
  return page;
}

}  // namespace lib::tavrin::identity::pellix_api
