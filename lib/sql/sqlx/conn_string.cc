#include "lib/sql/sqlx/conn_string.h"

namespace lib::sql::sqlx {

namespace {

// The characters libpq's parser ends an unquoted value at (isspace in the C
// locale), plus the two it treats as escapes.
bool needsQuotes(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '\'':
    case '\\':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string QuoteConnValue(std::string_view value) {
  bool quote = value.empty();
  for (char c : value) quote = quote || needsQuotes(c);
  if (!quote) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string FormatConnString(const pg::Settings& settings) {
  std::string out;
  for (const pg::Setting& s : settings) {
    if (!out.empty()) out.push_back(' ');
    out.append(s.key).push_back('=');
    out.append(QuoteConnValue(s.value));
  }
  return out;
}

}  // namespace lib::sql::sqlx
