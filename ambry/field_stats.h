// Field statistics: over the records of a collection that match a filter,
// their number and, for each requested top-level member, the count,
// minimum, maximum and sum of its numeric values, in one SQL statement that
// wraps the record query. A member holding a value that is neither a number
// nor null fails the request.
// Thread-safe: each call builds its own statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/query/statement.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

// Only requested aggregates that have a value are present.
struct CollectionFieldStatsAggregation {
  std::optional<int64_t> Count;
  std::optional<double> Sum;
  std::optional<double> Min;
  std::optional<double> Max;
  bool operator==(const CollectionFieldStatsAggregation&) const = default;
};

struct CollectionFieldStatsResult {
  int64_t Count = 0;
  std::map<std::string, CollectionFieldStatsAggregation> Aggregations;
};

// fields are top-level member names (a dot is part of the name);
// aggregations are "count", "min", "max" and "sum" (the handler refuses
// others). A null filter matches every record; a non-empty owner restricts
// the records to that owner's.
lib::Result<CollectionFieldStatsResult> CollectionFieldStats(const lib::Context& ctx, std::string_view tenant,
                                                             std::string_view ns, std::string_view collection,
                                                             std::optional<std::string_view> owner,
                                                             lib::json::Value filter,
                                                             const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& aggregations,
                                                             bool pinReadToWrite);

// One result column after the total, and what was read into it.
struct collectionFieldStatsScanTarget {
  std::string field;
  std::string agg;  // an aggregation name, or "invalid" for the count of non-numeric values
  std::optional<int64_t> intValue;
  std::optional<double> floatValue;
  std::optional<int64_t> invalidValueCount;
  bool hasColumn = false;  // false for a name that adds no column
};

// The statistics statement around the record statement and its targets.
struct CollectionFieldStatsStatement {
  Statement statement;
  std::vector<collectionFieldStatsScanTarget> targets;
};
CollectionFieldStatsStatement buildCollectionFieldStats(const Statement& recordStatement,
                                                        const std::vector<std::string>& fields,
                                                        const std::vector<std::string>& aggregations);
lib::Result<CollectionFieldStatsResult> buildCollectionFieldStatsResult(
    int64_t total, const std::vector<collectionFieldStatsScanTarget>& targets);

}  // namespace ambry
