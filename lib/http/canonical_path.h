// The canonical form of a request path, computed once when a request is
// built (Request::Path reads it); the router, the request context's
// tenant, the authorization layers, logs and spans all read that form.
// The rule: the path stays escaped; repeated "/" are merged, "." and ".."
// segments resolved and a trailing "/" dropped (an empty path becomes
// "/"). Escapes are data, never structure: "%2F" stays inside its segment
// and "%2E%2E" is a segment whose value is "..". Values are decoded
// segment by segment, with DecodeSegment (percent_decode.h).
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/percent_decode.h"

namespace lib::http {

std::string CanonicalPath(std::string_view raw_path);
// The target with its path made canonical; the query stays as sent.
std::string CanonicalTarget(std::string_view raw_target);

// The tenant of a canonical path: its first segment, decoded
// ("/t1/ambry/..." gives "t1"); none for "/".
std::optional<std::string> PathTenant(std::string_view canonical_path);

}  // namespace lib::http
