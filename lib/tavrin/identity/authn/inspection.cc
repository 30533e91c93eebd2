/*
 * Turns a compact token into a TokenValidationContext and later proves its claims.
 * ParseAndInspectToken parses, checks an x5c when there is one, then reads the claims and picks
 * the type detail; without x5c, what it returns is still unverified. The caller then sets
 * VerifyClient on the record and hands it to ValidateVerifiedClaims, which checks the signature
 * with the key source's key, overwrites Claims and tests them against the expectation. A valid x5c
 * does not shorten that second step.
 */
#include "lib/tavrin/identity/authn/inspection.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/observability/logging/context.h"
#include "lib/tavrin/identity/authn/algorithms.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/signed_token.h"
#include "lib/tavrin/identity/authn/x5c.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::authn {
namespace {

namespace logging = observability::logging;

constexpr std::array<std::string_view, 5> kStandardHeaders = {"alg", "kid", "jwk", "nonce", "x5c"};
constexpr std::array<std::string_view, 4> kTokenTypes = {"dorra", "ostrel.vu", "ostrel.qo", "ostrel.zurn"};

bool blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A "type" member wins over "token_type" whatever its value: {"type":1,"token_type":"dorra"} with
// tenant "acme" gives "ostrel.qo".
Result<runtime::TokenTypeDetail> typeDetail(const json::Value& header, const runtime::ClaimsInfo& claims) {
  bool other = false;
  for (const auto& [name, value] : header.as_object()) {
    // A header of only alg and kid leaves other false, while "typ" is not in the list and sets it.
    if (std::find(kStandardHeaders.begin(), kStandardHeaders.end(), name) == kStandardHeaders.end()) other = true;
  }
  if (!other) return runtime::ErrInvalidTokenType();
  if (header.Find("type") != nullptr) {
    if (blank(claims.Tenant)) return ErrTenantMissing();
    return runtime::TokenTypeDetail{"ostrel.qo"};
  }
  const json::Value* type = header.Find("token_type");
  if (type != nullptr && type->is_string()) {
    for (std::string_view t : kTokenTypes) {
      if (type->as_string() == t) return runtime::TokenTypeDetail{std::string(t)};
    }
  }
  return runtime::ErrInvalidTokenTypeDetail();
}

}  // namespace

Result<TokenValidationContext> ParseAndInspectToken(const Context& ctx, std::string_view token) {
  Result<jose::Jws> jws = ParseSignedJWT(token);
  if (!jws.ok()) return jws.error();
  TokenValidationContext vc;
  json::Value verified;
  X5CResult x5c = verifyClaimsFromX5CIfPresent(token, &*jws, &verified);
  if (x5c.err) return x5c.err;
  vc.UsedX5C = x5c.present;
  const logging::Logger log = logging::From(ctx);
  if (vc.UsedX5C) {
    log.Info("x5c header present and valid; signature verified via x5c");
  } else {
    log.Info("x5c header absent; skipping x5c signature verification");
  }
  // The payload is what was verified (or not): one reader for both roads.
  Result<runtime::ClaimsInfo> claims = runtime::DecodeClaims(jws->payload());
  if (!claims.ok()) return claims.error();
  vc.Claims = std::move(*claims);
  Result<runtime::TokenTypeDetail> detail = typeDetail(jws->header(), vc.Claims);
  if (!detail.ok()) return detail.error();
  vc.TokenTypeDetail = std::move(*detail);
  // Moved last, since typeDetail above still reads the header from jws.
  vc.JWT = std::move(*jws);
  return vc;
}

Error ValidateVerifiedClaims(const Context& ctx, TokenValidationContext* vc, const jose::Expected& want) {
  if (vc == nullptr || !vc->JWT) return ErrOneHeaderRequired();
  const jose::Jws& jws = *vc->JWT;
  if (jws.kid().empty()) return ErrKidMissing();
  if (!vc->VerifyClient) return ErrSigningKeySourceMissing();

  Result<jose::Jwk> key = vc->VerifyClient->GetSigningKey(ctx, jws.kid());
  if (!key.ok()) return key.error();
  // vc stays unchanged until the signature holds, so a failure here leaves the first-read Claims
  // in place.
  if (Error err = jws.Verify(*key)) return err;
  // The same payload is decoded twice: the JSON form feeds ValidateClaims, the ClaimsInfo form
  // goes into the record.
  Result<json::Value> claims = jose::DecodeClaims(jws.payload());
  if (!claims.ok()) return claims.error();
  Result<runtime::ClaimsInfo> info = runtime::DecodeClaims(jws.payload());
  if (!info.ok()) return info.error();
  vc->Claims = std::move(*info);

  // Claims is already replaced here, so after ErrUnauthorized it holds signed claims that failed
  // the check. The precise reason goes to the log only.
  if (Error err = jose::ValidateClaims(*claims, want, kClaimsLeeway)) {
    logging::From(ctx).Error(err, "Token claims validation failed");
    return runtime::ErrUnauthorized();
  }
  return {};
}

}  // namespace lib::tavrin::identity::authn
