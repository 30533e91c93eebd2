// ClaimsSigner: a private JSON Web Key that signs client-assertion tokens
// with its own algorithm and key id, and ECJwk, the public key form the
// identity service registers. NewClaimsSigner makes one from a private key.
// Thread-safe: immutable after construction.
#pragma once

#include <string>

#include "lib/errors/result.h"
#include "lib/jose/jwk.h"
#include "lib/json/value.h"

namespace lib::tavrin::identity::trova {

struct ECJwk {
  std::string Kty, Kid, Crv, Alg, X, Y, D;  // each left out of the JSON when empty
  bool operator==(const ECJwk&) const = default;
};
lib::json::Value MarshalJSON(const ECJwk& k);

class ClaimsSigner {
 public:
  // key must hold a private part, a "kid" and an "alg".
  static Result<ClaimsSigner> New(jose::Jwk key);

  // The compact JWT of claims (an object; null members left out), header
  // {"alg", "kid", "typ": "JWT"}.
  Result<std::string> Sign(const lib::json::Value& claims) const;
  // The public half. An RSA key has no ECJwk form and is refused: a key
  // without its material would be registered unusable.
  Result<ECJwk> VerificationKey() const;

 private:
  explicit ClaimsSigner(jose::Jwk key) : key_(std::move(key)) {}
  jose::Jwk key_;
};

// A new globally unique identifier: 20 characters of [0-9a-v], time first.
std::string NewUniqueID();

}  // namespace lib::tavrin::identity::trova
