// Names of clone collections in their older form ("<name>:<microseconds
// since the Unix epoch>", without a clone time in the catalog), and the
// collection-name check that keeps new collections out of that form, so the
// reaper never takes an ordinary collection for a clone.
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/errors/error.h"

namespace ambry {

// The time an older-form clone name carries: exactly two non-empty parts
// joined by ":", the second a signed 64-bit decimal count of microseconds.
std::optional<std::chrono::system_clock::time_point> temporaryCollectionTs(std::string_view name);

// The name check for creating a collection: isResourceNameValid, and
// InvalidName for a name of the older clone form.
lib::Error isCollectionNameValid(std::string_view name);

}  // namespace ambry
