// SQL identifier quoting for names that are written into statement text
// (schemas, tables, columns, indexes).
// Thread-safe: pure function.
#pragma once

#include <string>
#include <string_view>

namespace lib::sql::pg {

// The PostgreSQL quoted identifier: "name" with every '"' doubled. A 0 byte
// is kept, not stripped, so that the statement is refused before it is sent
// (see CheckNoZeroByte) instead of silently naming another object.
std::string QuoteIdentifier(std::string_view name);
// The same, appended to out (statement builders append into one buffer).
void AppendQuotedIdentifier(std::string& out, std::string_view name);

}  // namespace lib::sql::pg
