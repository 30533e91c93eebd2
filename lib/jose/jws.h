// Compact JWS: parsing (three parts, strict base64url, a protected header
// with no repeated member, an accepted "alg"), verification with a key and
// making one. Keys named by the token itself ("jku", "x5u", "jwk") are never
// fetched or used, and "crit" is refused: no extension is understood.
// Thread-safe: a Jws is immutable after parsing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"
#include "lib/jose/algorithm.h"
#include "lib/jose/jwk.h"
#include "lib/json/value.h"

namespace lib::jose {

// Longer tokens are refused before anything is decoded.
inline constexpr size_t kMaxCompactSize = 16 * 1024;

class Jws {
 public:
  // Parses a compact token whose "alg" is one of allowed. Every failure is
  // a parse failure; the signature is not checked here.
  static Result<Jws> ParseCompact(std::string_view token, std::span<const Algorithm> allowed);

  Algorithm alg() const { return alg_; }
  // The protected header object.
  const json::Value& header() const { return header_; }
  // "kid", empty when absent.
  const std::string& kid() const { return kid_; }
  // "x5c" entries as written (standard base64 DER), empty when absent.
  const std::vector<std::string>& x5c() const { return x5c_; }
  // The decoded payload.
  const std::string& payload() const { return payload_; }
  // The text that was signed: the first two parts with their dot.
  std::string_view signing_input() const { return std::string_view(token_).substr(0, signing_input_size_); }
  const std::string& signature() const { return signature_; }

  // Verifies the signature with key (which must fit the algorithm);
  // ErrBadSignature() when it does not match.
  Error Verify(const Jwk& key) const;

 private:
  Jws() = default;

  std::string token_;
  size_t signing_input_size_ = 0;
  Algorithm alg_ = Algorithm::kRS256;
  json::Value header_;
  std::string kid_;
  std::vector<std::string> x5c_;
  std::string payload_;
  std::string signature_;
};

// Makes a compact token: the header is {"alg": alg, then the members of
// extra_header (an object or null; "alg" there is ignored)}, compact JSON.
Result<std::string> SignCompact(Algorithm alg, const Jwk& key, const json::Value& extra_header,
                                std::string_view payload);

}  // namespace lib::jose
