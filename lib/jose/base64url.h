// Base64 in the two alphabets tokens use: the URL-safe one without padding
// (token parts, key members) and the standard one (certificates in "x5c").
// Decoding is strict: one encoding per byte string is accepted.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace lib::jose {

// URL-safe alphabet, no padding.
std::string EncodeBase64Url(std::string_view bytes);
void AppendBase64Url(std::string& out, std::string_view bytes);

// Refuses padding, "+", "/", white space, a length of 4n+1 and unused low
// bits that are not zero (so each byte string has exactly one text).
Result<std::string> DecodeBase64Url(std::string_view text);

// Standard alphabet, padded or not; the same strictness otherwise (with
// padding, the length must be a multiple of 4).
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace lib::jose
