// The options of one record query: what a handler or a lookup asks of a
// read (projection, sort, paging, byte budget, keyset resume, the query
// document, matching switches, result limits, debug). Callers pass option
// functions; the read applies them in order to a fresh QueryOptions, so a
// later option overrides an earlier one.
// Not thread-safe: one QueryOptions per query call. The result metadata and
// the batch limiter belong to the caller, who keeps them alive for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/json/value.h"

namespace ambry {

class BatchConfigLimiter;

// Whether a row or size limit cut a query's result, and how many matching
// rows it left out.
struct QueryResultMetadata {
  bool LimitReached = false;
  int64_t RecordsTruncated = 0;
};

struct QueryOptions {
  std::optional<std::vector<std::string>> fields;
  std::optional<std::vector<std::string>> orderby;
  std::optional<int64_t> count;
  std::optional<int64_t> offset;
  std::optional<int64_t> batchsize;  // MB; see computeBatchConfig
  std::optional<std::string> resumeAfterUser;
  std::optional<std::string> resumeAfterKey;
  std::optional<lib::json::Value> query;
  std::optional<bool> caseSensitive;
  std::optional<bool> shared;
  std::optional<bool> useJsonContainmentOp;
  std::optional<bool> firstLevelProjectionFieldsOptimization;
  std::optional<bool> largeInBatchEnabled;
  std::optional<int> largeInBatchSize;
  bool processNestedProjections = false;
  bool useJsonpathToUnfoldArrays = false;
  std::optional<int64_t> maxRowsPerQuery;
  std::optional<int64_t> maxSizePerResultMb;
  std::shared_ptr<BatchConfigLimiter> batchConfigLimiter;
  std::optional<bool> debug;
  QueryResultMetadata* resultMetadata = nullptr;
};

using QueryOption = std::function<void(QueryOptions&)>;

QueryOption Fields(std::vector<std::string> fields, bool processNested);
QueryOption OrderBy(std::vector<std::string> orderby);
QueryOption Count(int64_t count);
QueryOption Offset(int64_t offset);
QueryOption BatchSize(int64_t batchsize);
QueryOption MaxRowsPerQuery(int64_t rows);
QueryOption MaxSizePerResultMb(int64_t mb);
QueryOption ResumeAfterUserKey(std::string user, std::string key);
QueryOption Query(lib::json::Value query, bool useJsonpathToUnfoldArrays);
// Sets caseSensitive only when the flag is off.
QueryOption CaseSensitive(bool caseSensitive);
QueryOption Shared(bool shared);
QueryOption SetDebug(bool debug);
QueryOption SetFirstLevelProjectionFieldsOptimization(bool enabled);
QueryOption SetLargeInBatchEnabled(bool enabled);
// Sets useJsonContainmentOp only when the flag is on.
QueryOption SetJsonContainmentOp(bool enabled);
// Batching is on exactly when n > 0; the size is set only then.
QueryOption SetLargeInBatchSize(int n);
QueryOption BatchConfigLimiterOption(std::shared_ptr<BatchConfigLimiter> limiter);
// metadata must outlive the query call.
QueryOption WithQueryResultMetadata(QueryResultMetadata* metadata);

// Applies the options in order to a fresh QueryOptions.
QueryOptions apply(std::span<const QueryOption> options);
inline QueryOptions apply(std::initializer_list<QueryOption> options) {
  return apply(std::span<const QueryOption>(options.begin(), options.size()));
}

}  // namespace ambry
