#include "lib/tavrin/httpx/sanitize.h"

#include <string_view>

namespace lib::tavrin::httpx {

namespace {
constexpr std::string_view sanitizedContentKeyword[] = {"secret", "password", "token", "client_assertion",
                                                        "credential"};
}  // namespace

std::string Encode(const lib::json::Value& v) { return lib::json::Serialize(v, lib::json::Escape::kRecord); }

lib::json::Value sanitizeContent(const lib::json::Value& content) {
  std::string text = Encode(content);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view word : sanitizedContentKeyword) {
    if (text.find(word) != std::string::npos) return lib::json::Value("sanitized");
  }
  return content;
}

}  // namespace lib::tavrin::httpx
