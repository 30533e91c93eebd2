// Signing and verifying bytes with a key for one JWS algorithm, over OpenSSL
// EVP: RSASSA-PKCS1-v1_5, RSASSA-PSS (MGF1 with the same digest, salt as
// long as the digest), ECDSA with the raw R||S form of exact length, and
// EdDSA. HMAC algorithms are never verified or made here: keys are public.
// Thread-safe: pure functions; keys may be shared.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/jose/algorithm.h"
#include "lib/jose/jwk.h"

namespace lib::jose {

enum class KeyOperation { kVerify, kSign };

// Whether key may serve alg: the key's type and curve must be the
// algorithm's (RS and PS: RSA; ES256/384/512: EC on P-256/384/521; EdDSA:
// OKP), and the key's own "alg", "use" ("sig") and "key_ops" must allow it
// when present. Signing also needs the private part.
Error CheckKeyFits(const Jwk& key, Algorithm alg, KeyOperation op);

// A failed check of a signature (as opposed to a key that does not fit).
Error ErrBadSignature();

// Verifies signature over input; ErrBadSignature() when it does not match.
Error VerifySignature(Algorithm alg, const Jwk& key, std::string_view input, std::string_view signature);

// The signature over input (ECDSA in its raw R||S form).
Result<std::string> Sign(Algorithm alg, const Jwk& key, std::string_view input);

}  // namespace lib::jose
