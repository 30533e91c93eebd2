/*
 * Builds pieces of SQL and jsonpath text and lower-cases UTF-8 strings. The Append functions add
 * to the caller's string without clearing it, so a statement can be put together in one buffer.
 * Lower-casing decodes one character at a time, maps it through a fixed locale and encodes it
 * again, copying undecodable bytes as they are.
 */
#include "ambry/sql_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "lib/json/value.h"

namespace ambry {

// Text from the first NUL byte on is dropped, and each inner double quote is doubled: a"b becomes
// "a""b".
void AppendQuotedIdentifier(std::string& out, std::string_view s) {
  if (size_t nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string QuoteIdentifier(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedIdentifier(out, s);
  return out;
}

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

// Each dot separates two members, so a.b becomes "a"."b" and a dot cannot be part of a name. Empty
// parts are kept: an empty path gives one empty quoted member, and "a." gives "a"."".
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

// Made once on first use and kept for the life of the process. It does not depend on setlocale; if
// C.UTF-8 is not available, the "C" locale maps ASCII letters only.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as themselves
// with length 1 (they are copied unchanged).
char32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    len = 1;
    return 0xFFFFFFFF;
  }
  // Keeps the payload bits of the lead byte. For C3 89, n is 2 and the mask 0x1F, leaving 3; the
  // next byte makes it (3 << 6) | 9 = 0xC9.
  char32_t cp = b & (0x3F >> (n - 1));
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t cp = decode(s, i, len);
    if (cp == 0xFFFFFFFF) {
      out.push_back(s[i]);
    } else {
      wint_t lower = towlower_l(static_cast<wint_t>(cp), utf8Locale());
      encode(out, static_cast<char32_t>(lower));
    }
    // Advances by the bytes read, not written, as the lower-case form may be encoded in a
    // different length.
    i += len;
  }
  return out;
}

}  // namespace ambry
