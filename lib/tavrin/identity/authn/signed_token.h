// Reading signed tokens: the compact parse with the accepted algorithms,
// and the tenant claim read without verification (for choosing a tenant,
// never for trusting one).
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/jose/jws.h"

namespace lib::tavrin::identity::authn {

// A compact token of one of allowedSignatureAlgorithms; the signature is
// not checked. Failures are the JOSE reader's.
Result<jose::Jws> ParseSignedJWT(std::string_view token);

// The "tenant" claim, unverified: "token parse failed: <cause>", "claim
// decode failed: <cause>" (a repeated claim or a tenant that is not a text
// included), or ErrTenantMissing when it is absent or empty.
Result<std::string> ExtractTenantFromToken(std::string_view token);

}  // namespace lib::tavrin::identity::authn
