/*
 * Answers three kinds of lookup request, each checking access first. lookup loads its rows in full
 * before it builds a responder, while inputLookup runs its query as the response is written. The
 * cursor handler keeps state between requests: batch 0 opens a database cursor and stores an entry
 * in the registry, later batches find it by tenant, collection, owner and cursor id, and an empty
 * batch or a failed fetch closes it. Fields added so that a cancelled cursor can resume are
 * stripped from the rows before they go out.
 */
#include "ambry/handlers/lookup_handlers.h"

#include <chrono>
#include <utility>

#include "ambry/cfg/config.h"
#include "ambry/db/db_error.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/request_values.h"
#include "ambry/handlers/streamed_answer.h"
#include "ambry/handlers/streaming_responders.h"
#include "ambry/large_in_batching.h"
#include "ambry/lookup_profile.h"
#include "ambry/lookups.h"
#include "ambry/query/statement.h"
#include "ambry/record_search.h"
#include "lib/observability/logging/context.h"

namespace ambry::handlers {
namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;
using SteadyClock = std::chrono::steady_clock;

// Logs "handler_query_total" on every way out when profiling.
class HandlerProfile {
 public:
  // The clock starts here, so the object is made near the top of a handler. batch is logged when
  // set; only the cursor handler passes one.
  HandlerProfile(const lib::Context& ctx, bool on, std::string mode, std::optional<int64_t> batch = std::nullopt)
      : ctx_(ctx), on_(on), mode_(std::move(mode)), batch_(batch), start_(SteadyClock::now()) {}
  ~HandlerProfile() {
    if (!on_) return;
    if (batch_) {
      logExternalLookupProfile(ctx_, "handler_query_total", SteadyClock::now() - start_, "mode", mode_, "batch",
                               *batch_);
    } else {
      logExternalLookupProfile(ctx_, "handler_query_total", SteadyClock::now() - start_, "mode", mode_);
    }
  }

 private:
  lib::Context ctx_;
  bool on_;
  std::string mode_;
  std::optional<int64_t> batch_;
  SteadyClock::time_point start_;
};

lib::Result<LargeBatchOpt> largeBatch(const std::optional<std::string>& opt) {
  return ParseLargeBatchOpt(opt ? std::optional<std::string_view>(*opt) : std::nullopt);
}

lib::Result<json::Value> queryObject(const std::optional<std::string>& q) {
  if (!q) return json::Value(json::Object{});
  return ParseQueryObject(*q);
}

bool firstLevel(const LargeBatchOpt& large) {
  return large.enabled || cfg::Feature.UseFirstLevelProjectionOptimization;
}

// inputLookup's records written as the query hands them over, with the
// produce and write profile lines of the lookup responder.
class streamedInputLookup : public restapi::operations::Responder {
 public:
  streamedInputLookup(lib::Context ctx, bool streaming, bool profiling, StreamedAnswer answer,
                      std::shared_ptr<int64_t> rows)
      : ctx_(std::move(ctx)), streaming_(streaming), profiling_(profiling), answer_(std::move(answer)),
        rows_(std::move(rows)) {
    answer_.chunk = kLookupStreamBufferSize;
  }
  void WriteResponse(lib::http::ResponseWriter& w, const restapi::operations::Producer& producer) override {
    if (!profiling_) return answer_.WriteResponse(w, producer);
    const SteadyClock::time_point start = SteadyClock::now();
    lookupCountingWriter counting(w);
    // Called after the producer has run, since the handler's producer counts the rows through the
    // shared pointer; any earlier and rows would be logged as 0.
    auto log = [&] {
      logExternalLookupProfile(ctx_, "response_produce", SteadyClock::now() - start, "operation", "inputlookup",
                               "mode", "noncursor", "batch", int64_t(0), "rows", *rows_, "serialization_mode",
                               streaming_ ? "streaming" : "standard", "bytes", counting.bytes.load());
      logExternalLookupProfile(ctx_, "response_write", SteadyClock::now() - start, "operation", "inputlookup",
                               "mode", "noncursor", "batch", int64_t(0), "rows", *rows_);
    };
    try {
      answer_.WriteResponse(counting, producer);
    } catch (...) {
      log();
      throw;
    }
    log();
  }

