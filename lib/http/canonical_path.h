// The canonical form of a request path, the one every decision about a
// path reads (which tenant it names, whether it may skip authentication):
// percent-decoded once, repeated "/" merged, "." and ".." resolved, a
// trailing "/" dropped; an empty path becomes "/".
// Thread-safe: pure function.
#pragma once

#include <string>
#include <string_view>

namespace lib::http {

// A malformed escape is kept as it was sent.
std::string CanonicalPath(std::string_view raw_path);

}  // namespace lib::http
