// Test support: keys and tokens minted by testing/identity_peer/mint.mjs
// (the jose library under Node.js), so token tests check our reader against
// an independent writer. See mint.mjs for the request and answer forms.
// Thread-safe: each call runs its own process.
#pragma once

#include "lib/json/value.h"

namespace ambry::testing {

// Runs mint.mjs on request; a failure throws std::runtime_error (failing
// the test).
lib::json::Value MintTokens(const lib::json::Value& request);

}  // namespace ambry::testing
