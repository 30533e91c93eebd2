/*
 * Writes text[] literals and refuses text with a 0 byte, naming the value and the zero-based
 * offset of the first such byte.
 */
#include "lib/sql/pg/params.h"

#include "lib/errors/error.h"

namespace lib::sql::pg {

std::string TextArray(const std::vector<Param>& elements) {
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(',');
    // A NULL goes out bare; in quotes it would be the four-letter string.
    if (!elements[i]) {
      out += "NULL";
      continue;
    }
    out.push_back('"');
    for (char c : *elements[i]) {
      // The value a"b is written as "a\"b", so its quote cannot end the element early.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

Error CheckNoZeroByte(std::string_view text, std::string_view what) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return Error();
  return errors::Errorf("pg: %s holds a 0 byte at offset %d; PostgreSQL text cannot carry U+0000", what, at);
}

Error CheckNoZeroByte(std::string_view text, std::string_view what, size_t number) {
  if (text.find('\0') == std::string_view::npos) return Error();
  return CheckNoZeroByte(text, std::string(what) + std::to_string(number));
}

}  // namespace lib::sql::pg
