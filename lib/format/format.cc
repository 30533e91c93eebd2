/*
 * Turns a format string and type-erased arguments into text, all appended to one output string.
 * `Render` parses each directive into a `Spec` and calls the argument's append callback, which for
 * built-in types comes back to the `TryAppend` functions here; `Pad` then widens whatever was
 * written since the directive began. A `TryAppend` function that returns false must have written
 * nothing, because its caller then writes the "%!verb(type=value)" notation in that place.
 */
#include "lib/format/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "lib/format/utf8.h"

namespace lib::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = Utf8SequenceLength(s, i);
    // A length of 0 marks an invalid byte; stepping by one keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Byte length of the first n code points of s.
size_t RunePrefix(std::string_view s, size_t n) {
  // The result is a byte offset that never falls inside a valid sequence: for "é!" and n = 1 it is
  // 2. When s has fewer than n code points it is the size of s.
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    const size_t len = Utf8SequenceLength(s, i);
    i += len == 0 ? 1 : len;
  }
  return i;
}

// Printable code points: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Controls, other spaces, format characters, private use
// and noncharacters are not; unassigned code points count as printable.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  struct Range {
    uint32_t lo, hi;
  };
  // Must stay sorted and free of overlaps, because the search stops at the first range that begins
  // above cp. For 0xB5 it passes the first two ranges and returns true at 0x0600.
  static constexpr Range kUnprintable[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Covers the last two code points of every plane, such as 0xFFFE and 0x1FFFF, which the table
  // therefore need not list.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kUnprintable) {
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// One code point inside a literal quoted with `quote`.
void AppendEscapedRune(std::string& out, uint32_t cp, char quote) {
  // Comes before the printable test, since quotes and backslashes are printable too. Only the
  // quote in use is escaped, so an apostrophe inside double quotes stays as it is.
  if (cp == static_cast<unsigned char>(quote) || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (cp <= 0x10FFFF && IsPrintable(cp)) {
    AppendUtf8(out, cp);
    return;
  }
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // The ASCII controls without a short escape end here, for example 0x1B as \x1b.
  if (cp < 0x20 || cp == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(cp));
    return;
  }
  // Surrogates and values beyond Unicode have no valid encoding, so the escape of the replacement
  // character stands in for them.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
  }
}

