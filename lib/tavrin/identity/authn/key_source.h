// Signing keys for token verification: the contract of a key source, the
// decoder of a JWK set answer and the choice of one key by its "kid".
// Thread-safe: implementations of SigningKeySource must allow concurrent
// calls; the functions are pure.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/jose/jwk.h"

namespace lib::tavrin::identity::authn {

// Holds the keys that verify some issuer's tokens. Keys handed out are
// copies.
class SigningKeySource {
 public:
  virtual ~SigningKeySource() = default;
  virtual Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) = 0;
  virtual Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) = 0;
};

// Turns an answer body into keys; request_key (the URL the body came from)
// serves only in error texts.
using DecodeSigningKeysFunc =
    std::function<Result<std::vector<jose::Jwk>>(std::string_view body, std::string_view request_key)>;

// A JWK set {"keys": [...]}: "failed to decode JWKS: <cause>" when it is not
// one, "jwks: no signing keys returned from <request key>" when it holds no
// usable key (keys our key rules refuse, such as "oct" or short RSA ones,
// are left out).
Result<std::vector<jose::Jwk>> decodeJWKSSet(std::string_view body, std::string_view request_key);

// A copy of the first key whose "kid" is kid (exact, case-sensitive), else
// "jwks: no signing key found for kid <kid>".
Result<jose::Jwk> SelectSigningKey(const std::vector<jose::Jwk>& keys, std::string_view kid);

}  // namespace lib::tavrin::identity::authn
