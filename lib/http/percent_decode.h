// Percent-decoding, the one decoder of request texts: path segments (where
// "+" is itself) and query components (where "+" is a blank).
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib::http {

// A path segment decoded ("+" stays "+"); a segment with a malformed
// escape is given back as sent.
std::string DecodeSegment(std::string_view segment);

// A query key or value decoded ("+" is a blank); none on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace lib::http
