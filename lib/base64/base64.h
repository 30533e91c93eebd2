// Base64 (RFC 4648) in its two alphabets: the URL-safe one without padding
// (token parts, key members, PKCE values) and the standard one with "="
// padding (certificates, bootstrap material, cloud payloads, digests).
// Decoding is strict: one encoding per byte string is accepted.
// The one base64 of the project. Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace lib::base64 {

// URL-safe alphabet, no padding.
std::string EncodeBase64Url(std::string_view bytes);
void AppendBase64Url(std::string& out, std::string_view bytes);

// Refuses padding, "+", "/", white space, a length of 4n+1 and unused low
// bits that are not zero (so each byte string has exactly one text).
Result<std::string> DecodeBase64Url(std::string_view text);

// Standard alphabet, "=" padding.
std::string EncodeBase64(std::string_view bytes);
void AppendBase64(std::string& out, std::string_view bytes);

// Standard alphabet, padded or not; the same strictness otherwise (with
// padding, the length must be a multiple of 4).
Result<std::string> DecodeBase64(std::string_view text);
// Standard alphabet with its padding required (a length of 4n).
Result<std::string> DecodeBase64Padded(std::string_view text);

}  // namespace lib::base64
