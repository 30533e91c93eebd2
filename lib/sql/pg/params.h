// Query parameters: every parameter travels as text (or NULL) and the server
// infers its type from its use. TextArray writes a text[] literal.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace lib::sql::pg {

// One positional parameter ($1, $2, ...); std::nullopt is SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// The PostgreSQL array literal of the elements, for a text[] parameter:
// {"a","b \"c\"",NULL}. Every element is quoted, so commas, braces, blanks,
// backslashes and the word NULL stay data.
std::string TextArray(const std::vector<Param>& elements);

// Refuses text that holds a 0 byte: libpq sends statements and parameters as
// C strings, so such a value would be cut short. what names the value in the
// message ("parameter $2").
Error CheckNoZeroByte(std::string_view text, std::string_view what);
// The same for a numbered value, named what followed by number ("parameter
// $" and 2); the name is made only for the message.
Error CheckNoZeroByte(std::string_view text, std::string_view what, size_t number);

}  // namespace lib::sql::pg
