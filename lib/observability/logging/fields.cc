/*
 * Encodes the parts of a log entry that need no template: keys, times, floating-point numbers and
 * collected fields. Each function appends to the caller's string and leaves what is already there.
 */
#include "lib/observability/logging/fields.h"

#include <algorithm>
#include <cmath>

namespace lib::observability::logging {

namespace detail {

namespace {

void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// The leading comma requires an earlier member in the object.
void AppendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  lib::json::AppendQuoted(out, key);
  out.push_back(':');
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day is not negative: one
  // millisecond before the epoch becomes 23:59:59.999 on 1969-12-31.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{ms - day};

  int year = static_cast<int>(ymd.year());
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, year);
  // Pads the year to four digits, 33 to "0033"; min keeps the unsigned subtraction from wrapping
  // for longer years.
  out.append(4 - std::min<size_t>(4, static_cast<size_t>(end - buf)), '0');
  out.append(buf, end);
  out.push_back('-');
  append2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  append2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  append2(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  append2(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  append2(out, static_cast<unsigned>(hms.seconds().count()));
  out.push_back('.');
  const auto millis = static_cast<unsigned>(hms.subseconds().count());
  out.push_back(static_cast<char>('0' + millis / 100));
  append2(out, millis % 100);
  out.push_back('Z');
}

void AppendDouble(std::string& out, double v, bool single_precision) {
  // JSON has no number for NaN or the infinities, hence the quoted text.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[32];
  // Converting as float gives the shortest text for that type: 0.1f becomes 0.1, not
  // 0.10000000149011612.
  auto [end, ec] = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                                    : std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace detail

void FieldsBuilder::AppendTo(std::string& out) const {
  for (const Entry& e : entries_) {
    detail::AppendKey(out, e.key);
    out += e.json;
  }
}

}  // namespace lib::observability::logging
