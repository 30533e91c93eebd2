/*
 * Reads the kind of a token from its protected header: first the type, then the detail that tells
 * which policy fits. Without a resolver each reader parses the token itself, and both refuse a
 * header that has nothing beyond the standard members. The detail of a request is read back from
 * its context.
 */
#include "lib/tavrin/identity/tokens/token_kind.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/signed_token.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::tokens {
namespace {

// "typ" is not listed, so a header of alg, kid and typ passes hasOptionalHeaders.
constexpr std::array<std::string_view, 5> kStandardHeaders = {"alg", "kid", "jwk", "nonce", "x5c"};
constexpr std::array<std::string_view, 3> kTokenTypes = {"JWT", "at+jwt", "Ostrel.interactive"};
// A token that names "pellix" gets ErrInvalidTokenTypeDetail, as it is not listed.
constexpr std::array<std::string_view, 4> kTokenTypeDetails = {"dorra", "ostrel.vu", "ostrel.qo", "ostrel.zurn"};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool hasOptionalHeaders(const lib::json::Value& header) {
  if (!header.is_object()) return false;
  for (const auto& [name, value] : header.as_object()) {
    if (std::find(kStandardHeaders.begin(), kStandardHeaders.end(), name) == kStandardHeaders.end()) return true;
  }
  return false;
}

Result<runtime::TokenType> TokenTypeFrom(std::string_view token, const ValidationOptions& options) {
  if (options.TokenResolver) return options.TokenResolver->TokenTypeFrom(token);
  Result<jose::Jws> jws = authn::ParseSignedJWT(token);
  if (!jws.ok()) return httpx::NewIdentityError(401, "Unauthorized", jws.error().Message());
  const lib::json::Value& header = jws->header();
  if (!hasOptionalHeaders(header)) return runtime::ErrInvalidTokenType();
  const lib::json::Value* typ = header.Find("typ");
  const lib::json::Value* type = header.Find("type");
  // Both present is refused even when they agree, so neither needs to take precedence.
  if (typ != nullptr && type != nullptr) return runtime::ErrInvalidTokenType();
  std::string text;
  if (typ != nullptr) {
    if (typ->is_string()) text = typ->as_string();
  } else if (type != nullptr && type->is_string()) {
    text = type->as_string();
  }
  // A missing or non-string member leaves text empty, which matches no type and fails here.
  if (std::find(kTokenTypes.begin(), kTokenTypes.end(), text) == kTokenTypes.end()) {
    return runtime::ErrInvalidTokenType();
  }
  return runtime::TokenType{std::move(text)};
}

Result<runtime::TokenTypeDetail> ParseTokenTypeDetailFromToken(std::string_view token) {
  Result<jose::Jws> jws = authn::ParseSignedJWT(token);
  if (!jws.ok()) return jws.error();
  // Decoded before the header checks, so an unreadable payload fails first even where no claim is
  // needed.
  Result<runtime::ClaimsInfo> claims = runtime::DecodeClaims(jws->payload());
  if (!claims.ok()) return claims.error();
  const lib::json::Value& header = jws->header();
  if (!hasOptionalHeaders(header)) return runtime::ErrInvalidTokenType();
  // The mere presence of "type" decides, whatever its value, and "token_type" is not looked at:
  // {"type":"at+jwt","token_type":"dorra"} with tenant "acme" gives "ostrel.qo".
  if (header.Find("type") != nullptr) {
    if (blank(claims->Tenant)) return authn::ErrTenantMissing();
    return runtime::TokenTypeDetail{"ostrel.qo"};
  }
  const lib::json::Value* detail = header.Find("token_type");
  if (detail != nullptr && detail->is_string()) {
    for (std::string_view d : kTokenTypeDetails) {
      if (detail->as_string() == d) return runtime::TokenTypeDetail{std::string(d)};
    }
  }
  return runtime::ErrInvalidTokenTypeDetail();
}

Result<runtime::TokenTypeDetail> tokenTypeDetailFromContext(const Context& ctx) {
  Result<runtime::TokenTypeDetail> d = runtime::ValueFrom<runtime::TokenTypeDetail>(
      ctx, runtime::IdentityTokenTypeDetailContextKey, runtime::ErrInvalidTokenTypeDetail());
  // A stored but empty detail counts as none.
  if (d.ok() && d->value.empty()) return runtime::ErrInvalidTokenTypeDetail();
  return d;
}

}  // namespace lib::tavrin::identity::tokens
