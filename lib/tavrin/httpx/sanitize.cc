/*
 * Turns JSON values into text in one fixed escape mode, and searches that same text, lower-cased,
 * to decide whether a body may be shown or gives way to a placeholder.
 */
#include "lib/tavrin/httpx/sanitize.h"

#include <string_view>

#include "lib/http/headers.h"

namespace lib::tavrin::httpx {

namespace {
// Entries must be lower case: the searched text is lower-cased first, so an entry with a capital
// could never match.
constexpr std::string_view sanitizedContentKeyword[] = {"secret", "password", "token", "client_assertion",
                                                        "credential"};
}  // namespace

std::string Encode(const lib::json::Value& v) { return lib::json::Serialize(v, lib::json::Escape::kRecord); }

lib::json::Value sanitizeContent(const lib::json::Value& content) {
  const std::string text = lib::http::LowerAscii(Encode(content));
  for (std::string_view word : sanitizedContentKeyword) {
    if (text.find(word) != std::string::npos) return lib::json::Value("sanitized");
  }
  return content;
}

}  // namespace lib::tavrin::httpx
