#include "ambry/lookups.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ambry/cache/lru.h"
#include "ambry/catalog/catalog_definitions.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/statement.h"
#include "ambry/output_lookups.h"
#include "ambry/query_options.h"
#include "ambry/record_search.h"
#include "ambry/span_guard.h"
#include "lib/observability/tracing/tracer.h"

namespace ambry {

namespace json = lib::json;
namespace tracing = lib::observability::tracing;

namespace {

// Set once before requests are served, only read afterwards.
std::shared_ptr<cache::Cache> lookupCache = std::make_shared<cache::NullCache>();
bool lookupCacheEnabled = false;

// A cached record; records of one owner and key are the same item.
class CachedRecord final : public cache::Value {
 public:
  CachedRecord(RecordPtr record, std::string identity) : record_(std::move(record)), identity_(std::move(identity)) {}
  size_t Size() const override { return record_->Size(); }
  std::string_view Identity() const override { return identity_; }
  const RecordPtr& Data() const { return record_; }

 private:
  RecordPtr record_;
  std::string identity_;
};

// One lookup's query of a row key that other lookups of the same scope
// missed at the same time: they wait for its records instead of querying
// the key again.
class Flight {
 public:
  // The records found under the key; none when the querying lookup failed
  // or cannot tell which of its records belong to the key.
  void Finish(std::optional<std::vector<RecordPtr>> records) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      records_ = std::move(records);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::vector<RecordPtr>> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;                              // guarded by mu_
  std::optional<std::vector<RecordPtr>> records_;  // guarded by mu_
};

// The keys being queried now. A row's cache look-up and its registration
// here are one step under flightsMu, as are a query's cache additions and
// the end of its flights, so a key is never queried twice at once and a
// lookup that finds no flight finds the records in the cache instead.
std::mutex flightsMu;
std::unordered_map<cache::Key, std::shared_ptr<Flight>, cache::KeyHash> flights;  // guarded by flightsMu

// The flights one lookup started; those still open when it ends (a
// failure) are finished without records, so their waiters query for
// themselves.
class OwnedFlights {
 public:
  OwnedFlights() = default;
  OwnedFlights(const OwnedFlights&) = delete;
  OwnedFlights& operator=(const OwnedFlights&) = delete;
  ~OwnedFlights() { finish({}); }

  bool owns(const cache::Key& key) const { return keys_.count(key) != 0; }
  void add(const cache::Key& key, std::shared_ptr<Flight> flight) { keys_.emplace(key, std::move(flight)); }
  // Under flightsMu: takes the flights out of the table.
  void leaveTable() {
    for (const auto& [key, flight] : keys_) {
      auto it = flights.find(key);
      if (it != flights.end() && it->second == flight) flights.erase(it);
    }
  }
  // Ends every flight with its key's records from found (none for a key
  // when found is absent).
  void finish(const std::optional<std::unordered_map<cache::Key, std::vector<RecordPtr>, cache::KeyHash>>& found) {
    if (keys_.empty()) return;
    {
      std::lock_guard lock(flightsMu);
      leaveTable();
    }
    for (const auto& [key, flight] : keys_) {
      if (!found) {
        flight->Finish(std::nullopt);
        continue;
      }
      auto it = found->find(key);
      flight->Finish(it != found->end() ? it->second : std::vector<RecordPtr>{});
    }
    keys_.clear();
  }

