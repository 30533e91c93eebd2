/*
 * Compares the tenant a token carries with the tenant named in a request URL and builds the errors
 * that report a refusal. Both names are trimmed first, and the trimmed forms go on into the
 * mismatch error, quoted in its message and raw in its details.
 */
#include "lib/tavrin/identity/tokens/tenant_binding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "lib/json/value.h"
#include "lib/tavrin/httpx/identity_error.h"

namespace lib::tavrin::identity::tokens {
namespace {

// Quoted with escapes, as %q writes it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      // Four characters and the terminator fit: byte 0x1f becomes \x1f. Bytes from 0x80 up are
      // copied unchanged, so UTF-8 text stays readable.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool blank(std::string_view s) {
  // True for an empty text too. The cast is needed because isspace is undefined for negative char
  // values.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

void splitHostPort(std::string_view authority, std::string* host, std::string* port) {
  // A last colon inside brackets belongs to the address: "[::1]" is all host, while "[::1]:8443"
  // gives "[::1]" and "8443", brackets kept.
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    *host = std::string(authority.substr(0, colon));
    *port = std::string(authority.substr(colon + 1));
  } else {
    *host = std::string(authority);
    port->clear();
  }
}

Error tenantMismatchError(std::string_view token_tenant, std::string_view url_tenant) {
  lib::json::Value details{lib::json::Object{}};
  details.Set("tokenTenant", lib::json::Value(token_tenant));
  details.Set("requestURLTenant", lib::json::Value(url_tenant));
  details.Set("requestedTenant", lib::json::Value(url_tenant));
  return httpx::NewIdentityError(
      403, "Forbidden", "token tenant " + quote(token_tenant) + " does not match requested tenant " + quote(url_tenant),
      std::move(details));
}

Error validateRequestURLTenant(std::string_view token_tenant, std::string_view url_tenant) {
  const std::string token = trim(token_tenant);
  const std::string url = trim(url_tenant);
  // Two blank tenants are equal but still refused, through the empty check.
  if (!url.empty() && url == token) return Error();
  if ((url == "system" || url == "servicesNS") && token == "system") return Error();
  return tenantMismatchError(token, url);
}

const Error& errInvalidIssuer() {
  // Built once on first use, so the returned reference stays valid between calls.
  static const Error e = errors::New("claims: validation failed, invalid issuer claim (iss)");
  return e;
}

const Error& errInvalidTenantClaim() {
  static const Error e = httpx::NewIdentityError(401, "Unauthorized", "invalid tenant in token claims");
  return e;
}

}  // namespace lib::tavrin::identity::tokens
