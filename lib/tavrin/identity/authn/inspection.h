// Inspection of the tokens the Dorra and ostreld policies validate: the
// parse with its one signature header, the optional "x5c" check, the token
// type detail from the header, and the claims verified with the key of the
// token's key source and checked against what the policy expects.
// Thread-safe: the functions may be called concurrently; one
// TokenValidationContext belongs to one request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/jose/claims.h"
#include "lib/jose/jws.h"
#include "lib/tavrin/identity/authn/issuer_url.h"
#include "lib/tavrin/identity/authn/key_source.h"
#include "lib/tavrin/identity/runtime/model.h"

namespace lib::tavrin::identity::authn {

// The working record of one validation.
struct TokenValidationContext {
  runtime::TokenTypeDetail TokenTypeDetail;
  std::optional<jose::Jws> JWT;
  // First read without verification; the verified claims replace them.
  runtime::ClaimsInfo Claims;
  std::string RequestURLTenant;
  bool UsedX5C = false;
  std::shared_ptr<SigningKeySource> VerifyClient;
  std::optional<IssuerURL> IssuerURL_;
  std::string Host, Scheme, Port;
};

// Parses token (ParseSignedJWT's failures), checks "x5c" when present
// (ErrInvalidX5C), reads the claims, and decides the type detail from the
// header's non-standard members: none gives ErrInvalidTokenType; "type"
// gives "ostrel.qo" when the tenant claim is not blank (else
// ErrTenantMissing); otherwise "token_type" must be "dorra", "ostrel.vu",
// "ostrel.qo" or "ostrel.zurn" (else ErrInvalidTokenTypeDetail).
Result<TokenValidationContext> ParseAndInspectToken(const Context& ctx, std::string_view token);

// Verifies the token with VerifyClient's key for its "kid" (ErrKidMissing,
// ErrSigningKeySourceMissing, or the key source's and the signature's
// failures unchanged), replaces Claims by the verified ones and checks them
// against want with a leeway of 60 s; a failed check is logged and gives
// ErrUnauthorized. With a time, "exp" is required.
Error ValidateVerifiedClaims(const Context& ctx, TokenValidationContext* vc, const jose::Expected& want);

}  // namespace lib::tavrin::identity::authn
