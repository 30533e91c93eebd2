/*
 * Parses and matches media types by walking string views, without copying before the result.
 * ParseMediaType cuts the value at its slash and leaves the tail to checkParameters, and
 * MediaTypeAccepted compares such a parsed type with a list. NegotiateContentType splits the
 * Accept lines at commas, grades the entries through quality and keeps the best offer so far. Both
 * matchers drop the parameters of list entries through offerBase.
 */
#include "restapi/operations/media_type.h"

#include <cstdint>
#include <optional>

#include "lib/http/headers.h"

namespace restapi::operations {
namespace {

// Slash, semicolon, equals sign, double quote and blanks are not in the set, so a token ends at
// each separator the parsers look for. The ASCII ranges keep the answer independent of the locale.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives 0 for an empty text or one starting with a separator, which callers take as a missing name
// or value.
size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}


// Checks `; name=value` parameters (value a token or a quoted string);
// empty segments between semicolons are let through.
lib::Error checkParameters(std::string_view rest) {
  while (true) {
    rest = trimBlanks(rest);
    if (rest.empty()) return {};
    if (rest.front() != ';') return lib::errors::New("unexpected text after the media type");
    rest.remove_prefix(1);
    rest = trimBlanks(rest);
    // Makes "text/plain;" valid: nothing follows the semicolon, and the next round returns success
    // on the empty rest.
    if (rest.empty() || rest.front() == ';') continue;
    const size_t name = tokenLength(rest);
    // The size test has to come before rest[name], which would otherwise read past the end for ";
    // charset".
    if (name == 0 || name == rest.size() || rest[name] != '=') return lib::errors::New("invalid media type parameter");
    rest.remove_prefix(name + 1);
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Skips the escaped character, so \" does not close the string. A trailing backslash
        // pushes i to one past the size, which is why the check below uses >= and not ==.
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return lib::errors::New("unterminated quoted media type parameter");
      rest.remove_prefix(i + 1);
    } else {
      const size_t value = tokenLength(rest);
      if (value == 0) return lib::errors::New("invalid media type parameter");
      rest.remove_prefix(value);
    }
  }
}

// Quality of an "Accept" entry's parameters: 1 when none is given, nullopt
// when the q parameter is malformed. Kept in thousandths.
std::optional<int> quality(std::string_view params) {
  int q = 1000;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Other parameters, such as charset, are passed over and do not affect the quality.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = trimBlanks(p.substr(2));
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    int whole = v[0] - '0';
    int frac = 0;
    int digits = 0;
    if (v.size() > 1) {
      if (v[1] != '.') return std::nullopt;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9' || ++digits > 3) return std::nullopt;
        frac = frac * 10 + (c - '0');
      }
    }
    // Scales by the digits given: "0.5" has frac 5 after one digit and two rounds make it 500,
    // while "0.001" stays at 1.
    for (int i = digits; i < 3; ++i) frac *= 10;
    q = whole * 1000 + frac;
    // Catches values like "1.5", which comes to 1500.
    if (q > 1000) return std::nullopt;
  }
  return q;
}

std::string_view offerBase(std::string_view offer) { return trimBlanks(offer.substr(0, offer.find(';'))); }

}  // namespace

lib::Result<std::string> ParseMediaType(std::string_view value) {
  std::string_view s = trimBlanks(value);
  if (s.empty()) return lib::errors::New("no media type");
  const size_t type = tokenLength(s);
  if (type == 0) return lib::errors::New("invalid character in media type");
  if (type == s.size() || s[type] != '/') return lib::errors::New("expected slash after first token");
  const size_t sub = tokenLength(s.substr(type + 1));
  if (sub == 0) return lib::errors::New("expected token after slash");
  if (lib::Error err = checkParameters(s.substr(type + 1 + sub))) return err;
  return lib::http::LowerAscii(s.substr(0, type + 1 + sub));
}

bool MediaTypeAccepted(std::string_view media_type, std::span<const std::string> accepted) {
  if (accepted.empty()) return true;
  const std::string_view first = media_type.substr(0, media_type.find('/'));
  for (const std::string& a : accepted) {
    const std::string_view entry = offerBase(a);
    if (lib::http::EqualFold(entry, media_type) || entry == "*/*") return true;
    if (entry.size() == first.size() + 2 && entry.ends_with("/*") &&
        lib::http::EqualFold(entry.substr(0, first.size()), first)) {
      return true;
    }
  }
  return false;
}

std::string NegotiateContentType(std::span<const std::string_view> accept, std::span<const std::string> offers,
                                 std::string_view fallback) {
  bool any = false;
  for (std::string_view v : accept) any = any || !trimBlanks(v).empty();
  if (!any) return offers.empty() ? std::string(fallback) : offers.front();

  // Specificity: 0 exact, 1 "x/*", 2 "*/*".
  int best_q = 0;
  int best_rank = 3;
  const std::string* best = nullptr;
  for (const std::string& offer : offers) {
    const std::string_view base = offerBase(offer);
    for (std::string_view line : accept) {
      while (!line.empty()) {
        const size_t comma = line.find(',');
        std::string_view entry = line.substr(0, comma);
        line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
        const size_t semi = entry.find(';');
        const std::string_view range = trimBlanks(entry.substr(0, semi));
        const std::optional<int> q =
            quality(semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1));
        if (!q || *q == 0 || range.find('/') == std::string_view::npos) continue;
        int rank;
        if (range == "*/*") {
          rank = 2;
        } else if (range.ends_with("/*")) {
          const std::string_view prefix = range.substr(0, range.size() - 1);  // "x/"
          if (base.size() < prefix.size() || !lib::http::EqualFold(base.substr(0, prefix.size()), prefix)) continue;
          rank = 1;
        } else {
          if (!lib::http::EqualFold(range, base)) continue;
          rank = 0;
        }
        if (*q > best_q || (*q == best_q && rank < best_rank)) {
          best_q = *q;
          best_rank = rank;
          best = &offer;
        }
      }
    }
  }
  return best != nullptr ? *best : std::string(fallback);
}

}  // namespace restapi::operations
