// Deleting every collection of a tenant whose name begins with a prefix, in
// one transaction. The request must confirm the deletion, and the prefix must
// have the exact shape of an instance's or an app's collections.
// Thread-safe: every call runs on its caller's task.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace ambry {

// scope: "instance" (all apps of an instance) or "app". Every failure is
// "InvalidFields".
lib::Error ValidateDeleteDataPrefix(std::string_view prefix, std::string_view scope, bool forceDelete);

// The number of collections deleted; a tenant that does not exist is
// "NotFound".
lib::Result<int64_t> DeleteCollectionsByPrefix(const lib::Context& ctx, std::string_view tenant,
                                               std::string_view prefix, std::string_view scope, bool forceDelete);

}  // namespace ambry
