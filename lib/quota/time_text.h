// Duration texts of the quota service: signed sequences of numbers with
// units ns, us (µs), ms, s, m, h. Its times are RFC 3339 texts
// (lib/format/rfc3339.h).
// Thread-safe: plain functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/format/rfc3339.h"

namespace lib::quota {

using Time = lib::format::RFC3339Time;

// "1h30m", "1m1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace lib::quota
