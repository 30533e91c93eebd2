// Lookups: which records of one collection hold the values of each given
// row in the given match fields. Rows answered before within the same
// search, scope and owner come from the lookup result cache; the rest
// become one query run through FindRecords, whose records are then cached
// under the values they hold themselves (a record that does not hold every
// match field is not cached), one copy per owner and key. A row key that
// another lookup is querying at the moment is waited for, not queried again.
// Thread-safe: Lookup may run on any number of request tasks; the cache is
// set once at start-up (InitLookups) and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/cache/cache.h"
#include "ambry/record.h"
#include "lib/context/context.h"
#include "lib/context/wait_group.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/runtime/runtime.h"

namespace ambry {

struct LookupConfig {
  std::string Collection;
  std::string User;  // owner filter when not empty
  std::string Sid;   // search id: cache entries are shared within one search only
  std::vector<std::string> Output;
  std::vector<std::string> Fields;
  std::vector<std::vector<lib::json::Value>> Values;
  std::optional<lib::json::Value> Filter;
  bool CaseSensitive = true;
  bool LargeInBatchEnabled = false;
  int64_t LargeInBatchSize = 0;
  bool FirstLevelProjectionOptimization = false;
  bool EnableMVL = false;
  std::string Namespace;  // "tenant" or "public"
};

// A record as the cache holds it: shared by every lookup that hits it and
// by their response writers, never changed.
using RecordPtr = std::shared_ptr<const Record>;

// Cached records of the cached rows (row by row, in the order added), then
// the records the query found, in FindRecords' order.
lib::Result<std::vector<RecordPtr>> Lookup(const lib::Context& ctx, std::string_view tenant,
                                           const LookupConfig& config);

// Sets the lookup cache from the configured size (an LRU, or no cache for
// 0) and starts the temporary-collection reaper on rt; the reaper ends with
// ctx or with rt, and wg counts its tasks until they have returned.
void InitLookups(const lib::Context& ctx, lib::WaitGroup& wg, lib::runtime::Runtime& rt);

// The cache alone, as InitLookups sets it: before requests are served.
void initLookupCache(int64_t size);

// The query document of the rows not in the cache (none when every row was
// cached), and the cached records.
struct BuiltQuery {
  std::optional<lib::json::Value> query;
  std::vector<RecordPtr> cached;
};
lib::Result<BuiltQuery> buildQuery(std::string_view tenant, const LookupConfig& config);

// The query combined with the filter: {"$and": [query, filter]}.
lib::json::Value addFilter(lib::json::Value query, const lib::json::Value& filter);

}  // namespace ambry
