// JSON Web Keys and key sets as OpenSSL keys: RSA (at least 2048 bits), EC
// on P-256, P-384 and P-521 (the point checked) and OKP (Ed25519, Ed448),
// public or with their private part for signing. Symmetric ("oct") keys are
// refused: a key set's keys are public, so an HMAC over one proves nothing.
// Thread-safe: a Jwk is immutable; copies share the underlying OpenSSL key,
// which OpenSSL allows to be used from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace lib::jose {

enum class KeyType { kRsa, kEc, kOkp };
enum class Curve { kNone, kP256, kP384, kP521, kEd25519, kEd448 };

inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 16384;

// "RSA", "EC", "OKP"; "P-256", ... "Ed448" ("" for kNone).
std::string_view KeyTypeName(KeyType kty);
std::string_view CurveName(Curve crv);

class Jwk {
 public:
  KeyType kty() const { return kty_; }
  // kNone for RSA.
  Curve crv() const { return crv_; }
  // The optional members; empty when absent.
  const std::string& kid() const { return kid_; }
  const std::string& alg() const { return alg_; }
  const std::string& use() const { return use_; }
  // "key_ops" as given; has_key_ops() false when absent.
  bool has_key_ops() const { return has_key_ops_; }
  const std::vector<std::string>& key_ops() const { return key_ops_; }
  bool has_private() const { return private_; }
  EVP_PKEY* pkey() const { return key_.get(); }

  // The key as a key set would publish it: its members without the private
  // ones ("d", "p", "q", "dp", "dq", "qi", "oth"), in their order.
  const json::Value& PublicJSON() const { return public_json_; }
  // The same key without its private part.
  Jwk Public() const;

 private:
  friend class JwkBuilder;
  Jwk() = default;

  std::shared_ptr<EVP_PKEY> key_;
  KeyType kty_ = KeyType::kRsa;
  Curve crv_ = Curve::kNone;
  std::string kid_;
  std::string alg_;
  std::string use_;
  bool has_key_ops_ = false;
  std::vector<std::string> key_ops_;
  bool private_ = false;
  json::Value public_json_;
};

// A key from its JSON object, or from its text (which must not repeat a
// member name).
Result<Jwk> JwkFromJSON(const json::Value& object);
Result<Jwk> ParseJwk(std::string_view text);

// A key set {"keys": [...]}. Keys that cannot be used (unknown "kty" or
// curve, missing or bad members, weak RSA, "oct") are left out, each with
// its reason in skipped; the set itself must be an object with a "keys"
// array and no repeated member names.
struct JwkSet {
  std::vector<Jwk> keys;
  std::vector<Error> skipped;
};
Result<JwkSet> ParseJwkSet(std::string_view text);
// {"keys":[...]} of the keys' public forms.
json::Value JwkSetJSON(const std::vector<Jwk>& keys);

// Optional members of a key made from an OpenSSL key.
struct KeyMembers {
  std::string kid;
  std::string alg;
  std::string use;
};
// A public key (or key pair, when it holds one) of a supported kind as a
// JWK; the key is shared, not copied. Certificates' keys and PEM keys come
// through here, so they meet the same rules as JSON ones.
Result<Jwk> JwkFromKey(std::shared_ptr<EVP_PKEY> key, const KeyMembers& members = {});
// A PEM private key (PKCS#8 or the traditional forms) or public key
// (SubjectPublicKeyInfo).
Result<Jwk> ParsePemKey(std::string_view pem, const KeyMembers& members = {});

}  // namespace lib::jose
