// API models of lookups.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "models/model.h"

namespace models {

// Rows of looked-up tuples, each in the order of "lookupFields"; every row
// must hold at least 1 value.
struct LookupValues {
  std::vector<std::vector<lib::json::Value>> Rows{};

  AMBRY_MODEL_OPERATIONS(LookupValues);
};

struct LookupRequest {
  std::optional<bool> CaseSensitiveMatch{};                // "caseSensitiveMatch", omitted when absent
  lib::json::Value Filter{};                               // "filter", omitted when absent
  std::optional<std::vector<std::string>> LookupFields{};  // "lookupFields", required
  std::optional<::models::LookupValues> LookupValues{};    // "lookupValues", required
  std::string Name{};                                      // "name", omitted when empty
  std::optional<std::vector<std::string>> OutputFields{};  // "outputFields", required
  std::optional<std::string> Sid{};                        // "sid", required (search id)

  AMBRY_MODEL_OPERATIONS(LookupRequest);
};

struct OutputLookupsResponse {
  std::optional<std::string> ID{};  // "id", required (output-lookup job id)

  AMBRY_MODEL_OPERATIONS(OutputLookupsResponse);
};

}  // namespace models
