/*
 * Turns JSON values into text for messages and reads two kinds of request input: a query document
 * and a raw query string. Both readers return a Result and give no partial output on failure.
 * TypedText() builds on KindName(), whose words also appear in the refusal of a non-object query.
 */
#include "ambry/handlers/request_values.h"

#include "ambry/errors/ambry_error.h"
#include "lib/http/percent_decode.h"
#include "restapi/operations/query_values.h"

namespace ambry::handlers {

namespace json = lib::json;

std::string_view KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "boolean";
    case json::Type::kNumber:
      return "number";
    case json::Type::kString:
      return "text";
    case json::Type::kArray:
      return "list";
    case json::Type::kObject:
      return "object";
  }
  return "value";
}

std::string TypedText(const json::Value& v) {
  if (v.is_null()) return "null";
  return std::string(KindName(v)) + "(" + json::Serialize(v) + ")";
}

std::string PlainText(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  // Takes the number's own text, so large integers are not rounded on their way into a message.
  if (v.is_number()) return std::string(v.number_text());
  return json::Serialize(v);
}

lib::Result<json::Value> ParseQueryObject(std::string_view text) {
  lib::Result<json::Value> v = json::Parse(text);
  // The parser's message is passed as an argument, so a percent sign in it is not read as a
  // format.
  if (!v.ok()) return errors::New("InvalidJSON", "%s", v.error().Message());
  if (!v->is_object()) return errors::New("InvalidJSON", "query must be a JSON object, not a %s", KindName(*v));
  return v;
}

lib::Result<std::vector<std::pair<std::string, std::string>>> ParseRawQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  const lib::Error bad = lib::errors::New("invalid query string");
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Tested before decoding, so an escaped "%3B" is still accepted.
    if (pair.find(';') != std::string_view::npos) return bad;
    // Splits at the first "=" only: "a=b=c" gives "a" and "b=c", while "a" alone gives an empty
    // value.
    const size_t eq = pair.find('=');
    std::optional<std::string> key = lib::http::QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        lib::http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return bad;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace ambry::handlers
