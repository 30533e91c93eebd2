// Large-$in batching: a query whose filter holds an "$in" list of many texts
// on a GIN-indexed top-level field is read by joining the table with a few
// text-array batches, which the index serves, instead of one long list.
// Thread-safe: pure functions over their arguments and the configuration.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/query/statement.h"
#include "ambry/query_options.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

inline constexpr int DefaultLargeBatchOptSize = 100;
inline constexpr int DefaultLargeBatchOptMinSize = 10;

struct LargeBatchOptBounds {
  int defaultSize;
  int minSize;
  int maxSize;
};
// The configured bounds; a value of 0 or less stands for 100, 10 and 100.
LargeBatchOptBounds largeBatchOptBounds();
int DefaultLargeInBatchSize();

struct LargeBatchOpt {
  int size = 0;
  bool enabled = false;
};
// The request option large_batch_opt: off when absent, empty, "no", "off"
// or "false"; the default size for "yes", "auto" or "true"; an integer
// within the bounds as the size; anything else is InvalidQuery.
lib::Result<LargeBatchOpt> ParseLargeBatchOpt(std::optional<std::string_view> text);
lib::Error invalidLargeBatchOptError();

// SQL names of the batched statement.
inline constexpr std::string_view kBatchesName = "_ambry_batches";
inline constexpr std::string_view kBatchValuesName = "_ambry_values";
inline constexpr std::string_view kBatchAlias = "batch";
inline constexpr std::string_view kBatchDataName = "_ambry_data";
inline constexpr std::string_view kBatchDedupName = "_ambry_dedup";
inline constexpr std::string_view kBatchSortPrefix = "__ambry_sort_";

// A candidate: a top-level field whose "$in" lists more texts than one
// batch holds, at the top of the query or inside element andClauseIdx of
// its top-level "$and".
struct largeInField {
  std::string field;
  lib::json::Array values;
  bool isAndClause = false;
  size_t andClauseIdx = 0;

  // A copy of query without this candidate's "$in".
  lib::json::Value stripInFromQuery(const lib::json::Value& query) const;
};

// The candidates of query, in its member order. Only plain document fields
// qualify: no path, operator, or key, id or document column.
std::vector<largeInField> findLargeInFields(const lib::json::Value& query, int batchSize);
std::vector<largeInField> collectAndClauseLargeInFields(const lib::json::Value& andValue, int batchSize);

// The fields of the collection's indexes that have a GIN physical index.
lib::Result<std::set<std::string>> fieldsWithGINIndex(const lib::Context& ctx, std::string_view tenant,
                                                      std::string_view collection);
// Among the GIN-indexed candidates the one with the most values (the first
// of equals); none when no candidate is indexed.
lib::Result<std::optional<largeInField>> pickLargeInFieldForGinBatching(const lib::Context& ctx,
                                                                        std::string_view tenant,
                                                                        std::string_view collection,
                                                                        const std::vector<largeInField>& candidates);

// The batched SELECT when the options and the query allow it; none for the
// standard path. Eligibility problems fall back with a warning; failures of
// building the chosen statement are returned.
lib::Result<std::optional<Statement>> buildLargeInBatchingQueryIfEligible(
    const lib::Context& ctx, std::string_view tenant, std::string_view ns, std::string_view table,
    const std::set<std::string>* projections, std::string_view collection, bool firstLevelOptimization,
    const QueryOptions& options);

// The batched SELECT of candidate: the values as text-array batches joined
// with the table, the rest of the query as conditions, duplicates removed,
// then sort, LIMIT and OFFSET.
lib::Result<Statement> buildLargeInBatchingQuery(std::string_view ns, std::string_view table,
                                                 const std::set<std::string>* projections,
                                                 bool firstLevelOptimization, int batchSize,
                                                 const largeInField& candidate, const QueryOptions& options);

}  // namespace ambry
