/*
 * Converts between DateTime and its text forms. Writing adds the zone offset to the UTC seconds,
 * splits the result into calendar fields and appends fraction and zone. Reading moves a Reader
 * cursor over the text once, branching on what follows instead of trying layouts in turn, then
 * takes the offset away again to get UTC seconds.
 */
#include "lib/tavrin/identity/runtime/date_time.h"

#include <chrono>
#include <cstdio>

namespace lib::tavrin::identity::runtime {

namespace {

using namespace std::chrono;

// A positive digits gives exactly that many fractional digits, a negative one as many as needed.
// Digits are cut, not rounded: 129999999 nanoseconds with three digits give ".129".
std::string format(const DateTime& t, int digits) {
  const sys_seconds local{seconds(t.seconds + t.offset_seconds)};
  // floor keeps times before 1970 on the right day: -1 second is 23:59:59 of the day before, not a
  // negative time of day.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09d", t.nanos);
  if (digits > 0) {
    out += '.';
    out.append(frac, static_cast<size_t>(digits));
  } else if (digits < 0 && t.nanos != 0) {
    // The loop ends because nanos is not zero here, so some digit other than '0' remains.
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  if (t.offset_seconds == 0) return out + "Z";
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  // For 5400 seconds, 5400 / 3600 is 1 and 90 % 60 is 30, giving "+01:30".
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + buf;
}

// A cursor over the text; a failed take or digits leaves the position where it was.
struct Reader {
  std::string_view s;
  size_t at = 0;
  bool end() const { return at == s.size(); }
  bool take(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool digits(int n, int& v) {
    if (at + static_cast<size_t>(n) > s.size()) return false;
    v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[at + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at += static_cast<size_t>(n);
    return true;
  }
};

}  // namespace

std::string FormatMillis(const DateTime& t) { return format(t, 3); }
std::string FormatNanos(const DateTime& t) { return format(t, -1); }

Result<DateTime> ParseDateTime(std::string_view text) {
  auto fail = [&] { return errors::Errorf("parsing time %q: not a date-time of a known layout", text); };
  Reader r{text};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!r.digits(4, y) || !r.take('-') || !r.digits(2, mo) || !r.take('-') || !r.digits(2, d)) return fail();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses days the calendar lacks, such as February 30.
  if (!ymd.ok()) return fail();
  int64_t nanos = 0;
  int offset = 0;
  if (!r.end()) {
    const bool blank = r.take(' ');
    if (!blank && !r.take('T')) return fail();
    if (!r.digits(2, h) || !r.take(':') || !r.digits(2, mi) || h > 23 || mi > 59) return fail();
    if (r.end() || (!blank && r.take('Z') && r.end())) {
      if (blank) return fail();  // a blank separator needs the seconds
    } else {
      if (!r.take(':') || !r.digits(2, sec) || sec > 59) return fail();
      int frac_digits = 0;
      if (r.take('.')) {
        while (!r.end() && r.s[r.at] >= '0' && r.s[r.at] <= '9') {
          // Digits after the ninth are read but dropped.
          if (frac_digits < 9) nanos = nanos * 10 + (r.s[r.at] - '0');
          ++frac_digits;
          ++r.at;
        }
        if (frac_digits == 0) return fail();
        // Scales short fractions to nanoseconds: ".12" gives 12, then seven more factors of ten
        // make 120000000.
        for (int i = frac_digits; i < 9; ++i) nanos *= 10;
      }
      if (!r.end()) {
        if (blank) return fail();
        if (!r.take('Z')) {
          const bool minus = r.take('-');
          if (!minus && !r.take('+')) return fail();
          int oh, om;
          if (!r.digits(2, oh)) return fail();
          // Without a colon only after exactly three or six fractional digits.
          if (!r.take(':') && frac_digits != 3 && frac_digits != 6) return fail();
          if (!r.digits(2, om) || oh > 23 || om > 59) return fail();
          offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
        }
        if (!r.end()) return fail();
      }
    }
  }
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  DateTime t;
  // East offsets are positive, so 08:00+01:00 becomes 07:00 UTC.
  t.seconds = local.time_since_epoch().count() - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = offset;
  return t;
}

}  // namespace lib::tavrin::identity::runtime
