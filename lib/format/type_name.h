// Readable C++ names of types and of mangled symbols: the type texts of
// messages and of the "type" fields of log entries, and the frames of
// call stacks.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <typeinfo>

namespace lib::format {

// The demangled name of t: "lib::sql::pg::PgError"; the raw name when it
// cannot be demangled.
std::string DemangledTypeName(const std::type_info& t);

// A mangled symbol demangled ("_ZN3lib1fEv" gives "lib::f()"); any other
// text comes back unchanged.
std::string Demangle(const std::string& symbol);

}  // namespace lib::format
