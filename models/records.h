// API models of records, queries and their results.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "models/model.h"

namespace models {

struct ConditionalUpdateDefinition {
  lib::json::Value Condition{};  // "condition", required: query document selecting the record
  lib::json::Value Update{};     // "update", required: fragment merged into the record

  AMBRY_MODEL_OPERATIONS(ConditionalUpdateDefinition);
};

// Every member is optional; defaults (limit and skip -1, shared false) are
// the handlers' to apply.
struct QueryDefinition {
  lib::json::Value Fields{};                            // "fields", omitted when absent (projection)
  std::optional<int64_t> Limit{};                       // "limit", omitted when absent
  lib::json::Value Query{};                             // "query", omitted when absent
  std::optional<bool> Shared{};                         // "shared", omitted when absent
  std::optional<int64_t> Skip{};                        // "skip", omitted when absent
  std::optional<std::vector<lib::json::Value>> Sort{};  // "sort"

  AMBRY_MODEL_OPERATIONS(QueryDefinition);
};

struct QueryResultsDefinition {
  std::optional<std::vector<lib::json::Value>> Records{};  // "records", required
  int64_t RecordsTruncated = 0;                            // "recordsTruncated", omitted when 0

  AMBRY_MODEL_OPERATIONS(QueryResultsDefinition);
};

struct Record {
  std::optional<std::string> Key{};   // "_key", required
  std::optional<std::string> User{};  // "_user", required

  AMBRY_MODEL_OPERATIONS(Record);
};

struct ServiceVersionInfo {
  std::string Branch{};      // "branch", omitted when empty
  std::string BuildTime{};   // "build_time", omitted when empty
  std::string CommitHash{};  // "commit_hash", omitted when empty

  AMBRY_MODEL_OPERATIONS(ServiceVersionInfo);
};

struct DebugQueryResponse {
  lib::json::Value FeaturesConfig{};                // "features_config", omitted when absent
  lib::json::Value QueryParams{};                   // "query_params", omitted when absent
  std::optional<ServiceVersionInfo> ServiceInfo{};  // "service_info", omitted when absent
  lib::json::Value SQLStatement{};                  // "sql_statement", omitted when absent

  AMBRY_MODEL_OPERATIONS(DebugQueryResponse);
};

}  // namespace models
