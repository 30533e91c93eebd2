/*
 * Splits a connection string into ordered settings and turns those into the arrays libpq connects
 * with. ParseConnString only separates and unescapes; whether a key is acceptable is decided
 * later, in ToLibpqParams. Duplicates are kept in order, and SettingValue searches from the end so
 * that it agrees with the last one winning.
 */
#include "lib/sql/pg/settings.h"

#include <libpq-fe.h>

#include <cctype>
#include <set>

#include "lib/sql/pg/params.h"

namespace lib::sql::pg {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The keywords this libpq accepts, read once.
const std::set<std::string, std::less<>>& LibpqKeywords() {
  // The names are copied so that libpq's array can be freed at once. If libpq returns null, the
  // set stays empty.
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) out.insert(o->keyword);
    PQconninfoFree(opts);
    return out;
  }();
  return keywords;
}

// A dot is allowed for names such as "app.user". Spaces, "=" and "-" are refused, which matters
// because the key goes into "options" without escaping.
bool IsParameterName(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

// Escapes a value for the server's splitting of "options": white space and
// backslashes are preceded by a backslash.
void AppendOptionValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (IsSpace(c) || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

// For a = 'x y' b= the result is a with "x y" and b with an empty value. White space after "=" is
// skipped, so "b= c=1" gives b the value "c=1". An empty key passes here and is refused by
// ToLibpqParams.
Result<Settings> ParseConnString(std::string_view text) {
  Settings out;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= text.size()) break;
    const size_t key_start = i;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '=') ++i;
    std::string key(text.substr(key_start, i - key_start));
    skip_space();
    if (i >= text.size() || text[i] != '=') {
      return errors::Errorf("pg: missing \"=\" after %q in connection string", key);
    }
    ++i;
    skip_space();
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value.
        if (c == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return errors::Errorf("pg: unterminated quoted value of %q in connection string", key);
    } else {
      while (i < text.size() && !IsSpace(text[i])) {
        char c = text[i++];
        if (c == '\\' && i < text.size()) c = text[i++];
        value.push_back(c);
      }
    }
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

Result<LibpqParams> ToLibpqParams(const Settings& settings) {
  LibpqParams out;
  std::string options;
  bool has_encoding = false;
  for (const Setting& s : settings) {
    if (Error err = CheckNoZeroByte(s.key, "connection setting name")) return err;
    if (Error err = CheckNoZeroByte(s.value, "connection setting " + s.key)) return err;
    if (s.key == "binary_parameters") continue;
    if (s.key == "options") {
      if (!options.empty()) options.push_back(' ');
      // Appended unescaped, since the caller wrote it in the server's own syntax. Several
      // "options" settings add up instead of replacing each other.
      options += s.value;
      continue;
    }
    if (LibpqKeywords().contains(s.key)) {
      if (s.key == "client_encoding") has_encoding = true;
      out.keys.push_back(s.key);
      out.values.push_back(s.value);
      continue;
    }
    if (!IsParameterName(s.key)) return errors::Errorf("pg: invalid connection setting name %q", s.key);
    if (!options.empty()) options.push_back(' ');
    options += "-c ";
    options += s.key;
    options.push_back('=');
    AppendOptionValue(options, s.value);
  }
  // Last, so that no setting turns it off: quoted literals in statement
  // texts rely on backslashes being plain characters.
  if (!options.empty()) options.push_back(' ');
  options += "-c standard_conforming_strings=on";
  out.keys.push_back("options");
  out.values.push_back(options);
  if (!has_encoding) {
    out.keys.push_back("client_encoding");
    out.values.push_back("UTF8");
  }
  return out;
}

std::string SettingValue(const Settings& settings, std::string_view key) {
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return {};
}

}  // namespace lib::sql::pg