// A code point as a single-quoted literal ('a', '\n', '\'').
void AppendQuotedRune(std::string& out, long long v) {
  out.push_back('\'');
  AppendEscapedRune(out, v < 0 || v > 0x10FFFF ? kReplacementChar : static_cast<uint32_t>(v), '\'');
  out.push_back('\'');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Widens the text from start to the end of out, so it must run right after the value is appended.
// Width is a minimum: longer text is never cut. The minus flag wins over zero.
void Pad(std::string& out, size_t start, const Spec& spec, bool numeric) {
  if (spec.width < 0) return;
  const size_t len = RuneCount(std::string_view(out).substr(start));
  if (len >= static_cast<size_t>(spec.width)) return;
  const size_t fill = static_cast<size_t>(spec.width) - len;
  if (spec.minus) {
    out.append(fill, ' ');
    return;
  }
  // Zeros go between the sign and the digits, while spaces go before the sign. With width 6, "-42"
  // becomes "-00042" or "   -42".
  size_t at = start;
  if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
  // "+Inf" and "NaN" are padded with spaces.
  if (spec.zero && numeric && at < out.size() && out[at] != 'I' && out[at] != 'N') {
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

// Shortest text that reads back to the same value, in the %g style: the
// exponent form when the decimal exponent is below -4 or at least 6
// (1e+06, 1e-05, 123456, 0.0001).
template <class F>
void AppendShortestFloat(std::string& out, F v) {
  // Large enough for both forms, as the fixed one is used only for exponents from -4 to 5. The
  // value must be finite, since the text of NaN or infinity has no exponent to find;
  // `TryAppendFloat` handles those before calling.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped. "1.23456e+05" gives 5 and
  // is written as 123456, while "1e+06" gives 6 and is kept.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = Utf8SequenceLength(s, i, &cp);
    // An invalid byte is written as \xNN by itself and decoding resumes at the next byte, so the
    // rest of the text stays readable.
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    AppendEscapedRune(out, cp, '"');
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  // Zero would otherwise fall into the nanosecond case and print as "0ns".
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude does
  // not fit in the signed type.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  auto fraction = [](unsigned long long value, int digits) {
    // value split as integer.fraction with `digits` fractional digits, trailing zeros dropped.
    unsigned long long scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string text = std::to_string(value / scale);
    unsigned long long frac = value % scale;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros that to_string drops. For 1050000 ns with 6 digits the
      // remainder is "50000", padded to "050000" and trimmed to "05", giving "1.05ms".
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text;
  };
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    // The two bytes are the UTF-8 form of the micro sign, which `Pad` counts as one code point.
    out = fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    out = fraction(u, 6) + "ms";
  } else {
    const unsigned long long hours = u / 3600000000000ULL;
    u %= 3600000000000ULL;
    const unsigned long long minutes = u / 60000000000ULL;
    u %= 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes appear whenever hours do, even when zero: 3605.5 seconds gives "1h0m5.5s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += fraction(u, 9) + "s";
  }
  return negative ? "-" + out : out;
}

namespace detail {

void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type_name) {
  out += "%!";
  out.push_back(spec.verb);
  out += "(";
  out.append(type_name);
  out += ")";
}

namespace {

template <class T, class F>
void AppendOrBadVerb(std::string& out, T v, const Spec& spec, std::string_view type_name, F try_append) {
  // If the verb is refused, nothing has been written yet, so the notation can start here. The
  // second call uses the default %v, which the functions passed in accept: 5 with %s gives
  // "%!s(int=5)".
  if (try_append(out, v, spec)) return;
  out += "%!";
  out.push_back(spec.verb);
  out.push_back('(');
  out.append(type_name);
  out.push_back('=');
  try_append(out, v, Spec{});
  out.push_back(')');
}

}  // namespace

bool TryAppendString(std::string& out, std::string_view s, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) {
        AppendQuoted(out, s);
        return true;
      }
      [[fallthrough]];
    case 's':
    case 'w':
      // Precision cuts by code points, and 0 gives empty text. It has no effect on %q or the hex
      // verbs.
      out.append(spec.precision >= 0 ? s.substr(0, RunePrefix(s, static_cast<size_t>(spec.precision))) : s);
      return true;
    case 'q': AppendQuoted(out, s); return true;
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // Hex runs over bytes and not code points, so "é" gives c3a9. The unsigned type keeps bytes
      // from 0x80 up from becoming negative indexes into digits.
      for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
      }
      return true;
    }
    default: return false;
  }
}

// %x, %X, %o and %b of a signed or unsigned whole number; # adds the base's
// prefix (none before a zero in octal). Any other verb: false.
template <class T>
bool tryAppendRadix(std::string& out, T v, const Spec& spec) {
  auto it = std::back_inserter(out);
  switch (spec.verb) {
    // A negative value keeps its sign in front of the magnitude: -255 gives -ff, or -0xff with the
    // sharp flag.
    case 'x': spec.sharp ? fmt::format_to(it, "{:#x}", v) : fmt::format_to(it, "{:x}", v); return true;
    case 'X': spec.sharp ? fmt::format_to(it, "{:#X}", v) : fmt::format_to(it, "{:X}", v); return true;
    case 'o': spec.sharp && v != 0 ? fmt::format_to(it, "{:#o}", v) : fmt::format_to(it, "{:o}", v); return true;
    case 'b': fmt::format_to(it, "{:b}", v); return true;
    default: return false;
  }
}

bool TryAppendInt(std::string& out, long long v, const Spec& spec) {
  auto it = std::back_inserter(out);
  switch (spec.verb) {
    case 'd':
    case 'v':
      if (spec.plus) {
        fmt::format_to(it, "{:+}", v);
      } else {
        fmt::format_to(it, "{}", v);
      }
      return true;
    case 'c': AppendUtf8(out, v < 0 || v > 0x10FFFF ? kReplacementChar : static_cast<uint32_t>(v)); return true;
    case 'q': AppendQuotedRune(out, v); return true;
    default: return tryAppendRadix(out, v, spec);
  }
}

