/*
 * Picks a service's base URL from the environment or builds it from the region, and cuts URLs into
 * their parts. ResolveEndpoint uses SplitURL to validate an override, then returns the URL text
 * and not the parts. Both report bad input as an error.
 */
#include "lib/aws/endpoints.h"

#include "lib/errors/error.h"

namespace lib::aws {

Result<URLParts> SplitURL(std::string_view url) {
  URLParts p;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return errors::Errorf("endpoint %q: not an absolute URL", url);
  p.scheme = std::string(url.substr(0, scheme_end));
  if (p.scheme != "http" && p.scheme != "https") return errors::Errorf("endpoint %q: not http or https", url);
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t path_start = rest.find_first_of("/?");
  p.authority = std::string(rest.substr(0, path_start));
  if (p.authority.empty() || p.authority.find('@') != std::string::npos) {
    return errors::Errorf("endpoint %q: no host, or user information in the URL", url);
  }
  rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  const size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (p.path.empty()) p.path = "/";
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

Result<Endpoint> ResolveEndpoint(const Service& service, std::string_view region,
                                 const lib::sql::secrets::Getenv& getenv) {
  const lib::sql::secrets::Getenv env = getenv ? getenv : lib::sql::secrets::Getenv(lib::sql::secrets::ProcessGetenv);
  // The service's own variable is tried first. Unset or empty moves on to the next, but a
  // malformed value fails at once.
  for (std::string name : {"AWS_ENDPOINT_URL_" + std::string(service.env_id), std::string("AWS_ENDPOINT_URL")}) {
    std::optional<std::string> v = env(name);
    if (!v || v->empty()) continue;
    std::string url = *v;
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    Result<URLParts> parts = SplitURL(url);
    if (!parts.ok()) return errors::Wrap(parts.error(), name);
    if (!parts->query.empty()) return errors::Errorf("%s: endpoint %q has a query", name, url);
    return Endpoint{url, true};
  }
  // Checked after the overrides, so an overridden service needs no region.
  if (region.empty()) return errors::New("no region for the " + std::string(service.signing_name) + " endpoint");
  // The region becomes part of the host name, where a dot or slash would change which host is
  // called.
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return errors::Errorf("region %q: only lower-case letters, digits and \"-\"", region);
    }
  }
  const std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return Endpoint{"https://" + std::string(service.host_prefix) + "." + std::string(region) + "." + std::string(domain),
                  false};
}

}  // namespace lib::aws
