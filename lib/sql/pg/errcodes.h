// SQLSTATE condition names from PostgreSQL's table of error codes: used to
// label server errors in logs and traces ("23505" -> "unique_violation").
// Thread-safe: pure functions over a constant table.
#pragma once

#include <string_view>

namespace lib::sql::pg {

// The condition name of a five-character SQLSTATE, empty when unknown.
std::string_view ConditionName(std::string_view code);

// The condition name of the code's class (its first two characters followed
// by "000"): "23505" -> "integrity_constraint_violation". Empty when unknown.
std::string_view ClassName(std::string_view code);

}  // namespace lib::sql::pg
