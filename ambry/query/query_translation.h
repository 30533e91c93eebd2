// Query language translation: the pieces of ParseWhere (statement.h) that
// stand on their own. A query document is a JSON object of field conditions
// combined with "$and", "$or" and "$not"; every compared value becomes a
// positional argument.
// Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

// SQL operator of a query operator ("$gt" -> ">", "$or" -> " OR ").
lib::Result<std::string_view> queryToOperator(std::string_view name);

// Refuses a quantifier with nothing to repeat before PostgreSQL sees the pattern.
lib::Error validateRegexPattern(std::string_view field, std::string_view pattern);
// True when text (starting at "{") starts a bound: {2}, {2,} or {2,5}.
bool isRegexBound(std::string_view text);

// Whether a "$or" / "$and" list holds no condition (it then reads "TRUE").
lib::Result<bool> isEmptyOr(const lib::json::Array& entries);
lib::Result<bool> isEmptyAnd(const lib::json::Array& entries);

// True for "=" with a text value, and for " IN " with a non-empty list of texts.
bool shouldUseJsonContainmentOperator(std::string_view op, const lib::json::Value& value);

// Any of ` ( ) / < > ; " { } [ ] | and backslash.
bool HasSpecialCharacters(std::string_view field);
// Fields known to hold scalars ("time", "create_time", ...).
bool isKnownScalarField(std::string_view field);
// True when some member name of the object begins with "$".
bool isFieldCondition(const lib::json::Object& object);

}  // namespace ambry
