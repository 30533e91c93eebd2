/*
 * Splits an issuer URL into scheme, host and path by hand and refuses forms that a client could
 * read in another way. ParseIssuerURL works on views of the input and copies the accepted parts
 * into the result without normalising them, so String() gives back the text as it came in. The
 * first failed check decides the error.
 */
#include "lib/tavrin/identity/authn/issuer_url.h"

#include <cctype>

namespace lib::tavrin::identity::authn {
namespace {

bool isDotSegment(std::string_view seg) {
  // "%2e" spells a dot too.
  std::string plain;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      plain.push_back('.');
      i += 2;
    } else {
      plain.push_back(seg[i]);
    }
  }
  return plain == "." || plain == "..";
}

}  // namespace

Result<IssuerURL> ParseIssuerURL(std::string_view text) {
  IssuerURL u;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return errors::New("not an absolute URL");
  u.scheme = std::string(text.substr(0, sep));
  if (u.scheme != "https" && u.scheme != "http") return errors::New("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '\\') return errors::New("blank, control or non-ASCII character");
  }
  if (rest.find('?') != std::string_view::npos) return errors::New("issuer with a query");
  if (rest.find('#') != std::string_view::npos) return errors::New("issuer with a fragment");
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return errors::New("issuer with user information");
  if (authority.empty() || authority.front() == ':') return errors::New("issuer without a host");
  // Only a colon outside brackets starts a port: "[::1]" ends in ']' and skips the check,
  // "[::1]:8443" yields "8443", and "idp.test:" is refused for its empty port.
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return errors::New("bad port");
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return errors::New("bad port");
    }
  }
  u.host = std::string(authority);
  if (slash != std::string_view::npos) {
    u.path = std::string(rest.substr(slash));
    // "/a/%2E%2e/b" is walked as "a", then "%2E%2e", which reads as ".." and is refused. A path of
    // "/" has one empty segment and passes.
    std::string_view p = std::string_view(u.path).substr(1);
    while (true) {
      const size_t next = p.find('/');
      if (isDotSegment(p.substr(0, next))) return errors::New("issuer with a \".\" or \"..\" segment");
      if (next == std::string_view::npos) break;
      p.remove_prefix(next + 1);
    }
  }
  return u;
}

}  // namespace lib::tavrin::identity::authn
