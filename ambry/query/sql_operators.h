// The SQL operators that the query translation writes and the JSONPath
// predicates dispatch on, spelled once: a comparison form is chosen by
// comparing the operator text with these.
// Thread-safe: constants and pure functions.
#pragma once

#include <string_view>

namespace ambry {

inline constexpr std::string_view kOpIn = " IN ";
inline constexpr std::string_view kOpDistinct = " IS DISTINCT FROM ";
inline constexpr std::string_view kOpRegex = " ~ ";
inline constexpr std::string_view kOpRegexInsensitive = " ~* ";

inline bool isRangeOperator(std::string_view op) { return op == ">" || op == ">=" || op == "<" || op == "<="; }
inline bool isRegexOperator(std::string_view op) { return op == kOpRegex || op == kOpRegexInsensitive; }

}  // namespace ambry
