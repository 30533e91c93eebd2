// The values every token check of the package shares: the accepted
// signature algorithms, the named durations and the claims leeway.
// Thread-safe: constants.
#pragma once

#include <array>
#include <chrono>

#include "lib/jose/algorithm.h"

namespace lib::tavrin::identity::authn {

using jose::Algorithm;

// Every token parse accepts these and no other "alg". The HMAC ones only
// keep token kinds apart: they are never verified (key-set keys are public).
inline constexpr std::array<Algorithm, 13> allowedSignatureAlgorithms = {
    Algorithm::kHS256, Algorithm::kRS256, Algorithm::kES256, Algorithm::kES384, Algorithm::kEdDSA,
    Algorithm::kES512, Algorithm::kHS384, Algorithm::kHS512, Algorithm::kPS256, Algorithm::kPS384,
    Algorithm::kPS512, Algorithm::kRS384, Algorithm::kRS512,
};

inline constexpr std::chrono::hours DefaultFetchInterval{6};
inline constexpr std::chrono::seconds DefaultRetryInterval{60};
inline constexpr std::chrono::minutes DefaultJWKCacheTTL{10};
inline constexpr std::chrono::hours DefaultOIDCDiscoveryCacheTTL{1};
inline constexpr std::chrono::seconds defaultTypedTTLCacheCleanupInterval{60};
inline constexpr std::chrono::seconds kClaimsLeeway{60};

}  // namespace lib::tavrin::identity::authn
