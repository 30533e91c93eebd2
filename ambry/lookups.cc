#include "ambry/lookups.h"

#include <map>
#include <utility>

#include "ambry/cache/lru.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/output_lookups.h"
#include "ambry/query_options.h"
#include "ambry/record_search.h"
#include "lib/observability/tracing/tracer.h"

namespace ambry {

namespace json = lib::json;
namespace tracing = lib::observability::tracing;

namespace {

// Set once before requests are served, only read afterwards.
std::shared_ptr<cache::Cache> lookupCache = std::make_shared<cache::NullCache>();
bool lookupCacheEnabled = false;

class SpanGuard {
 public:
  explicit SpanGuard(tracing::SpanPtr span) : span_(std::move(span)) {}
  ~SpanGuard() { span_->Finish(); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  void Finish() { span_->Finish(); }

 private:
  tracing::SpanPtr span_;
};

// A cached record; records of one owner and key are the same item.
class CachedRecord final : public cache::Value {
 public:
  explicit CachedRecord(RecordPtr record) : record_(std::move(record)) {
    const std::string* user = nullptr;
    const std::string* key = nullptr;
    for (size_t i = 0; i < record_->Keys.size() && i < record_->Values.size(); ++i) {
      if (record_->Keys[i] == "_user") user = &record_->Values[i];
      if (record_->Keys[i] == "_key") key = &record_->Values[i];
    }
    if (user != nullptr && key != nullptr) {
      identity_ = std::to_string(user->size()) + ":" + *user + *key;
    }
  }
  size_t Size() const override { return record_->Size(); }
  std::string_view Identity() const override { return identity_; }
  const RecordPtr& Data() const { return record_; }

 private:
  RecordPtr record_;
  std::string identity_;
};

lib::Error wrongRowLength() {
  return errors::New("InvalidFields", "Value provided for lookups does not have the right number of fields");
}

cache::KeyScope scopeOf(std::string_view tenant, const LookupConfig& c) {
  return cache::KeyScope{.Tenant = std::string(tenant),
                         .Namespace = c.Namespace,
                         .Collection = c.Collection,
                         .Owner = c.User,
                         .SearchID = c.Sid,
                         .Output = c.Output,
                         .Filter = c.Filter ? &*c.Filter : nullptr,
                         .CaseSensitive = c.CaseSensitive,
                         .MultiValue = c.EnableMVL};
}

// Walks the rows: checks each one's length, answers it from the cache when
// it can, and hands the others to missed in row order.
template <class Missed>
lib::Error walkRows(std::string_view tenant, const LookupConfig& c, size_t width, std::vector<RecordPtr>& cached,
                    Missed&& missed) {
  const cache::KeyScope scope = scopeOf(tenant, c);
  for (const std::vector<json::Value>& row : c.Values) {
    if (row.size() != width) return wrongRowLength();
    auto [values, found] = lookupCache->Get(cache::NewKey(scope, c.Fields, row));
    if (found) {
      for (const cache::ValuePtr& v : values) {
        if (const auto* r = dynamic_cast<const CachedRecord*>(v.get())) cached.push_back(r->Data());
      }
      continue;
    }
    missed(row);
  }
  return {};
}

lib::Result<BuiltQuery> buildSingleFieldQuery(std::string_view tenant, const LookupConfig& c) {
  BuiltQuery out;
  json::Array in;
  if (lib::Error err = walkRows(tenant, c, 1, out.cached, [&](const auto& row) { in.push_back(row[0]); })) {
    return err;
  }
  if (!in.empty()) out.query = json::Object{{c.Fields[0], json::Object{{"$in", std::move(in)}}}};
  return out;
}

lib::Result<BuiltQuery> buildGenericQuery(std::string_view tenant, const LookupConfig& c) {
  BuiltQuery out;
  json::Array branches;
  lib::Error err = walkRows(tenant, c, c.Fields.size(), out.cached, [&](const auto& row) {
    json::Object o;
    for (size_t i = 0; i < c.Fields.size(); ++i) o.emplace_back(c.Fields[i], row[i]);
    branches.emplace_back(std::move(o));
  });
  if (err) return err;
  if (!branches.empty()) out.query = json::Object{{"$or", std::move(branches)}};
  return out;
}

// Distinct values of one field, each with the other field's values that came
// with it, in the order first seen. Values group by their JSON text.
struct Grouping {
  std::map<std::string, size_t> index;
  std::vector<std::pair<json::Value, json::Array>> groups;

