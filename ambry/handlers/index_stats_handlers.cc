/*
 * Answers the index and statistics requests of one collection. Each handler opens a RequestFrame,
 * checks access, and turns a failure into its own Default responder through Fail. The handlers
 * that change indexes then ask about a migration before they touch the catalog, while the reading
 * ones skip that question. Field statistics also run their query through the frame's lease, after
 * the arguments have been checked.
 */
#include "ambry/handlers/index_stats_handlers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/collection_stats.h"
#include "ambry/catalog/indexes.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/field_stats.h"
#include "ambry/handlers/catalog_models.h"
#include "ambry/handlers/request_values.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;

// Compares with the six ASCII white space characters directly, so the result does not depend on
// the locale and a negative char needs no cast.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The match is exact and case-sensitive: "avg" and "Count" are both unsupported.
bool supportedAggregation(std::string_view a) { return a == "count" || a == "min" || a == "max" || a == "sum"; }

}  // namespace

// For " count , max " the first comma is at 7, giving " count " and then "count"; the next search
// starts at 8, finds no comma and takes the rest up to 13, giving "max". start becomes 14, past
// the size, and the loop ends.
std::vector<std::string> splitCommaSeparatedParam(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  // Equality is allowed so that text ending in a comma gets one last pass with an empty piece,
  // which is dropped like the others. substr accepts a start equal to the size.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

ops::ResponderPtr CreateIndexHandler(const Services& s, ops::CreateIndexParams p) {
  RequestFrame f(s, "createIndex", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::CreateIndexDefault>(err);
  // Asked after the access check, so a caller without the scope gets the refusal and not a 503
  // that tells of the migration.
  if (f.Migrating(p.Tenant)) return ops::CreateIndexServiceUnavailable{};
  lib::Result<IndexDefinition> defn = toIndexDefinition(p.Index, p.Collection, "index");
  if (!defn.ok()) return Fail<ops::CreateIndexDefault>(defn.error());
  if (lib::Error err = CreateIndex(f.ctx(), p.Tenant, p.Collection, *defn)) return Fail<ops::CreateIndexDefault>(err);
  // The answer repeats the request's own fields; the catalog is not read again after the index is
  // made.
  models::IndexDescription d;
  d.Name = *p.Index->Name;
  d.Collection = p.Collection;
  d.Fields = p.Index->Fields;
  return ops::CreateIndexCreated{}.WithPayload(std::move(d));
}

// An index that does not exist is no failure: the answer is 204 as for a dropped one.
ops::ResponderPtr DeleteIndexHandler(const Services& s, ops::DeleteIndexParams p) {
  RequestFrame f(s, "deleteIndex", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::DeleteIndexDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::DeleteIndexServiceUnavailable{};
  if (lib::Error err = DeleteIndex(f.ctx(), p.Tenant, p.Collection, p.Index)) return Fail<ops::DeleteIndexDefault>(err);
  return ops::DeleteIndexNoContent{};
}

ops::ResponderPtr ListIndexesHandler(const Services& s, ops::ListIndexesParams p) {
  RequestFrame f(s, "listIndexes", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::ListIndexesDefault>(err);
  // Takes the read side of the tenant's database, as listing changes nothing.
  lib::Result<std::vector<IndexDefinition>> defs = ListIndexesWithOpType(f.ctx(), p.Tenant, p.Collection, Read);
  if (!defs.ok()) return Fail<ops::ListIndexesDefault>(defs.error());
  lib::Result<std::vector<std::optional<models::IndexDefinition>>> out = toModelIndexDefinitions(*defs);
  if (!out.ok()) return Fail<ops::ListIndexesDefault>(out.error());
  return ops::ListIndexesOK{}.WithPayload(std::move(*out));
}

ops::ResponderPtr SyncIndexesHandler(const Services& s, ops::SyncIndexesParams p) {
  RequestFrame f(s, "syncIndexes", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::SyncIndexesDefault>(err);
  if (f.Migrating(p.Tenant)) return ops::SyncIndexesServiceUnavailable{};
  // A request without a body binds no list: nothing is wanted, nothing dropped.
  const ops::SyncIndexesBody& body = p.SyncIndexes;
  // All definitions are converted before SyncIndexes runs, so one bad entry, such as a direction
  // of 5, fails the request with the catalog untouched.
  lib::Result<std::vector<IndexDefinition>> wanted =
      toIndexDefinitions(body.Indexes.value_or(std::vector<std::optional<models::IndexDefinition>>{}), p.Collection,
                         "syncIndexes.indexes");
  if (!wanted.ok()) return Fail<ops::SyncIndexesDefault>(wanted.error());
  // Unlisted indexes are dropped only on an explicit dropMissingIndexes; left out, it counts as
  // false.
  SyncIndexesResult synced =
      SyncIndexes(f.ctx(), p.Tenant, p.Collection, *wanted, body.DropMissingIndexes.value_or(false));
  if (synced.err) return Fail<ops::SyncIndexesDefault>(synced.err);
  lib::Result<std::vector<std::optional<models::IndexDefinition>>> out = toModelIndexDefinitions(synced.indexes);
  if (!out.ok()) return Fail<ops::SyncIndexesDefault>(out.error());
  return ops::SyncIndexesOK{}.WithPayload(std::move(*out));
}

ops::ResponderPtr GetCollectionStatsHandler(const Services& s, ops::GetCollectionStatsParams p) {
  RequestFrame f(s, "getCollectionStats", p.HTTPRequest);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<ops::GetCollectionStatsDefault>(err);
  const bool latest = p.Latest.value_or(true);
  // An absent latest counts as true for the row count but as false for pinning. So no parameters
  // give latest without a pin, latest=true gives both, and latest=false gives neither; an explicit
  // pinToWrite overrides this. The same pin goes to all three catalog reads below.
  const bool pin = p.PinToWrite ? *p.PinToWrite : p.Latest.value_or(false);
  lib::Result<TableStats> stats = GetTableStats(f.ctx(), p.Tenant, p.Collection, pin, latest);
  if (!stats.ok()) return Fail<ops::GetCollectionStatsDefault>(stats.error());
  std::string modified;
  // Read unless the request says false; the field then stays an empty string in the answer.
  if (p.ReadLastModifiedTime.value_or(true)) {
    lib::Result<std::string> t = GetLastModifiedTime(f.ctx(), p.Tenant, p.Collection, pin);
    if (!t.ok()) return Fail<ops::GetCollectionStatsDefault>(t.error());
    modified = std::move(*t);
  }
  lib::Result<std::unordered_map<std::string, int64_t>> indexes =
      GetTableIndexStats(f.ctx(), p.Tenant, p.Collection, pin);
  if (!indexes.ok()) return Fail<ops::GetCollectionStatsDefault>(indexes.error());
  // An unordered map has no stable order; sorting by name makes the sizes come out the same way
  // each time.
  std::vector<std::pair<std::string, int64_t>> sorted(indexes->begin(), indexes->end());
  std::sort(sorted.begin(), sorted.end());
  json::Object sizes;
  for (auto& [name, size] : sorted) sizes.push_back({name, json::Value(size)});
  models::CollectionStats out;
  out.Collection = p.Collection;
  out.Count = stats->count;
  out.Size = stats->dataSize;
  // Both size members carry the same data size; index bytes are reported separately.
  out.StorageSize = stats->dataSize;
  out.TotalIndexSize = stats->indexSize;
  out.Nindexes = static_cast<int64_t>(sorted.size());
  out.IndexSizes = json::Value(std::move(sizes));
  out.LastModifiedTime = std::move(modified);
  return ops::GetCollectionStatsOK{}.WithPayload(std::move(out));
}

// Arguments are checked in a fixed order, aggregation names, then fields, then the filter, and the
// first failure decides the answer. All of it happens before Leased, so a malformed request never
// uses up a lease.
ops::ResponderPtr GetCollectionFieldStatsHandler(const Services& s, ops::GetCollectionFieldStatsParams p) {
  RequestFrame f(s, "getCollectionFieldStats", p.HTTPRequest);
  using D = ops::GetCollectionFieldStatsDefault;
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<D>(err);
  const std::string aggText = p.Agg && !p.Agg->empty() ? *p.Agg : "count";
  const std::vector<std::string> fields = splitCommaSeparatedParam(p.Fields.value_or(""));
  std::vector<std::string> aggregations = splitCommaSeparatedParam(aggText);
  // An agg such as ",," is not empty text but yields no pieces, so it falls back to count here as
  // well.
  if (aggregations.empty()) aggregations.push_back("count");
  for (const std::string& a : aggregations) {
    if (!supportedAggregation(a)) return Fail<D>(errors::New("InvalidQuery", "Unsupported aggregation function."));
  }
  // Without fields there is nothing to take a minimum, maximum or sum of; only count makes sense,
  // as the number of matching records.
  if (fields.empty()) {
    for (const std::string& a : aggregations) {
      if (a != "count") return Fail<D>(errors::New("InvalidQuery", "Field aggregations require fields."));
    }
  }
  lib::Result<json::Value> filter = json::Parse(p.Filter);
  // Valid JSON is not enough: an array parses but is refused with the same answer as broken text.
  if (!filter.ok() || !filter->is_object()) return Fail<D>(errors::New("InvalidJSON", "Invalid filter JSON."));

  // Taken before the lease is asked for and read again when the answer is filled, so the reported
  // time includes the wait for the lease and the read of the modification time.
  const auto start = std::chrono::steady_clock::now();
  CollectionFieldStatsResult result;
  // The work can return only an error, so its result leaves through the captured variable. It uses
  // the context handed in by the lease, not the frame's own.
  lib::Error err = f.Leased(p.Tenant, [&](const lib::Context& ctx) -> lib::Error {
    // Stays empty when the request names no user. The view points into p, which lives until the
    // handler returns.
    std::optional<std::string_view> owner;
    if (p.OstrelUserID) owner = *p.OstrelUserID;
    lib::Result<CollectionFieldStatsResult> r = CollectionFieldStats(ctx, p.Tenant, kTenantNamespace, p.Collection,
                                                                     owner, *filter, fields, aggregations, false);
    if (!r.ok()) return r.error();
    result = std::move(*r);
    return {};
  });
  // Covers both a failed query and a lease that was refused, in which case the work never ran.
  if (err) return Fail<D>(err);
  std::map<std::string, models::CollectionFieldStatsAggregation> aggs;
  for (const auto& [name, a] : result.Aggregations) {
    // Filled by position: the order count, max, min, sum has to match the member order of the
    // model.
    aggs[name] = models::CollectionFieldStatsAggregation{a.Count, a.Max, a.Min, a.Sum};
  }
  std::string modified;
  if (p.ReadLastModifiedTime.value_or(true)) {
    const cfg::ReadAfterWriteConsistencyConfig& raw = cfg::ReadAfterWriteConsistency;
    // A substring match: a configured "orders" also pins a collection called "orders_archive".
    const bool pin = raw.Enabled && p.Collection.find(raw.Collection) != std::string::npos;
    lib::Result<std::string> t = GetLastModifiedTime(f.ctx(), p.Tenant, p.Collection, pin);
    if (!t.ok()) return Fail<D>(t.error());
    modified = std::move(*t);
  }
  models::CollectionFieldStats out;
  out.Count = result.Count;
  out.Aggregations = std::move(aggs);
  out.ExecutionTimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  out.LastModifiedTime = std::move(modified);
  return ops::GetCollectionFieldStatsOK{}.WithPayload(std::move(out));
}

}  // namespace ambry::handlers
