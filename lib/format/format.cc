#include "lib/format/format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace lib::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void Pad(std::string& out, size_t start, const Spec& spec, bool numeric) {
  if (spec.width < 0) return;
  const size_t len = out.size() - start;
  if (len >= static_cast<size_t>(spec.width)) return;
  const size_t fill = static_cast<size_t>(spec.width) - len;
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

// Shortest round-trip text in the %v/%g style: exponent form when the
// decimal exponent is below -4 or at least 21 digits wide.
void AppendShortestFloat(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci == "inf") {
    out += "+Inf";
    return;
  }
  if (sci == "-inf") {
    out += "-Inf";
    return;
  }
  if (sci.find("nan") != std::string_view::npos) {
    out += "NaN";
    return;
  }
  const size_t e = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 21) {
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
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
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
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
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
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text;
  };
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    out = fraction(u, 6) + "ms";
  } else {
    const unsigned long long hours = u / 3600000000000ULL;
    u %= 3600000000000ULL;
    const unsigned long long minutes = u / 60000000000ULL;
    u %= 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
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

void AppendString(std::string& out, std::string_view s, const Spec& spec) {
  if (spec.verb == 'q' || (spec.verb == 'v' && spec.sharp)) {
    AppendQuoted(out, s);
  } else if (spec.verb == 'x') {
    for (unsigned char c : s) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  } else if (spec.verb == 's' || spec.verb == 'v' || spec.verb == 'w') {
    out.append(spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()
                   ? s.substr(0, static_cast<size_t>(spec.precision))
                   : s);
  } else {
    AppendBadVerb(out, spec, "string");
  }
}

void AppendInt(std::string& out, long long v, const Spec& spec) {
  switch (spec.verb) {
    case 'd':
    case 'v':
      if (spec.plus && v >= 0) out.push_back('+');
      fmt::format_to(std::back_inserter(out), "{}", v);
      break;
    case 'x': fmt::format_to(std::back_inserter(out), "{:x}", v); break;
    case 'X': fmt::format_to(std::back_inserter(out), "{:X}", v); break;
    case 'c': out.push_back(static_cast<char>(v)); break;
    case 'q': AppendQuoted(out, std::string(1, static_cast<char>(v))); break;
    case 'f': fmt::format_to(std::back_inserter(out), "%!f(int={})", v); break;
    default: fmt::format_to(std::back_inserter(out), "%!{}(int={})", spec.verb, v);
  }
}

void AppendUint(std::string& out, unsigned long long v, const Spec& spec) {
  switch (spec.verb) {
    case 'd':
    case 'v': fmt::format_to(std::back_inserter(out), "{}", v); break;
    case 'x': fmt::format_to(std::back_inserter(out), "{:x}", v); break;
    case 'X': fmt::format_to(std::back_inserter(out), "{:X}", v); break;
    default: fmt::format_to(std::back_inserter(out), "%!{}(uint={})", spec.verb, v);
  }
}

void AppendFloat(std::string& out, double v, const Spec& spec) {
  switch (spec.verb) {
    case 'f':
    case 'F':
      fmt::format_to(std::back_inserter(out), "{:.{}f}", v, spec.precision >= 0 ? spec.precision : 6);
      break;
    case 'e': fmt::format_to(std::back_inserter(out), "{:.{}e}", v, spec.precision >= 0 ? spec.precision : 6); break;
    case 'g':
    case 'v':
      if (spec.precision >= 0) {
        fmt::format_to(std::back_inserter(out), "{:.{}g}", v, spec.precision);
      } else {
        AppendShortestFloat(out, v);
      }
      break;
    default: out += "%!"; out.push_back(spec.verb); out += "(float64="; AppendShortestFloat(out, v); out += ")";
  }
}

void AppendBool(std::string& out, bool v, const Spec& spec) {
  if (spec.verb == 't' || spec.verb == 'v') {
    out += v ? "true" : "false";
  } else {
    out += "%!";
    out.push_back(spec.verb);
    out += v ? "(bool=true)" : "(bool=false)";
  }
}

void Render(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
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
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '#') spec.sharp = true;
      else if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') continue;
      else break;
    }
    auto read_number = [&](int& target) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) target = n;
    };
    auto read_index = [&]() {
      if (i < format.size() && format[i] == '[') {
        const size_t close = format.find(']', i);
        if (close != std::string_view::npos) {
          int n = 0;
          for (size_t k = i + 1; k < close; ++k) n = n * 10 + (format[k] - '0');
          next = n > 0 ? static_cast<size_t>(n - 1) : args.size();
          reordered = true;
          i = close + 1;
        }
      }
    };
    read_index();
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      read_number(spec.precision);
    }
    read_index();
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += reordered ? "(BADINDEX)" : "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    const size_t start = out.size();
    if (spec.verb == 'T') {
      out.append(arg.type_name(arg.value));
    } else {
      arg.append(out, arg.value, spec);
    }
    Pad(out, start, spec, spec.verb == 'd' || spec.verb == 'f' || spec.verb == 'x');
  }
  if (!reordered && next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out.append(args[k].type_name(args[k].value));
      out.push_back('=');
      args[k].append(out, args[k].value, Spec{});
    }
    out.push_back(')');
  }
}

}  // namespace detail
}  // namespace lib::format
