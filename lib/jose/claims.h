// JWT claims: decoding a payload into its claims object and checking the
// registered claims against expected values, with a leeway for clocks.
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace lib::jose {

inline constexpr std::chrono::seconds kDefaultLeeway{60};

// The claims object of a payload; refuses other JSON values and a repeated
// claim name.
Result<json::Value> DecodeClaims(std::string_view payload);

// What the claims must say. Unset members are not compared.
struct Expected {
  std::optional<std::string> issuer;   // "iss" equal
  std::optional<std::string> subject;  // "sub" equal
  std::optional<std::string> id;       // "jti" equal
  // When not empty, at least one of them must be in "aud" (a text or a
  // list of texts).
  std::vector<std::string> audiences;
  // When set, "exp" is required, and "exp", "nbf" and "iat" are checked
  // against it.
  std::optional<std::chrono::system_clock::time_point> time;
};

// Every failure names the claim. Dates must be JSON numbers (seconds since
// the epoch, fractions allowed) wherever they appear; with a time: "exp" no
// earlier than time - leeway, "nbf" and "iat" no later than time + leeway.
Error ValidateClaims(const json::Value& claims, const Expected& want, std::chrono::seconds leeway = kDefaultLeeway);

}  // namespace lib::jose