bool TryAppendUint(std::string& out, unsigned long long v, const Spec& spec) {
  auto it = std::back_inserter(out);
  switch (spec.verb) {
    case 'v':
      // %#v writes unsigned values in hex, so 255 becomes 0xff; signed values stay decimal.
      if (spec.sharp) {
        fmt::format_to(it, "{:#x}", v);
        return true;
      }
      [[fallthrough]];
    case 'd':
      if (spec.plus) out.push_back('+');
      fmt::format_to(it, "{}", v);
      return true;
    case 'c': AppendUtf8(out, v > 0x10FFFF ? kReplacementChar : static_cast<uint32_t>(v)); return true;
    // -1 stands for every value out of range; `AppendQuotedRune` turns it into the replacement
    // character.
    case 'q': AppendQuotedRune(out, v > 0x10FFFF ? -1 : static_cast<long long>(v)); return true;
    default: return tryAppendRadix(out, v, spec);
  }
}

bool TryAppendFloat(std::string& out, double v, const Spec& spec, int bits) {
  // Unsupported verbs are rejected before anything is written, so even NaN with %d gets the
  // bad-verb notation.
  switch (spec.verb) {
    case 'v':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': break;
    default: return false;
  }
  if (std::isnan(v)) {
    out += spec.plus ? "+NaN" : "NaN";
    return true;
  }
  // Infinity carries a sign even without the plus flag, and precision does not apply to it.
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  // signbit, unlike a comparison with zero, sees the sign of -0.0, which the formatter writes
  // itself; a comparison would lead to "+-0".
  if (spec.plus && !std::signbit(v)) out.push_back('+');
  auto it = std::back_inserter(out);
  const int precision = spec.precision >= 0 ? spec.precision : 6;
  switch (spec.verb) {
    case 'f':
    case 'F': fmt::format_to(it, "{:.{}f}", v, precision); break;
    case 'e': fmt::format_to(it, "{:.{}e}", v, precision); break;
    case 'E': fmt::format_to(it, "{:.{}E}", v, precision); break;
    case 'G':
      if (spec.precision >= 0) {
        fmt::format_to(it, "{:.{}G}", v, spec.precision);
        break;
      }
      [[fallthrough]];
    default: {
      const size_t start = out.size();
      if (spec.precision >= 0) {
        fmt::format_to(it, "{:.{}g}", v, spec.precision);
      } else if (bits == 32) {
        // Narrowing back to float picks the shortest digits that identify the float: 0.1f prints
        // as 0.1, not as the longer digits of its double value.
        AppendShortestFloat(out, static_cast<float>(v));
      } else {
        AppendShortestFloat(out, v);
      }
      if (spec.verb == 'G') {
        // The shortest form is written with a lowercase e. The search begins at start because out
        // may already hold earlier text containing that letter.
        if (const size_t e = out.find('e', start); e != std::string::npos) out[e] = 'E';
      }
    }
  }
  return true;
}

bool TryAppendBool(std::string& out, bool v, const Spec& spec) {
  if (spec.verb != 't' && spec.verb != 'v') return false;
  out += v ? "true" : "false";
  return true;
}

// A char is text: %c, %s and %v write it as it is.
bool TryAppendChar(std::string& out, char v, const Spec& spec) {
  if (spec.verb == 'c' || spec.verb == 's' || (spec.verb == 'v' && !spec.sharp)) {
    out.push_back(v);
    return true;
  }
  // Only %#v gets here, as plain %v was handled above; it shows the byte as a quoted literal.
  if (spec.verb == 'v') {
    AppendQuotedRune(out, static_cast<unsigned char>(v));
    return true;
  }
  // Other verbs treat the char as a number from 0 to 255, so a byte of 0xFF gives 255 with %d even
  // where char is signed.
  return TryAppendInt(out, static_cast<unsigned char>(v), spec);
}

