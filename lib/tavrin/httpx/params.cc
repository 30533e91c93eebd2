/*
 * Encodes parameters as a query string and takes URLs apart by plain text search, without
 * validating them.
 */
#include "lib/tavrin/httpx/params.h"

namespace lib::tavrin::httpx {

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    // A name with two values is written twice, as "a=1&a=2"; a name with no values adds nothing.
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(name);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string WithQuery(std::string_view url, std::string_view query) {
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  std::string out(base);
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

std::string URLHost(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so "u:p@q@h:1" gives "h:1".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace lib::tavrin::httpx
