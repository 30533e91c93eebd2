/*
 * Maps signature algorithms to and from their names, and to their family and digest. One table
 * serves both name directions, while the family and digest come from switches over the enum.
 */
#include "lib/jose/algorithm.h"

#include <array>
#include <utility>

namespace lib::jose {
namespace {

// Entries must stay in enum order, because AlgorithmName uses the enum value as an index: kPS256
// is 6 and must be the seventh entry.
constexpr std::array<std::pair<Algorithm, std::string_view>, 13> kNames = {{
    {Algorithm::kHS256, "HS256"},
    {Algorithm::kHS384, "HS384"},
    {Algorithm::kHS512, "HS512"},
    {Algorithm::kRS256, "RS256"},
    {Algorithm::kRS384, "RS384"},
    {Algorithm::kRS512, "RS512"},
    {Algorithm::kPS256, "PS256"},
    {Algorithm::kPS384, "PS384"},
    {Algorithm::kPS512, "PS512"},
    {Algorithm::kES256, "ES256"},
    {Algorithm::kES384, "ES384"},
    {Algorithm::kES512, "ES512"},
    {Algorithm::kEdDSA, "EdDSA"},
}};

}  // namespace

std::string_view AlgorithmName(Algorithm alg) { return kNames[static_cast<size_t>(alg)].second; }

// Compares whole names, so a prefix or a different case finds nothing.
std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  for (const auto& [alg, text] : kNames) {
    if (text == name) return alg;
  }
  return std::nullopt;
}

AlgorithmFamily FamilyOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::kHS256:
    case Algorithm::kHS384:
    case Algorithm::kHS512:
      return AlgorithmFamily::kHmac;
    case Algorithm::kRS256:
    case Algorithm::kRS384:
    case Algorithm::kRS512:
      return AlgorithmFamily::kRsaPkcs1;
    case Algorithm::kPS256:
    case Algorithm::kPS384:
    case Algorithm::kPS512:
      return AlgorithmFamily::kRsaPss;
    case Algorithm::kES256:
    case Algorithm::kES384:
    case Algorithm::kES512:
      return AlgorithmFamily::kEcdsa;
    case Algorithm::kEdDSA:
      return AlgorithmFamily::kEdDSA;
  }
  // Reached only by a value that is no enumerator. With no default case, compilers can warn about
  // an enumerator the switch leaves out.
  return AlgorithmFamily::kHmac;
}

// The digest follows the number in the name, whatever the family. OpenSSL owns the returned
// object, so callers must not free it.
const EVP_MD* DigestOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::kHS256:
    case Algorithm::kRS256:
    case Algorithm::kPS256:
    case Algorithm::kES256:
      return EVP_sha256();
    case Algorithm::kHS384:
    case Algorithm::kRS384:
    case Algorithm::kPS384:
    case Algorithm::kES384:
      return EVP_sha384();
    case Algorithm::kHS512:
    case Algorithm::kRS512:
    case Algorithm::kPS512:
    case Algorithm::kES512:
      return EVP_sha512();
    case Algorithm::kEdDSA:
      return nullptr;
  }
  return nullptr;
}

}  // namespace lib::jose
