// Time and duration texts of the quota service: RFC 3339 with up to nine
// fractional digits and trailing zeros dropped (UTC as "Z"), and durations
// as signed sequences of numbers with units ns, us (µs), ms, s, m, h.
// Thread-safe: plain functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lib::quota {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string FormatTime(Time t);
std::optional<Time> ParseTime(std::string_view text);

// "1h30m", "1m1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace lib::quota
