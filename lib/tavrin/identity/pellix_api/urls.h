// URLs of the Trova service and its auth server: per-tenant API URLs,
// auth-server URLs and the URL of a paged list's next page, optionally with
// multi-region host names. A tenant becomes a host label and a path
// segment, so only "system" and valid tenant names are taken; each path
// argument goes in as one escaped segment ("/" as %2F; "." and ".."
// refused).
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"
#include "lib/tavrin/httpx/params.h"

namespace lib::tavrin::identity::pellix_api {

// "region-<region>.<host>" for the tenant "system", "<tenant>.<host>" otherwise.
std::string MultiRegionHostName(std::string_view host, std::string_view tenant, std::string_view region);

// Paths are formatted by httpx::FormatPath (without arguments: as written).
// "<scheme>://<host>:<port>/<tenant><path>"; with multi_region the host
// becomes MultiRegionHostName(host, tenant, region).
Result<std::string> BuildTenantURL(std::string_view scheme, std::string_view host, std::string_view port,
                                   std::string_view tenant, std::string_view path, bool multi_region,
                                   std::string_view region, const std::vector<std::string>& args = {});

// "<scheme>://<host>[:<port>]<path>", the port only with with_port; the
// tenant of the host name is the first argument, "system" without any.
Result<std::string> BuildAuthURL(std::string_view scheme, std::string_view auth_host, std::string_view auth_port,
                                 std::string_view path, bool with_port, bool multi_region, std::string_view region,
                                 const std::vector<std::string>& args = {});

struct NextPage {
  std::string url;
  httpx::Params query;  // page_token alone, decoded once (sending encodes it once)
};
// The next link must be a path on this host ("/...", not "//...") whose
// query holds page_token; nothing else of its query is kept.
Result<NextPage> BuildNextPageURL(std::string_view scheme, std::string_view host, std::string_view port,
                                  std::string_view tenant, std::string_view next_link, bool multi_region,
                                  std::string_view region);

}  // namespace lib::tavrin::identity::pellix_api
