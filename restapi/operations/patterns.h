// The parameter patterns of the API document, compiled once per process.
// Matching has search semantics: a pattern may match anywhere in the value
// unless it anchors itself with "^" and "$"; "." does not match a line feed
// and "\s" is tab, line feed, form feed, carriage return and space.
// Thread-safe: the cache takes its lock only to compile; a compiled pattern
// may be matched from any thread.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace restapi::operations {

// The compiled form of pattern, compiled on its first use and kept for the
// life of the process. A pattern RE2 refuses is a programming error of the
// operation table: std::invalid_argument.
const RE2& CompiledPattern(std::string_view pattern);

// True when pattern matches somewhere in value.
bool PatternMatches(const RE2& pattern, std::string_view value);

}  // namespace restapi::operations
