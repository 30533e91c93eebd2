// The optional "x5c" check of inspected tokens: when the protected header
// carries a certificate chain, the token's signature must also verify with
// the leaf certificate's key. The chain is never evaluated and the leaf is
// never a trust anchor: the key from the token's key source is checked
// afterwards in every case. Failures are logged to the process logger.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"
#include "lib/jose/jws.h"
#include "lib/json/value.h"

namespace lib::tavrin::identity::authn {

// The protected header as far as the check reads it.
struct compactProtectedHeader {
  std::vector<std::string> X5C;  // "x5c"
};

// Reads the first part of a compact token: "empty token", "invalid JWT
// serialization", or the decoding failure. Unpadded URL-safe base64, padded
// accepted too.
Result<compactProtectedHeader> parseCompactProtectedHeader(std::string_view token);

struct X5CResult {
  bool present = false;  // an "x5c" was there and was checked
  Error err;             // ErrInvalidX5C when the check failed
};

// No readable header or no "x5c" entries: not present, no error.
// Otherwise the leaf (standard base64 DER, padded or not) must be an RSA or
// EC certificate key that verifies the token under its header algorithm;
// then the verified claims are written to claims.
X5CResult verifyClaimsFromX5CIfPresent(std::string_view token, const jose::Jws* parsed, json::Value* claims);

}  // namespace lib::tavrin::identity::authn
