// Percent-encoding, the one encoder of texts sent in URLs and forms: every
// byte but the unreserved ones (letters, digits, "-", ".", "_", "~") becomes
// "%XX" with upper-case hexadecimal digits.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace lib::http {

// A query key or value, or a form field: a blank becomes "+".
std::string QueryEscape(std::string_view text);

// The strict form, a blank as "%20": what request signatures are computed
// over, and path segments sent as they are signed.
std::string PercentEncode(std::string_view text);

}  // namespace lib::http
