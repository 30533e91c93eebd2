// Compact RS256 signing with an RSA private key given as a JSON Web Key,
// for the token client's assertion.
// Thread-safe: a SigningKey is immutable once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace lib::wendle::detail {

std::string Base64URL(std::string_view bytes);

class SigningKey {
 public:
  // The parsed JSON Web Key: its "kty", its "kid" and the JSON members.
  struct Jwk {
    std::string kty, kid;
    std::string n, e, d, p, q, dp, dq, qi;  // decoded big-endian integers
  };
  // Parses the JSON form; fails on text that is not a JSON object or holds
  // members that are not valid unpadded URL-safe Base64.
  static lib::Result<Jwk> ParseJwk(std::string_view text);
  // An RSA private key of at least 2048 bits; other keys fail.
  static lib::Result<SigningKey> ForRS256(const Jwk& jwk);

  const std::string& kid() const { return kid_; }
  // header.payload.signature; header and payload are JSON texts.
  lib::Result<std::string> SignCompact(std::string_view header, std::string_view payload) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
};

}  // namespace lib::wendle::detail
