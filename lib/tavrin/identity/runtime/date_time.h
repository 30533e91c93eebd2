// Points in time of the identity records: the instant with the zone offset
// it was written in. Written as RFC 3339 with three fractional digits (the
// date-time form of the administration API) or with as many as needed;
// read from the layouts the identity services use.
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace lib::tavrin::identity::runtime {

struct DateTime {
  // Seconds since the Unix epoch, UTC; the default is the year-1 zero time.
  int64_t seconds = -62135596800;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;  // of the zone it was written in; east positive

  static DateTime UnixEpoch() { return DateTime{0, 0, 0}; }
  bool IsZero() const { return seconds == -62135596800 && nanos == 0; }
  bool operator==(const DateTime&) const = default;
};

// "2024-03-05T07:08:09.120+01:00" ("Z" for UTC), exactly three fractional digits.
std::string FormatMillis(const DateTime& t);
// RFC 3339 with as many fractional digits as needed, none when whole.
std::string FormatNanos(const DateTime& t);

// The first layout that reads: RFC 3339 with six, then three fractional
// digits and a zone with or without colon; RFC 3339 with or without a
// fraction; date and time to the second without zone; date, hours and
// minutes with or without "Z"; date and time separated by a blank; the date
// alone. Values without zone are UTC.
Result<DateTime> ParseDateTime(std::string_view text);

}  // namespace lib::tavrin::identity::runtime
