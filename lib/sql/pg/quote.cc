/*
 * Builds PostgreSQL quoted identifiers by doubling each quote inside the name, so that a"b is
 * written as "a""b".
 */
#include "lib/sql/pg/quote.h"

namespace lib::sql::pg {

void AppendQuotedIdentifier(std::string& out, std::string_view name) {
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendQuotedIdentifier(out, name);
  return out;
}

}  // namespace lib::sql::pg
