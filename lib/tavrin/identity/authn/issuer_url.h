// Issuer URLs read strictly before they are used to find keys: an absolute
// http or https URL without user information, query or fragment, and
// without "." or ".." path segments (which HTTP clients fold, so the
// configuration fetched would belong to another path than the issuer's).
// Thread-safe: pure function.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace lib::tavrin::identity::authn {

struct IssuerURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // host and port as written
  std::string path;    // "" or starting with "/"
  std::string String() const { return scheme + "://" + host + path; }
};

Result<IssuerURL> ParseIssuerURL(std::string_view text);

}  // namespace lib::tavrin::identity::authn