void AppendString(std::string& out, std::string_view s, const Spec& spec) {
  AppendOrBadVerb(out, s, spec, "string", TryAppendString);
}
void AppendInt(std::string& out, long long v, const Spec& spec) { AppendOrBadVerb(out, v, spec, "int", TryAppendInt); }
void AppendUint(std::string& out, unsigned long long v, const Spec& spec) {
  AppendOrBadVerb(out, v, spec, "uint64", TryAppendUint);
}
void AppendFloat(std::string& out, double v, const Spec& spec) {
  // The lambda fits the four-argument function to the three-argument callback. The value is
  // already a double here, so the shortest digits are chosen for 64 bits.
  AppendOrBadVerb(out, v, spec, "float64",
                  [](std::string& o, double d, const Spec& s) { return TryAppendFloat(o, d, s, 64); });
}
void AppendBool(std::string& out, bool v, const Spec& spec) { AppendOrBadVerb(out, v, spec, "bool", TryAppendBool); }

void Render(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  // Set by any "[" index, even a malformed one, and turns off the report of unused arguments at
  // the end, since indexes may skip or repeat arguments on purpose.
  bool reordered = false;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here and never as part of the
    // width, so "%05d" means zero flag and width 5.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '#') spec.sharp = true;
      else if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') continue;
      else break;
    }
    // Numbers above a million are ignored, as if absent.
    auto read_number = [&](int& target) {
      long n = 0;
      bool any = false;
      while (i < format.size() && IsDigit(format[i])) {
        // Accumulation stops once n passes a million, so a long run of digits cannot overflow, yet
        // the digits are still consumed and do not end up as the verb.
        if (n <= 1000000) n = n * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any && n <= 1000000) target = static_cast<int>(n);
    };
    bool good_index = true;
    auto read_index = [&]() {
      if (i >= format.size() || format[i] != '[') return;
      reordered = true;
      const size_t close = format.find(']', i);
      if (close == std::string_view::npos) {
        // Without a closing bracket only the "[" is skipped, and parsing goes on after it: "%[d"
        // gives "%!d(BADINDEX)".
        ++i;
        good_index = false;
        return;
      }
      long n = 0;
      bool digits = close > i + 1;
      for (size_t k = i + 1; k < close && digits; ++k) {
        if (!IsDigit(format[k])) digits = false;
        else if (n <= 1000000) n = n * 10 + (format[k] - '0');
      }
      i = close + 1;
      if (digits && n >= 1 && static_cast<size_t>(n) <= args.size()) {
        // Indexes count from 1, and later directives carry on from the chosen one: "%[2]s %s"
        // prints the second and third arguments.
        next = static_cast<size_t>(n - 1);
      } else {
        good_index = false;
      }
    };
    // An index is accepted both before the width and right before the verb, so "%[2]5d" and
    // "%5[2]d" mean the same.
    read_index();
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, unlike no dot at all, which leaves -1 and
      // the verb's default.
      spec.precision = 0;
      read_number(spec.precision);
    }
    read_index();
    if (i >= format.size()) {
      // Leaving the loop still reaches the unused-argument report: "%5" with the int 1 gives
      // "%!(NOVERB)%!(EXTRA int=1)".
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // Tested before the index and argument checks, because a literal percent sign takes no
    // argument and is never padded.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (!good_index) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(BADINDEX)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    // Marks where this value begins, so that padding measures and shifts only its text and not
    // what came before.
    const size_t start = out.size();
    if (spec.verb == 'T') {
      out.append(arg.type_name(arg.value));
    } else {
      arg.append(out, arg.value, spec);
    }
    // A type name is text, so it is padded with spaces even when the argument is a number and the
    // zero flag is set.
    Pad(out, start, spec, arg.numeric && spec.verb != 'T');
  }
  // Leftover arguments are listed after the text: "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
  if (!reordered && next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      const std::string_view type = args[k].type_name(args[k].value);
      // When the type name is already "<nil>", there is no type and value pair to show, so it is
      // written once.
      if (type == kNil) {
        out += kNil;
        continue;
      }
      out.append(type);
      out.push_back('=');
      args[k].append(out, args[k].value, Spec{});
    }
    out.push_back(')');
  }
}

}  // namespace detail
}  // namespace lib::format