  void add(const json::Value& key, const json::Value& other) {
    auto [it, inserted] = index.emplace(json::Serialize(key), groups.size());
    if (inserted) groups.emplace_back(key, json::Array{});
    groups[it->second].second.push_back(other);
  }
};

lib::Result<BuiltQuery> buildTwoFieldsQuery(std::string_view tenant, const LookupConfig& c) {
  BuiltQuery out;
  Grouping g0, g1;
  lib::Error err = walkRows(tenant, c, 2, out.cached, [&](const auto& row) {
    g0.add(row[0], row[1]);
    g1.add(row[1], row[0]);
  });
  if (err) return err;
  if (g0.groups.empty() && g1.groups.empty()) return out;
  const bool first = g0.groups.size() <= g1.groups.size();
  Grouping& chosen = first ? g0 : g1;
  const std::string& p = first ? c.Fields[0] : c.Fields[1];
  const std::string& q = first ? c.Fields[1] : c.Fields[0];
  json::Array branches;
  for (auto& [k, list] : chosen.groups) {
    branches.emplace_back(json::Object{
        {"$and", json::Array{json::Object{{p, std::move(k)}}, json::Object{{q, json::Object{{"$in", std::move(list)}}}}}}});
  }
  out.query = json::Object{{"$or", std::move(branches)}};
  return out;
}

// Caches each found record under the key of its own values in the match
// fields (null where it holds none).
lib::Error addToCache(std::string_view tenant, const LookupConfig& c, const std::vector<RecordPtr>& records) {
  if (!lookupCacheEnabled) return {};
  const cache::KeyScope scope = scopeOf(tenant, c);
  for (const RecordPtr& r : records) {
    std::vector<json::Value> row(c.Fields.size());
    for (size_t i = 0; i < r->Keys.size() && i < r->Values.size(); ++i) {
      for (size_t j = 0; j < c.Fields.size(); ++j) {
        if (r->Keys[i] != c.Fields[j]) continue;
        if (r->Values[i].empty()) continue;  // written as null
        lib::Result<json::Value> v = json::Parse(r->Values[i]);
        if (!v) return v.error();
        row[j] = std::move(*v);
      }
    }
    lookupCache->Add(cache::NewKey(scope, c.Fields, row), std::make_shared<CachedRecord>(r));
  }
  return {};
}

}  // namespace

void initLookupCache(int64_t size) {
  if (size != 0) {
    lookupCache = cache::NewLRU(size);
    lookupCacheEnabled = true;
  } else {
    lookupCache = std::make_shared<cache::NullCache>();
    lookupCacheEnabled = false;
  }
}

void InitLookups(const lib::Context& ctx, lib::WaitGroup& wg, lib::runtime::Runtime& rt) {
  initLookupCache(cfg::Lookups.CacheSize);
  startReaper(ctx, wg, rt);
}

lib::Result<BuiltQuery> buildQuery(std::string_view tenant, const LookupConfig& c) {
  if (c.Fields.size() == 1) return buildSingleFieldQuery(tenant, c);
  if (cfg::Feature.UseJsonpathToUnfoldArrays && c.EnableMVL && c.Fields.size() == 2) {
    return buildTwoFieldsQuery(tenant, c);
  }
  return buildGenericQuery(tenant, c);
}

json::Value addFilter(json::Value query, const json::Value& filter) {
  // Every condition of both documents holds: a filter's "$or" beside other
  // members narrows the result as a whole.
  return json::Object{{"$and", json::Array{std::move(query), filter}}};
}

lib::Result<std::vector<RecordPtr>> Lookup(const lib::Context& parent, std::string_view tenant,
                                           const LookupConfig& c) {
  auto [execSpan, ctx] = tracing::StartSpanFromContext(parent, "LookupExec");
  SpanGuard execGuard(execSpan);
  SpanGuard buildGuard(tracing::StartSpanFromContext(ctx, "BuildQuery").first);

  lib::Result<BuiltQuery> built = buildQuery(tenant, c);
  if (!built) return built.error();
  if (c.Namespace.empty()) return lib::errors::New("Missing namespace");
  std::vector<RecordPtr> results = std::move(built->cached);
  if (!built->query) return results;
  buildGuard.Finish();

  json::Value query = std::move(*built->query);
  if (c.Filter) query = addFilter(std::move(query), *c.Filter);

  std::vector<QueryOption> options;
  options.push_back(Fields(c.Output, true));
  options.push_back(Query(std::move(query), cfg::Feature.UseJsonpathToUnfoldArrays));
  if (!c.CaseSensitive) options.push_back(CaseSensitive(false));
  if (c.EnableMVL) options.push_back(SetJsonContainmentOp(true));
  options.push_back(SetFirstLevelProjectionFieldsOptimization(c.FirstLevelProjectionOptimization));
  if (c.LargeInBatchSize > 0) {
    options.push_back(SetLargeInBatchSize(static_cast<int>(std::min<int64_t>(c.LargeInBatchSize, INT32_MAX))));
  } else if (c.LargeInBatchEnabled) {
    options.push_back(SetLargeInBatchEnabled(true));
  }

  std::vector<RecordPtr> found;
  {
    SpanGuard findGuard(tracing::StartSpanFromContext(ctx, "FindRecords").first);
    std::optional<std::string_view> owner;
    if (!c.User.empty()) owner = c.User;
    lib::Result<FindResult> r = FindRecords(ctx, tenant, c.Namespace, c.Collection, owner, false, options);
    if (!r) return r.error();
    found.reserve(r->Records.size());
    for (Record& rec : r->Records) found.push_back(std::make_shared<const Record>(std::move(rec)));
  }
  {
    SpanGuard addGuard(tracing::StartSpanFromContext(ctx, "AddToCache").first);
    if (lib::Error err = addToCache(tenant, c, found)) return err;
  }
  SpanGuard appendGuard(tracing::StartSpanFromContext(ctx, "AppendResults").first);
  results.insert(results.end(), found.begin(), found.end());
  return results;
}

}  // namespace ambry
