// Raw JSON texts: checking, compacting, and splitting an object or array into
// slices of its members or elements, without building values. Used where
// stored documents pass through mostly untouched (records, projections).
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::json {

// A member of an object text: its name unescaped, its value a slice of the
// text (no blanks around it).
struct RawMember {
  std::string name;
  std::string_view value;
};

// Every function takes one JSON value, blanks around it allowed, and refuses
// anything else (also invalid UTF-8, lone surrogate escapes and nesting
// deeper than kMaxDepth) with "invalid JSON: <what> at offset <n>".

// Appends the compact text of the value: no blanks outside strings; strings
// keep their escapes, and U+2028, U+2029 and, in record mode, "<", ">" and
// "&" are escaped as the writer does. On failure out may hold a part.
Error Compact(std::string& out, std::string_view text, Escape mode = Escape::kApi);

// The members of an object in text order (repeated names included), or the
// elements of an array; the whole text is checked. The slices point into
// text. members/elements are cleared first.
Error SplitObject(std::string_view text, std::vector<RawMember>& members);
Error SplitArray(std::string_view text, std::vector<std::string_view>& elements);

}  // namespace lib::json
