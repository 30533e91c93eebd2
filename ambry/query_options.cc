/*
 * Turns the choices for a read into closures, which apply runs in order on one empty QueryOptions.
 * Each closure owns its captured values and assigns from them without moving, so the same option
 * can be applied to more than one query. Fields that no option touches stay unset or keep their
 * defaults.
 */
#include "ambry/query_options.h"

#include <utility>

namespace ambry {

QueryOption Fields(std::vector<std::string> fields, bool processNested) {
  return [fields = std::move(fields), processNested](QueryOptions& o) {
    o.fields = fields;
    o.processNestedProjections = processNested;
  };
}

QueryOption OrderBy(std::vector<std::string> orderby) {
  return [orderby = std::move(orderby)](QueryOptions& o) { o.orderby = orderby; };
}

QueryOption Count(int64_t count) {
  return [count](QueryOptions& o) { o.count = count; };
}

QueryOption Offset(int64_t offset) {
  return [offset](QueryOptions& o) { o.offset = offset; };
}

QueryOption BatchSize(int64_t batchsize) {
  return [batchsize](QueryOptions& o) { o.batchsize = batchsize; };
}

QueryOption MaxRowsPerQuery(int64_t rows) {
  return [rows](QueryOptions& o) { o.maxRowsPerQuery = rows; };
}

QueryOption MaxSizePerResultMb(int64_t mb) {
  return [mb](QueryOptions& o) { o.maxSizePerResultMb = mb; };
}

QueryOption ResumeAfterUserKey(std::string user, std::string key) {
  return [user = std::move(user), key = std::move(key)](QueryOptions& o) {
    o.resumeAfterUser = user;
    o.resumeAfterKey = key;
  };
}

QueryOption Query(lib::json::Value query, bool useJsonpathToUnfoldArrays) {
  return [query = std::move(query), useJsonpathToUnfoldArrays](QueryOptions& o) {
    o.query = query;
    o.useJsonpathToUnfoldArrays = useJsonpathToUnfoldArrays;
  };
}

// True leaves the field untouched, so it cannot undo an earlier false: CaseSensitive(false)
// followed by CaseSensitive(true) ends as false.
QueryOption CaseSensitive(bool caseSensitive) {
  return [caseSensitive](QueryOptions& o) {
    if (!caseSensitive) o.caseSensitive = false;
  };
}

QueryOption Shared(bool shared) {
  return [shared](QueryOptions& o) { o.shared = shared; };
}

QueryOption SetDebug(bool debug) {
  return [debug](QueryOptions& o) { o.debug = debug; };
}

QueryOption SetFirstLevelProjectionFieldsOptimization(bool enabled) {
  return [enabled](QueryOptions& o) { o.firstLevelProjectionFieldsOptimization = enabled; };
}

QueryOption SetLargeInBatchEnabled(bool enabled) {
  return [enabled](QueryOptions& o) { o.largeInBatchEnabled = enabled; };
}

// Works in one direction like CaseSensitive: once an option has switched it on, a later false does
// not switch it off.
QueryOption SetJsonContainmentOp(bool enabled) {
  return [enabled](QueryOptions& o) {
    if (enabled) o.useJsonContainmentOp = true;
  };
}

// Also overwrites what SetLargeInBatchEnabled set before it. A size of 500 followed by 0 leaves
// batching off with 500 still stored.
QueryOption SetLargeInBatchSize(int n) {
  return [n](QueryOptions& o) {
    o.largeInBatchEnabled = n > 0;
    if (n > 0) o.largeInBatchSize = n;
  };
}

QueryOption BatchConfigLimiterOption(std::shared_ptr<BatchConfigLimiter> limiter) {
  return [limiter = std::move(limiter)](QueryOptions& o) { o.batchConfigLimiter = limiter; };
}

// Just the pointer is captured, so applying the option neither copies nor resets the caller's
// metadata.
QueryOption WithQueryResultMetadata(QueryResultMetadata* metadata) {
  return [metadata](QueryOptions& o) { o.resultMetadata = metadata; };
}

QueryOptions apply(std::span<const QueryOption> options) {
  QueryOptions o;
  for (const QueryOption& option : options) {
    // Calling an empty std::function throws std::bad_function_call, so a default-constructed
    // option is skipped and counts as no option.
    if (option) option(o);
  }
  return o;
}

}  // namespace ambry
