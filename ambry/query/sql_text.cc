/*
 * Helpers that append quoted text for SQL and JSONPath to a caller's buffer and fold UTF-8 text to
 * lower case. Both public folds run through toLower, and a flag decides whether the character
 * after a backslash keeps its case.
 */
#include "ambry/query/sql_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

#include "lib/format/utf8.h"
#include "lib/json/value.h"

namespace ambry {

void AppendSingleQuotesDoubled(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
}

void AppendQuotedLiteral(std::string& out, std::string_view s) {
  out.push_back('\'');
  AppendSingleQuotesDoubled(out, s);
  out.push_back('\'');
}

// "a.b" becomes "a"."b" with the double quotes included; an empty path still yields one empty
// member, "".
void AppendJsonpathMembers(std::string& out, std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    lib::json::AppendQuoted(out, part, lib::json::Escape::kApi);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
}

namespace {

// Built once on first use and kept for the life of the process; "C" is the fallback where
// "C.UTF-8" cannot be loaded.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

namespace {

std::string toLower(std::string_view s, bool keepEscapes) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The backslash and its character are taken as one unit, so in "\\A" the second backslash is
    // used up and A is folded. A trailing backslash has no partner and is copied below.
    if (keepEscapes && b == '\\' && i + 1 < s.size()) {
      uint32_t cp = 0;
      // An invalid byte after the backslash has length 0; taking at least 1 copies it unchanged.
      const size_t len = std::max<size_t>(1, lib::format::Utf8SequenceLength(s, i + 1, &cp));
      out.append(s.substr(i, 1 + len));
      i += 1 + len;
      continue;
    }
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    // Invalid bytes are copied unchanged.
    uint32_t cp = 0;
    const size_t len = lib::format::Utf8SequenceLength(s, i, &cp);
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    wint_t lower = towlower_l(static_cast<wint_t>(cp), utf8Locale());
    lib::format::AppendUtf8(out, static_cast<uint32_t>(lower));
    i += len;
  }
  return out;
}

}  // namespace

std::string ToLowerText(std::string_view s) { return toLower(s, false); }

std::string ToLowerRegexPattern(std::string_view s) { return toLower(s, true); }

}  // namespace ambry
