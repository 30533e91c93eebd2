/*
 * Reads and writes RFC 3339 times by fixed positions. Parsing checks the 19 bytes of date and time
 * first, then walks an optional fraction and the offset, and accepts the text only if nothing is
 * left over. Formatting splits the time into whole seconds and a nanosecond remainder and writes
 * both in UTC.
 */
#include "lib/format/rfc3339.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace lib::format {
namespace {

// Reads exactly n decimal digits; a sign or a blank fails, which number parsers such as strtol
// would let through.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<RFC3339Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before s[4], so the fixed indexes that follow stay inside the text.
  // Twenty bytes is the shortest form, ending in "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 allows for leap seconds; the fields are added as durations, so 23:59:60 becomes
  // midnight of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t begin = at;
    int64_t scale = 1'000'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // The first digit is worth 100000000, so ".5" gives 500000000. After nine digits scale is 1,
      // and further digits are passed over.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[at] - '0') * scale;
      }
      ++at;
    }
    if (at == begin) return std::nullopt;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time runs ahead of UTC for "+", so the offset is subtracted below: 14:04:05+01:00
    // gives 13:04:05.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(std::chrono::year(year) / month / day);
  return RFC3339Time(days.time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second - offset) + std::chrono::nanoseconds(nanos));
}

std::string FormatRFC3339(RFC3339Time t) {
  // Rounding down keeps the remainder non-negative before 1970: half a second before the epoch is
  // second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  const time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    int width = 9;
    // The width shrinks with each zero dropped, which keeps the leading ones: 120000 ends as 12
    // with width 5, ".00012".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*lld", width, static_cast<long long>(nanos));
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back('Z');
  return out;
}

}  // namespace lib::format
