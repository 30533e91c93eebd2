/*
 * Parses a JWK set body into a list of keys and picks one of them by a linear scan over the kids.
 */
#include "lib/tavrin/identity/authn/key_source.h"

#include <string>

namespace lib::tavrin::identity::authn {

Result<std::vector<jose::Jwk>> decodeJWKSSet(std::string_view body, std::string_view request_key) {
  Result<jose::JwkSet> set = jose::ParseJwkSet(body);
  if (!set.ok()) return errors::Wrap(set.error(), "failed to decode JWKS");
  // An empty set is an error, so a caller that gets a list can count on at least one key.
  if (set->keys.empty()) return errors::New("jwks: no signing keys returned from " + std::string(request_key));
  return std::move(set->keys);
}

Result<jose::Jwk> SelectSigningKey(const std::vector<jose::Jwk>& keys, std::string_view kid) {
  for (const jose::Jwk& key : keys) {
    if (key.kid() == kid) return key;
  }
  return errors::New("jwks: no signing key found for kid " + std::string(kid));
}

}  // namespace lib::tavrin::identity::authn
