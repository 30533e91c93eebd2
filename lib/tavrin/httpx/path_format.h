// Paths made from a format and arguments: each "%s" is replaced by the next
// argument as one escaped path segment ("/" as %2F; empty, "." and ".."
// refused); any other "%" stays as written. More or fewer arguments than
// "%s" fail.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"

namespace lib::tavrin::httpx {

// literal_without_args: without arguments the path is taken as written
// (its "%s" stay); otherwise it is formatted even with none.
Result<std::string> FormatPath(std::string_view path, const std::vector<std::string>& args,
                               bool literal_without_args = true);

// One path segment escaped: unreserved characters and "!$&'()*+,;=:@" stay.
std::string EscapeSegment(std::string_view s);
// A whole path escaped where it must be: "/" stays, as do existing
// percent escapes; blanks, "?", "#", a lone "%" and bytes outside ASCII
// are percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace lib::tavrin::httpx
