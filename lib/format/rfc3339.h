// RFC 3339 date-time texts: "2006-01-02T15:04:05Z", with up to nine
// fractional digits (more are read and dropped) and a "Z" or "+07:00"
// offset. Used by the quota client's lease times and the tenant events.
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lib::format {

using RFC3339Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// None for any other text: a missing offset, a blank for the "T", an empty
// fraction, a field out of range.
std::optional<RFC3339Time> ParseRFC3339(std::string_view text);
// UTC ("Z"), the fraction's trailing zeros dropped: "2024-03-05T13:04:05.5Z".
std::string FormatRFC3339(RFC3339Time t);

}  // namespace lib::format
