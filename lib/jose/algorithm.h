// JWS signature algorithms ("alg") and the digests they use.
// Thread-safe: pure functions over constant tables.
#pragma once

#include <optional>
#include <string_view>

#include <openssl/evp.h>

namespace lib::jose {

enum class Algorithm {
  kHS256,
  kHS384,
  kHS512,
  kRS256,
  kRS384,
  kRS512,
  kPS256,
  kPS384,
  kPS512,
  kES256,
  kES384,
  kES512,
  kEdDSA,
};

enum class AlgorithmFamily { kHmac, kRsaPkcs1, kRsaPss, kEcdsa, kEdDSA };

// "HS256", ... "EdDSA".
std::string_view AlgorithmName(Algorithm alg);
// The algorithm of an exact (case-sensitive) name; nullopt for any other
// name, "none" included.
std::optional<Algorithm> AlgorithmFromName(std::string_view name);

AlgorithmFamily FamilyOf(Algorithm alg);

// The digest of the algorithm; nullptr for EdDSA, which hashes by itself.
const EVP_MD* DigestOf(Algorithm alg);

}  // namespace lib::jose
