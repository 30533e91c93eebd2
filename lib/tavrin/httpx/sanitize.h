// The identity library's JSON writing: compact, with "<", ">" and "&"
// escaped, and the logged form of request bodies, which hides any body
// that names a secret.
// Thread-safe: pure functions.
#pragma once

#include <string>

#include "lib/json/value.h"

namespace lib::tavrin::httpx {

// Compact JSON with "<", ">" and "&" as \u003c, \u003e and \u0026.
std::string Encode(const lib::json::Value& v);

// The text "sanitized" when the lower-cased JSON of content holds "secret",
// "password", "token", "client_assertion" or "credential" anywhere (keys or
// values); otherwise content itself.
lib::json::Value sanitizeContent(const lib::json::Value& content);

}  // namespace lib::tavrin::httpx
