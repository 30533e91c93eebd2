// Keyword/value connection strings in libpq's syntax, for logs, tests and
// callers that hand a text to another program. Connections themselves are
// opened from pg::Settings (keyword and value arrays), never from this text.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/sql/pg/settings.h"

namespace lib::sql::sqlx {

// The value as libpq reads it back unchanged: when it is empty or holds
// white space, a quote or a backslash, single-quoted with every quote and
// backslash preceded by a backslash; otherwise as it is.
std::string QuoteConnValue(std::string_view value);

// "key=value" pairs separated by one space, values quoted by QuoteConnValue.
std::string FormatConnString(const pg::Settings& settings);

}  // namespace lib::sql::sqlx