 private:
  std::unordered_map<cache::Key, std::shared_ptr<Flight>, cache::KeyHash> keys_;
};

// What the walk of the rows found for each row that needs no query of its
// own: cached records, or another lookup's flight to wait for.
struct Slot {
  const std::vector<json::Value>* row = nullptr;
  std::vector<RecordPtr> cached;
  std::shared_ptr<Flight> wait;
};

struct Walk {
  bool useFlights = false;
  std::vector<Slot> slots;
  OwnedFlights owned;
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

std::vector<RecordPtr> recordsOf(const std::vector<cache::ValuePtr>& values) {
  std::vector<RecordPtr> out;
  for (const cache::ValuePtr& v : values) {
    if (const auto* r = dynamic_cast<const CachedRecord*>(v.get())) out.push_back(r->Data());
  }
  return out;
}

// Walks the rows: checks each one's length, answers it from the cache when
// it can, waits for another lookup's query of the same key when there is
// one, and hands the others to missed in row order.
template <class Missed>
lib::Error walkRows(std::string_view tenant, const LookupConfig& c, size_t width, Walk& w, Missed&& missed) {
  const cache::KeyScope scope = scopeOf(tenant, c);
  for (const std::vector<json::Value>& row : c.Values) {
    if (row.size() != width) return wrongRowLength();
    cache::Key key = cache::NewKey(scope, c.Fields, row);
    std::unique_lock lock(flightsMu, std::defer_lock);
    if (w.useFlights) lock.lock();
    auto [values, found] = lookupCache->Get(key);
    if (found) {
      w.slots.push_back(Slot{&row, recordsOf(values), nullptr});
      continue;
    }
    if (w.useFlights && !w.owned.owns(key)) {
      auto [it, started] = flights.try_emplace(key, nullptr);
      if (!started) {
        w.slots.push_back(Slot{&row, {}, it->second});
        continue;
      }
      it->second = std::make_shared<Flight>();
      w.owned.add(key, it->second);
    }
    missed(row);
  }
  return {};
}

lib::Result<BuiltQuery> buildSingleFieldQuery(std::string_view tenant, const LookupConfig& c, Walk& w) {
  BuiltQuery out;
  json::Array in;
  if (lib::Error err = walkRows(tenant, c, 1, w, [&](const auto& row) { in.push_back(row[0]); })) {
    return err;
  }
  if (!in.empty()) out.query = json::Object{{c.Fields[0], json::Object{{"$in", std::move(in)}}}};
  return out;
}

lib::Result<BuiltQuery> buildGenericQuery(std::string_view tenant, const LookupConfig& c, Walk& w) {
  BuiltQuery out;
  json::Array branches;
  lib::Error err = walkRows(tenant, c, c.Fields.size(), w, [&](const auto& row) {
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

lib::Result<BuiltQuery> buildTwoFieldsQuery(std::string_view tenant, const LookupConfig& c, Walk& w) {
  BuiltQuery out;
  Grouping g0, g1;
  lib::Error err = walkRows(tenant, c, 2, w, [&](const auto& row) {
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

// The value at a dotted path inside v, or none.
const json::Value* atPath(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  for (;;) {
    if (!at->is_object()) return nullptr;
    const size_t dot = path.find('.');
    at = at->Find(path.substr(0, dot));
    if (at == nullptr || dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// The found records, and for those that can be cached, who they are and
// the values they hold in the match fields.
struct Found {
  struct Cacheable {
    size_t index;  // in records
    std::string identity;  // empty: none
    std::vector<json::Value> values;
  };
  std::vector<RecordPtr> records;
  std::vector<Cacheable> cacheable;
  bool complete = true;  // every record can be cached
};

// The value the record holds in field: a member of that name, inside a
// member named by a leading part of the path, or inside the raw document.
// doc is the raw document, parsed on first use.
lib::Result<std::optional<json::Value>> heldValue(const Record& r, std::string_view field,
                                                  std::optional<json::Value>& doc) {
  for (size_t i = 0; i < r.Keys.size() && i < r.Values.size(); ++i) {
    if (r.Keys[i] != field) continue;
    if (r.Values[i].empty()) return std::optional<json::Value>(json::Value());  // written as null
    lib::Result<json::Value> v = json::Parse(r.Values[i]);
    if (!v) return v.error();
    return std::optional<json::Value>(std::move(*v));
  }
  for (size_t i = 0; i < r.Keys.size() && i < r.Values.size(); ++i) {
    const std::string& name = r.Keys[i];
    if (r.Values[i].empty() || field.size() <= name.size() || field.compare(0, name.size(), name) != 0 ||
        field[name.size()] != '.') {
      continue;
    }
    lib::Result<json::Value> v = json::Parse(r.Values[i]);
    if (!v) return v.error();
    if (const json::Value* at = atPath(*v, field.substr(name.size() + 1))) return std::optional<json::Value>(*at);
  }
  if (r.RawDoc.empty()) return std::optional<json::Value>();
  if (!doc) {
    lib::Result<json::Value> v = json::Parse(r.RawDoc);
    if (!v) return v.error();
    doc = std::move(*v);
  }
  if (const json::Value* at = atPath(*doc, field)) return std::optional<json::Value>(*at);
  return std::optional<json::Value>();
}

std::string identityOf(const Record& r) {
  const std::string* user = nullptr;
  const std::string* key = nullptr;
  for (size_t i = 0; i < r.Keys.size() && i < r.Values.size(); ++i) {
    if (r.Keys[i] == "_user") user = &r.Values[i];
    if (r.Keys[i] == "_key") key = &r.Values[i];
  }
  if (user == nullptr || key == nullptr) return {};
  return std::to_string(user->size()) + ":" + *user + *key;
}

// The projection the query uses: the caller's, widened so that records
// carry their owner and key (their identity in the cache) whatever the
// caller asked for, when they can be cached at all.
struct QueryProjection {
  std::vector<std::string> output;
  std::unordered_set<std::string> strip;  // the members only the cache asked for
  bool cacheable = false;                  // the records hold the whole value of every match field
};

// Whether name selects path: the path itself or a path below it.
bool covers(std::string_view name, std::string_view path) {
  return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '.');
}

QueryProjection queryProjection(const LookupConfig& c) {
  QueryProjection p{c.Output, {}, lookupCacheEnabled};
  if (!p.cacheable || p.output.empty()) return p;
  bool include = false;
  bool exclude = false;
  for (const std::string& entry : p.output) {
    const int64_t flag = ParseFieldParameter(entry, 1).second;
    include = include || flag == 1;
    exclude = exclude || flag == 0;
  }
  if (include == exclude) return p;  // refused by the search
  for (const std::string& field : c.Fields) {
    bool whole = !include;
    for (const std::string& entry : p.output) {
      const std::string_view name = ParseFieldParameter(entry, 1).first;
      if (include && covers(name, field)) whole = true;
      if (exclude && (covers(name, field) || covers(field, name))) whole = false;
    }
    // A record without the value cannot be cached: the projection stays as
    // asked.
    if (!whole) {
      p.cacheable = false;
      return p;
    }
  }
  // The catalog of collections has no owner or key columns.
  if (c.Namespace != kTenantNamespace) return p;
  for (std::string_view column : {"_user", "_key"}) {
    auto named = std::find_if(p.output.begin(), p.output.end(),
                              [&](const std::string& e) { return ParseFieldParameter(e, 1).first == column; });
    if (include && named == p.output.end()) {
      p.output.emplace_back(column);
      p.strip.emplace(column);
    } else if (exclude && named != p.output.end()) {
      p.output.erase(named);
      p.strip.emplace(column);
    }
  }
  return p;
}

// The found records with what the cache needs of them, stripped of the
// members only the cache asked for.
lib::Result<Found> foundRecords(const LookupConfig& c, std::vector<Record>& records,
                                const QueryProjection& projection) {
  Found out;
  out.records.reserve(records.size());
  out.complete = projection.cacheable;
  for (Record& rec : records) {
    if (projection.cacheable) {
      std::vector<json::Value> row;
      row.reserve(c.Fields.size());
      std::optional<json::Value> doc;
      bool holds = true;
      for (const std::string& field : c.Fields) {
        lib::Result<std::optional<json::Value>> v = heldValue(rec, field, doc);
        if (!v) return v.error();
        if (!*v) {
          holds = false;
          break;
        }
        row.push_back(std::move(**v));
      }
      if (holds) {
        out.cacheable.push_back(Found::Cacheable{out.records.size(), identityOf(rec), std::move(row)});
      } else {
        out.complete = false;
      }
    }
    if (!projection.strip.empty()) rec.RemoveFields(projection.strip);
    out.records.push_back(std::make_shared<const Record>(std::move(rec)));
  }
  return out;
}

using RecordsByKey = std::unordered_map<cache::Key, std::vector<RecordPtr>, cache::KeyHash>;

// Caches each found record that holds every match field under the key of
// its own values. Returns the records by key; none when a record could not
// be cached, since its key is then unknown.
std::optional<RecordsByKey> addToCache(std::string_view tenant, const LookupConfig& c, const Found& found) {
  if (!lookupCacheEnabled) return std::nullopt;
  const cache::KeyScope scope = scopeOf(tenant, c);
  RecordsByKey byKey;
  for (const Found::Cacheable& f : found.cacheable) {
    const RecordPtr& record = found.records[f.index];
    cache::Key key = cache::NewKey(scope, c.Fields, f.values);
    lookupCache->Add(key, std::make_shared<CachedRecord>(record, f.identity));
    byKey[std::move(key)].push_back(record);
  }
  if (!found.complete) return std::nullopt;
  return byKey;
}

lib::Result<BuiltQuery> buildWith(std::string_view tenant, const LookupConfig& c, Walk& w) {
  if (c.Fields.size() == 1) return buildSingleFieldQuery(tenant, c, w);
  if (cfg::Feature.UseJsonpathToUnfoldArrays && c.EnableMVL && c.Fields.size() == 2) {
    return buildTwoFieldsQuery(tenant, c, w);
  }
  return buildGenericQuery(tenant, c, w);
}

// Runs the query of the rows the walk left, caches what it found and ends
// the walk's flights with it.
lib::Result<std::vector<RecordPtr>> runQuery(const lib::Context& ctx, std::string_view tenant, const LookupConfig& c,
                                             json::Value query, Walk& w) {
  if (c.Filter) query = addFilter(std::move(query), *c.Filter);
  QueryProjection projection = queryProjection(c);
  std::vector<QueryOption> options;
  options.push_back(Fields(projection.output, true));
  options.push_back(Query(std::move(query), cfg::Feature.UseJsonpathToUnfoldArrays));
  if (!c.CaseSensitive) options.push_back(CaseSensitive(false));
  if (c.EnableMVL) options.push_back(SetJsonContainmentOp(true));
  options.push_back(SetFirstLevelProjectionFieldsOptimization(c.FirstLevelProjectionOptimization));
  if (c.LargeInBatchSize > 0) {
    options.push_back(SetLargeInBatchSize(static_cast<int>(std::min<int64_t>(c.LargeInBatchSize, INT32_MAX))));
  } else if (c.LargeInBatchEnabled) {
    options.push_back(SetLargeInBatchEnabled(true));
  }

  Found found;
  {
    SpanGuard findGuard(tracing::StartSpanFromContext(ctx, "FindRecords").first);
    std::optional<std::string_view> owner;
    if (!c.User.empty()) owner = c.User;
    lib::Result<FindResult> r = FindRecords(ctx, tenant, c.Namespace, c.Collection, owner, false, options);
    if (!r) return r.error();
    lib::Result<Found> f = foundRecords(c, r->Records, projection);
    if (!f) return f.error();
    found = std::move(*f);
  }
  {
    SpanGuard addGuard(tracing::StartSpanFromContext(ctx, "AddToCache").first);
    std::optional<RecordsByKey> byKey;
    {
      std::unique_lock lock(flightsMu, std::defer_lock);
      if (w.useFlights) lock.lock();
      byKey = addToCache(tenant, c, found);
      w.owned.leaveTable();
    }
    w.owned.finish(byKey);
  }
  return std::move(found.records);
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
  Walk w;
  lib::Result<BuiltQuery> built = buildWith(tenant, c, w);
  if (!built) return built.error();
  for (Slot& s : w.slots) built->cached.insert(built->cached.end(), s.cached.begin(), s.cached.end());
  return built;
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

  Walk w;
  w.useFlights = lookupCacheEnabled;
  lib::Result<BuiltQuery> built = buildWith(tenant, c, w);
  if (!built) return built.error();
  if (c.Namespace.empty()) return lib::errors::New("Missing namespace");
  buildGuard.Finish();

  // Own flights end before waiting for others', so two lookups never wait
  // for each other.
  std::vector<RecordPtr> found;
  if (built->query) {
    lib::Result<std::vector<RecordPtr>> r = runQuery(ctx, tenant, c, std::move(*built->query), w);
    if (!r) return r.error();
    found = std::move(*r);
  }
  SpanGuard appendGuard(tracing::StartSpanFromContext(ctx, "AppendResults").first);
  std::vector<RecordPtr> results;
  LookupConfig rest;  // rows whose flight could not answer them
  for (Slot& s : w.slots) {
    if (s.wait) {
      std::optional<std::vector<RecordPtr>> records = s.wait->Wait();
      if (!records) {
        rest.Values.push_back(*s.row);
        continue;
      }
      s.cached = std::move(*records);
    }
    results.insert(results.end(), s.cached.begin(), s.cached.end());
  }
  results.insert(results.end(), found.begin(), found.end());
  if (rest.Values.empty()) return results;

  LookupConfig again = c;
  again.Values = std::move(rest.Values);
  Walk w2;
  lib::Result<BuiltQuery> more = buildWith(tenant, again, w2);
  if (!more) return more.error();
  for (Slot& s : w2.slots) results.insert(results.end(), s.cached.begin(), s.cached.end());
  if (more->query) {
    lib::Result<std::vector<RecordPtr>> r = runQuery(ctx, tenant, again, std::move(*more->query), w2);
    if (!r) return r.error();
    results.insert(results.end(), r->begin(), r->end());
  }
  return results;
}

}  // namespace ambry
