#include "lib/json/detail/scanner.h"

#include <simdjson.h>

namespace lib::json::detail {

size_t FirstInvalidUtf8(std::string_view text) {
  // The fast check passes nearly every text; the slow one finds the place.
  if (simdjson::validate_utf8(text.data(), text.size())) return text.size();
  return lib::format::FirstInvalidUtf8(text);
}

Error SyntaxError(std::string_view what, size_t at) {
  std::string message = "invalid JSON: ";
  message += what;
  message += " at offset ";
  message += std::to_string(at);
  return errors::New(std::move(message));
}

}  // namespace lib::json::detail
