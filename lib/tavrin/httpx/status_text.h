// Standard reason phrases of HTTP status codes ("Service Unavailable").
// Thread-safe: pure function.
#pragma once

#include <string>
#include <string_view>

namespace lib::tavrin::httpx {

// Empty for a code without a standard phrase.
std::string_view StatusText(int code);
// The status line text: "503 Service Unavailable" ("599 " for unknown codes).
std::string StatusLine(int code);

}  // namespace lib::tavrin::httpx
