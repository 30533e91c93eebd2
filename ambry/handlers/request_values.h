// Small readers the handlers share: the owner of a request, JSON kind names
// and typed value texts for messages, a query document read as an object,
// and a strict reading of a raw URL query string that keeps pair order.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry::handlers {

// The namespace that holds a tenant's collections.
inline constexpr std::string_view kTenantNamespace = "tenant";

// The bound owner header ("nobody" when the binder left it unset).
inline std::string OwnerOf(const std::optional<std::string>& bound) { return bound.value_or("nobody"); }

// "null", "boolean", "number", "text", "list" or "object".
std::string_view KindName(const lib::json::Value& v);

// The value with its kind: text("a"), number(1.5), boolean(true), null,
// list([1,2]), object({"a":1}).
std::string TypedText(const lib::json::Value& v);

// The plain form of a value in messages: texts unquoted, numbers as sent,
// lists and objects as compact JSON.
std::string PlainText(const lib::json::Value& v);

// A query document that must be a JSON object: the parser's failure, or for
// another kind of value "query must be a JSON object, not a <kind>", as the
// service error "InvalidJSON". Numbers keep their exact text.
lib::Result<lib::json::Value> ParseQueryObject(std::string_view text);

// Key and value pairs of a raw query string in their order, decoded; a pair
// holding ";" or a malformed escape fails the whole string.
lib::Result<std::vector<std::pair<std::string, std::string>>> ParseRawQuery(std::string_view raw);

}  // namespace ambry::handlers
