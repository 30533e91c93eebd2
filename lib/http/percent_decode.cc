/*
 * Decodes in a single pass shared by both public functions, which differ in how they treat "+" and
 * a malformed escape: DecodeSegment falls back to the whole input, QueryUnescape reports none.
 */
#include "lib/http/percent_decode.h"

namespace lib::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // A digit beyond the end counts as invalid, so a text ending in "%" or "%4" is malformed.
      const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string DecodeSegment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  std::optional<std::string> out = decode(segment, false);
  return out ? std::move(*out) : std::string(segment);
}

std::optional<std::string> QueryUnescape(std::string_view text) { return decode(text, true); }

}  // namespace lib::http
