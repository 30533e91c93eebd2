// Test support: fresh signing keys in JSON Web Key form (an RSA 2048-bit
// private key with its public key as PEM, and an EC P-256 private key), for
// the token client's credentials and the token endpoint stand-in.
// Thread-safe: plain values made at construction.
#pragma once

#include <string>

namespace ambry::testing {

struct JwkKeys {
  // Makes both keys; a failure fails the calling test.
  JwkKeys();
  std::string rsa_jwk;         // {"kty":"RSA","kid":...,"n","e","d","p","q","dp","dq","qi"}
  std::string rsa_public_pem;  // the same key's public half
  std::string rsa_kid;
  std::string ec_jwk;          // {"kty":"EC","crv":"P-256","x","y","d"}
};

}  // namespace ambry::testing
