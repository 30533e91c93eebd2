// Reading a JSON object whose member names must all differ: token headers,
// claims and keys, where a repeated name could mean one thing to us and
// another to a different reader.
// Thread-safe: pure function.
#pragma once

#include <string_view>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace lib::jose::detail {

// The object in text; refuses other JSON values and a repeated member name
// at the top level ("<what>: repeated member \"<name>\"").
Result<json::Value> ParseUniqueObject(std::string_view text, std::string_view what);

}  // namespace lib::jose::detail
