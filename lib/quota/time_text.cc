/*
 * Converts durations to and from short unit texts such as "1h30m". FormatDuration picks one unit
 * below a second and h, m, s above it; ParseDuration sums number and unit pairs in any order.
 */
#include "lib/quota/time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace lib::quota {
namespace {

// Pads to the given width, then trims zeros: 50 with 3 digits gives "050" and then ".05". The
// value must be non-negative and fit in that width, or the padding count wraps.
std::string Fraction(int64_t value, int digits) {
  std::string f = std::to_string(value);
  f.insert(0, size_t(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? "" : "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating as unsigned also works for the smallest int64, whose positive value does not fit in
  // int64.
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + std::to_string(u / 1000) + Fraction(int64_t(u % 1000), 3) + "µs";
  if (u < 1000'000'000) return sign + std::to_string(u / 1000'000) + Fraction(int64_t(u % 1000'000), 6) + "ms";
  const uint64_t secs = u / 1000'000'000;
  // Zero minutes or seconds after a larger unit are left out: "1h30m", "2h".
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60 && secs / 60 % 60 != 0) out += std::to_string(secs / 60 % 60) + "m";
  const std::string frac = Fraction(int64_t(u % 1000'000'000), 9);
  if (secs < 60 || secs % 60 != 0 || !frac.empty()) out += std::to_string(secs % 60) + frac + "s";
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) neg = s[0] == '-', s.remove_prefix(1);
  // Zero may stand without a unit; other numbers need one, so "1h30" is refused.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    const long double v = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    // Micro is accepted as "us" and with either Unicode letter, the micro sign or the Greek mu.
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += v * scale;
  }
  // The limit lies just below the int64 maximum of about 9.22e18, so the conversion fits.
  if (total > 9.2e18L) return std::nullopt;
  const int64_t n = int64_t(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace lib::quota