 private:
  lib::Context ctx_;
  bool streaming_;
  bool profiling_;
  StreamedAnswer answer_;
  std::shared_ptr<int64_t> rows_;
};

const lib::Error& errCursorIDHasNUL() {
  static const lib::Error err = errors::New("InvalidQuery", "cursorId must not contain the NUL character");
  return err;
}

}  // namespace

json::Value cloneInputLookupQueryValue(const json::Value& v) {
  if (v.is_object()) {
    json::Object out;
    out.reserve(v.as_object().size());
    for (const json::Member& m : v.as_object()) out.push_back({m.first, cloneInputLookupQueryValue(m.second)});
    return json::Value(std::move(out));
  }
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const json::Value& e : v.as_array()) out.push_back(cloneInputLookupQueryValue(e));
    return json::Value(std::move(out));
  }
  return v;
}

// Adds _user and _key to the selection when recovery is on, since a new cursor resumes after that
// pair, and returns the names to strip afterwards. An empty selection, or recovery off, passes
// unchanged. Selecting name gives name, _user, _key with both to strip; selecting name and _key
// gives name, _key, _user with just _user to strip.
std::pair<std::vector<std::string>, std::unordered_set<std::string>> inputLookupCursorFields(
    const std::vector<std::string>& fields, bool recoveryEnabled) {
  if (!recoveryEnabled || fields.empty()) return {fields, {}};
  std::unordered_set<std::string> include;
  bool exclusion = false;
  for (const std::string& f : fields) {
    auto [name, flag] = ParseFieldParameter(f, 1);
    if (flag == 1) include.insert(std::string(name));
    if (flag == 0) exclusion = true;
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> strip;
  if (exclusion) {
    for (const std::string& f : fields) {
      auto [name, flag] = ParseFieldParameter(f, 1);
      // Without includes, an exclusion of _user or _key is kept out of the query and done by
      // stripping instead: excluding _key and color sends only the exclusion of color, and strip
      // holds _key. With includes in the list, all fields go through as they are and nothing is
      // stripped.
      if (flag == 0 && include.empty() && (name == "_user" || name == "_key")) {
        strip.insert(std::string(name));
        continue;
      }
      out.push_back(f);
    }
    return {out, strip};
  }
  out = fields;
  for (const char* name : {"_user", "_key"}) {
    if (include.count(name) != 0) continue;
    out.push_back(name);
    strip.insert(name);
  }
  return {out, strip};
}

std::optional<std::string> inputLookupRecordField(const Record& r, std::string_view name) {
  for (size_t i = 0; i < r.Keys.size() && i < r.Values.size(); ++i) {
    if (r.Keys[i] != name) continue;
    // Values holds JSON text, so a string arrives with its quotes and parsing takes them off. The
    // first field of that name decides: a number or null there gives nothing, and later ones are
    // not tried.
    lib::Result<json::Value> v = json::Parse(r.Values[i]);
    if (!v.ok() || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  }
  return std::nullopt;
}

std::optional<cursorPosition> inputLookupCursorPosition(const std::vector<Record>& records,
                                                        const std::optional<std::string>& fallbackOwner) {
  if (records.empty()) return std::nullopt;
  // The query sorts by _user, then _key, so the last record marks how far the batch reached.
  // Without a string _key there is no position.
  std::optional<std::string> key = inputLookupRecordField(records.back(), "_key");
  if (!key) return std::nullopt;
  std::optional<std::string> user = inputLookupRecordField(records.back(), "_user");
  if (user) return cursorPosition{std::move(*user), std::move(*key), true};
  // A record without a string _user is taken to belong to the owner the cursor was opened for.
  if (fallbackOwner) return cursorPosition{*fallbackOwner, std::move(*key), true};
  return std::nullopt;
}

void stripInputLookupCursorFields(std::vector<Record>& records, const std::unordered_set<std::string>& names) {
  if (names.empty()) return;
  for (Record& r : records) r.RemoveFields(names);
}

ops::ResponderPtr LookupHandler(const Services& s, ops::LookupParams p) {
  using Default = ops::LookupDefault;
  RequestFrame f(s, "lookup", p.HTTPRequest);
  const bool profiling = LookupProfilingEnabled();
  const lib::Context ctx = profiling ? WithLookupProfiling(f.ctx()) : f.ctx();
  HandlerProfile profile(ctx, profiling, "lookup");
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  const models::LookupRequest& body = p.Lookup.value();
  if (body.Name.empty()) {
    logging::From(ctx).Warn("Missing lookup name", "collection", p.Collection, "sid", body.Sid.value_or(""));
  }
  lib::Result<LargeBatchOpt> large = largeBatch(p.LargeBatchOpt);
  if (!large.ok()) return Fail<Default>(large.error());
  LookupConfig config;
  config.Collection = p.Collection;
  config.User = OwnerOf(p.OstrelUserID);
  config.Sid = body.Sid.value_or("");
  config.Output = body.OutputFields.value_or(std::vector<std::string>{});
  config.Fields = body.LookupFields.value_or(std::vector<std::string>{});
  if (body.LookupValues) config.Values = body.LookupValues->Rows;
  config.CaseSensitive = body.CaseSensitiveMatch.value_or(true);
  config.EnableMVL = p.EnableMvl.value_or(false);
  config.Namespace = std::string(kTenantNamespace);
  config.LargeInBatchEnabled = large->enabled;
  config.LargeInBatchSize = large->size;
  config.FirstLevelProjectionOptimization = firstLevel(*large);
  // A null filter counts as absent; anything else that is not an object, such as a string or an
  // array, is refused with InvalidJSON.
  if (!body.Filter.is_null()) {
    if (!body.Filter.is_object()) {
      return Fail<Default>(errors::New("InvalidJSON", "filter provided for lookups does not have right format."));
    }
    config.Filter = body.Filter;
  }
  lib::Result<std::vector<RecordPtr>> records = std::vector<RecordPtr>{};
  // The callback puts the rows in records and returns the error alone. records is read further
  // down only when err is empty, so it holds a value by then.
  lib::Error err = f.Leased(ctx, p.Tenant, [&](const lib::Context& leased) -> lib::Error {
    records = Lookup(leased, p.Tenant, config);
    return records.ok() ? lib::Error() : records.error();
  });
  if (err) return Fail<Default>(err);
  return newInstrumentedLookupResponder(ctx, AsLookupRows(std::move(*records)), "lookup",
                                        LookupStreamingResponseEnabled(), profiling, "lookup", 0);
}

ops::ResponderPtr InputLookupHandler(const Services& s, ops::InputLookupParams p) {
  using Default = ops::InputLookupDefault;
  // Shared, because the producer below runs after this handler has returned and keeps the frame
  // through its capture.
  auto frame = std::make_shared<RequestFrame>(s, "inputLookup", p.HTTPRequest);
  const bool profiling = InputLookupProfilingEnabled();
  const lib::Context ctx = profiling ? WithInputLookupProfiling(frame->ctx()) : frame->ctx();
  HandlerProfile profile(ctx, profiling, "noncursor");
  if (lib::Error err = frame->CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  lib::Result<json::Value> query = queryObject(p.Query);
  if (!query.ok()) return Fail<Default>(query.error());
  lib::Result<LargeBatchOpt> large = largeBatch(p.LargeBatchOpt);
  if (!large.ok()) return Fail<Default>(large.error());
  std::vector<QueryOption> options;
  options.push_back(Fields(p.Fields, true));
  options.push_back(Query(std::move(*query), cfg::Feature.UseJsonpathToUnfoldArrays));
  options.push_back(OrderBy({"_user", "_key"}));
  options.push_back(SetJsonContainmentOp(p.EnableMvl.value_or(false)));
  options.push_back(SetFirstLevelProjectionFieldsOptimization(firstLevel(*large)));
  if (large->enabled) options.push_back(SetLargeInBatchSize(large->size));
  if (p.Count) options.push_back(Count(*p.Count));
  if (p.Offset) options.push_back(Offset(*p.Offset));
  options.push_back(CaseSensitive(p.CaseSensitiveMatch.value_or(true)));
  // One counter for two users: the producer adds to it and the responder reads it for the profile
  // lines.
  auto rows = std::make_shared<int64_t>(0);
  StreamedAnswer answer(
      200,
      [frame, ctx, rows, tenant = p.Tenant, collection = p.Collection, owner = OwnerOf(p.OstrelUserID),
       options = std::move(options)](json::StreamWriter& w) -> lib::Error {
        // Written before the query runs, so a query without results still answers with an empty
        // array.
        w.BeginArray();
        lib::Result<FindResult> r = FindRecordsTo(ctx, tenant, kTenantNamespace, collection, owner, false, options,
                                                  [&](const Record& rec) {
                                                    ++*rows;
                                                    return rec.WriteJSON(w);
                                                  });
        // The array stays open on failure, so a partial result is not closed off as if it were
        // complete.
        if (!r.ok()) return r.error();
        w.EndArray();
        return w.error();
      },
      [](const lib::Error& err) { return Fail<Default>(err); });
  return streamedInputLookup(ctx, InputLookupStreamingResponseEnabled(), profiling, std::move(answer), rows);
}

ops::ResponderPtr InputLookupCursorHandler(const Services& s, const LookupServices& l, ops::InputLookupCursorParams p) {
  using Default = ops::InputLookupCursorDefault;
  RequestFrame f(s, "inputLookupCursor", p.HTTPRequest);
  const bool profiling = InputLookupProfilingEnabled();
  const lib::Context ctx = profiling ? WithInputLookupProfiling(f.ctx()) : f.ctx();
  HandlerProfile profile(ctx, profiling, "cursor", p.BatchNumber);
  if (lib::Error err = f.CheckAccess(p.Tenant, p.Collection)) return Fail<Default>(err);
  lib::Result<json::Value> query = queryObject(p.Query);
  if (!query.ok()) return Fail<Default>(query.error());
  lib::Result<LargeBatchOpt> large = largeBatch(p.LargeBatchOpt);
  if (!large.ok()) return Fail<Default>(large.error());
  // The id names the database cursor; PostgreSQL cannot hold a NUL in it.
  if (p.CursorID.find('\0') != std::string::npos) return Fail<Default>(errCursorIDHasNUL());
  const int64_t batchSize = p.Count.value_or(inputLookupCursorDefaultBatchSize);
  const bool recovery = cfg::Feature.UseInputLookupCursorRecovery;
  const int64_t initialOffset = p.Offset.value_or(0);
  auto [cursorFields, strip] = inputLookupCursorFields(p.Fields, recovery);
  const std::string owner = OwnerOf(p.OstrelUserID);

  InputLookupCursorRegistry& registry = l.registry();
  InputLookupCursorKey key{p.Tenant, p.Collection, owner, p.CursorID};
  // An existing entry is used even for batch 0: if it already expects batch 4, validateBatch
  // refuses the 0 and no second cursor is opened.
  std::shared_ptr<inputLookupCursorEntry> entry = registry.Find(key);
  if (!entry) {
    // A cursor that expired or was closed is no longer in the registry, so a request for one of
    // its later batches ends here as well.
    if (p.BatchNumber != 0) return Fail<Default>(errors::New("InvalidQuery", "cursor must start with batchNumber 0"));
    // Taken before anything is opened: a refused request holds no connection.
    lib::Result<CursorSlot> slot = registry.slots().Acquire(p.Tenant);
    if (!slot.ok()) return Fail<Default>(slot.error());
    // Everything is captured by value, since the entry keeps the factory for recoveries long after
    // this request. The same code opens the first cursor and each replacement; the context comes
    // as an argument, because each call belongs to its own request.
    auto factory = [query = std::move(*query), fields = cursorFields, large = *large, initialOffset, batchSize, owner,
                    tenant = p.Tenant, collection = p.Collection, cursorId = p.CursorID,
                    mvl = p.EnableMvl.value_or(false), caseSensitive = p.CaseSensitiveMatch.value_or(true)](
                       const lib::Context& c, const cursorPosition& pos,
                       int64_t batch) -> lib::Result<std::shared_ptr<cursorFetcher>> {
      std::vector<QueryOption> options;
      options.push_back(Fields(fields, true));
      // The factory may run several times, so each run works on its own clone and the captured
      // query stays whole.
      options.push_back(Query(cloneInputLookupQuery(query), cfg::Feature.UseJsonpathToUnfoldArrays));
      options.push_back(OrderBy({"_user", "_key"}));
      options.push_back(SetJsonContainmentOp(mvl));
      options.push_back(SetFirstLevelProjectionFieldsOptimization(firstLevel(large)));
      if (inputLookupCursorLargeBatchOptEnabled(large.enabled, pos)) options.push_back(SetLargeInBatchSize(large.size));
      if (pos.valid) {
        // A known position replaces the offset: the initial offset was already skipped before
        // those records were delivered.
        options.push_back(ResumeAfterUserKey(pos.user, pos.key));
      } else if (initialOffset != 0 || batch != 0) {
        // With no position, the batches already delivered are counted instead: offset 20, batch 2
        // and size 100 skip 20 + 200 = 220 records. The first opening passes batch 0 and skips
        // just the offset.
        int64_t skip = initialOffset;
        if (batch > 0 && batchSize > 0) skip += batch * batchSize;
        options.push_back(Offset(skip));
      }
      options.push_back(CaseSensitive(caseSensitive));
      lib::Result<PreparedCursor> prepared = PrepareCursor(c, tenant, kTenantNamespace, collection, owner, options);
      if (!prepared.ok()) return prepared.error();
      lib::Result<std::shared_ptr<Cursor>> cursor =
          CreateCursor(c, tenant, collection, cursorId, prepared->statement, prepared->parameters);
      if (!cursor.ok()) return cursor.error();
      return StoreCursorFetcher(std::move(*cursor));
    };
    // Called before the factory is moved into rec, with an empty position and batch 0. The entry
    // does not exist yet, so a failed opening leaves nothing in the registry.
    lib::Result<std::shared_ptr<cursorFetcher>> first = factory(ctx, cursorPosition{}, 0);
    // The cursor gives driver failures as they are (recovery needs them).
    if (!first.ok()) return Fail<Default>(dbError(ctx, first.error()));
    inputLookupCursorRecovery rec;
    rec.enabled = recovery;
    rec.factory = std::move(factory);
    rec.positionOf = [owner](const std::vector<Record>& records) { return inputLookupCursorPosition(records, owner); };
    entry = newInputLookupCursorEntry(registry, key, std::move(*first), batchSize, std::move(rec), std::move(*slot));
    registry.Store(entry);
  }
  if (lib::Error err = entry->validateBatch(p.BatchNumber)) return Fail<Default>(err);
  lib::Result<std::vector<Record>> records = entry->fetch(ctx);
  // Any failed fetch ends the cursor, so the client has to start again at batch 0. The error of
  // close is dropped in favour of the one from fetch.
  if (!records.ok()) {
    (void)entry->close(ctx);
    return Fail<Default>(dbError(ctx, records.error()));
  }
  // An empty batch is how the client learns of the end. A short one does not close the cursor:
  // with 250 records and a size of 100, batches of 100, 100 and 50 are followed by an empty batch
  // 3, which frees the entry and its slot.
  if (records->empty()) {
    if (lib::Error err = entry->close(ctx)) return Fail<Default>(dbError(ctx, err));
  }
  // Done only now, because fetch has to read _user and _key from the records for the resume
  // position.
  stripInputLookupCursorFields(*records, strip);
  return newInstrumentedLookupResponder(ctx, AsLookupRows(std::move(*records)), "inputlookup",
                                        InputLookupStreamingResponseEnabled(), profiling, "cursor", p.BatchNumber);
}

}  // namespace ambry::handlers
