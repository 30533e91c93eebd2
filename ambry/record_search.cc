/*
 * Reads records from a collection: query options become one SQL statement, which runs on a reader
 * or writer pool, and its rows become Records. FindRecords hands over to FindRecordsTo, which adds
 * the owner to the query, prepares statement and limits together, and then either returns the
 * statement as a debug result or runs it. The parameters made with the statement go with it into
 * the query callback, where parseRows reads the rows. GetRecord takes a shorter road by owner and
 * key, without options. A separate function brings the field lists of the API into one text form.
 */
#include "ambry/record_search.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/large_in_batching.h"
#include "ambry/lookup_profile.h"
#include "ambry/query/commands.h"
#include "ambry/span_guard.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/tracing/tracer.h"

namespace ambry {
namespace {

namespace json = lib::json;
namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;
namespace logging = lib::observability::logging;
namespace tracing = lib::observability::tracing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPublicNamespace = "public";
constexpr std::string_view kCatalogCollections = "collections";
constexpr std::string_view kNobody = "nobody";

// A pinned read goes to the writer before the configuration is looked at. The configured name is
// matched as a part of the collection's name: "orders" also sends "orders_old" to the writer.
OperationType chooseReadPool(const lib::Context& ctx, std::string_view collection, bool pinReadToWrite) {
  if (pinReadToWrite) return Write;
  const cfg::ReadAfterWriteConsistencyConfig& raw = cfg::ReadAfterWriteConsistency;
  if (raw.Enabled && collection.find(raw.Collection) != std::string_view::npos) {
    logging::From(ctx).Info("Using Writer to ensure read-after-write consistency", "collection", collection);
    return Write;
  }
  return Read;
}

// Rows past a limit that the read did not count: the server counts the rows
// of the same statement, and those not returned are the truncated ones.
lib::Error countTruncatedRows(const lib::Context& ctx, const TenantDB& db, const Statement& statement,
                              size_t returned, QueryResultMetadata& metadata) {
  // The read's whole statement becomes the subquery, so its conditions and limits hold for the
  // count as well. With 120 counted and 100 returned, 20 are truncated; with 90 counted the
  // difference is -10 and an earlier value of 0 stays.
  sqlx::Command cmd = ToCommand(statement);
  cmd.Operation = "selectCount";
  cmd.Query = "SELECT count(*) FROM (" + cmd.Query + ") AS _ambry_counted";
  int64_t total = 0;
  if (lib::Error err = db.SelectOne(ctx, cmd, total)) return err;
  // Rows written since the read may make the count smaller than what was seen.
  metadata.RecordsTruncated = std::max(metadata.RecordsTruncated, total - static_cast<int64_t>(returned));
  return {};
}

// The plain text form of a decoded JSON value ("%v" in messages).
void appendPlainText(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      out += "<nil>";
      break;
    case json::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case json::Type::kNumber:
      out += v.number_text();
      break;
    case json::Type::kString:
      out += v.as_string();
      break;
    case json::Type::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        appendPlainText(out, e);
      }
      out += ']';
      break;
    }
    // Members are sorted by name, so the text does not depend on the order sent:
    // {"b":1,"a":[true,null]} gives map[a:[true <nil>] b:1].
    case json::Type::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (const json::Member* m : members) {
        if (!first) out += ' ';
        first = false;
        out += m->first;
        out += ':';
        appendPlainText(out, m->second);
      }
      out += ']';
      break;
    }
  }
}

std::string plainText(const json::Value& v) {
  std::string out;
  appendPlainText(out, v);
  return out;
}

// The integer a field flag stands for: an integer number (also one written
// with a fraction of zero) or a text of decimal digits.
std::optional<int64_t> flagValue(const json::Value& v) {
  if (v.is_number()) {
    if (std::optional<int64_t> i = v.AsInt64()) return i;
    // For numbers such as 1.0. With 1.5 the cast gives 1, which is not equal, so the value is
    // refused.
    std::optional<double> d = v.AsDouble();
    if (d && *d == static_cast<double>(static_cast<int64_t>(*d)) && *d > -9.2e18 && *d < 9.2e18) {
      return static_cast<int64_t>(*d);
    }
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& t = v.as_string();
  int64_t i = 0;
  // from_chars takes no leading "+", so it is stepped over. The checks below want the whole rest
  // consumed: "1x" stops at x, and "+" alone leaves nothing to read.
  const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), i);
  if (ec != std::errc() || ptr != t.data() + t.size() || begin == t.data() + t.size()) return std::nullopt;
  return i;
}

// Appends one entry per member in the object's order: {"a":1,"b":"0"} gives "a:1" and "b:0". On
// failure out keeps the entries made so far, and the caller drops them.
lib::Error convertFieldObject(const json::Object& object, std::vector<std::string>& out) {
  for (const auto& [name, value] : object) {
    std::optional<int64_t> flag = flagValue(value);
    if (!flag) {
      return errors::New("InvalidJSON", "Invalid data type for field '%s' in fields parameter, expected int", name);
    }
    out.push_back(lib::format::Sprintf("%s:%d", name, *flag));
  }
  return {};
}

}  // namespace

// A debug result is written as a list of one element, the statement, so the client gets a list in
// both cases.
lib::Error FindResult::WriteJSON(json::StreamWriter& w) const {
  if (!Command) return WriteRecordsJSON(w, Records);
  w.BeginArray();
  w.Raw(Command->JSON());
  w.EndArray();
  return w.error();
}

// Without an owner, or with an empty one, the query stays as it is. Otherwise the owner goes into
// the query itself, so both the batched and the ordinary statement are built with it.
void applyUserFilter(QueryOptions& options, std::optional<std::string_view> owner) {
  if (!owner || owner->empty()) return;
  if (!options.query) options.query = json::Object{};
  // Anything but an object is refused by the translation.
  if (!options.query->is_object()) return;
  // A shared read for "ann" gets {"$in": ["nobody", "ann"]}. For "nobody" itself one value is
  // enough, so it takes the plain form below.
  if (options.shared && *options.shared && *owner != kNobody) {
    options.query->Set(std::string(kColumnUser),
                       json::Object{{"$in", json::Array{json::Value(kNobody), json::Value(*owner)}}});
  } else {
    options.query->Set(std::string(kColumnUser), json::Value(*owner));
  }
}

// The catalog keeps its real name only in the public namespace; a collection called "collections"
// in another namespace is hashed like the rest.
LookupTable getHashedCollectionForLookup(std::string_view ns, std::string_view collection) {
  if (ns == kPublicNamespace && collection == kCatalogCollections) return {std::string(kCatalogCollections), true};
  return {HashedCollectionName(collection), false};
}

// Builds the text in the order SQL needs it: select, conditions, resume condition, ordering, then
// count and offset. Arguments are numbered as they are appended, so moving a step also changes the
// placeholders.
lib::Result<Statement> buildSelectStatement(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                            std::string_view table, std::string_view collection,
                                            const projectionsParameters& projections,
                                            const std::set<std::string>& topLevel, const QueryOptions& options,
                                            bool isStructuredData) {
  const bool optimisation =
      options.firstLevelProjectionFieldsOptimization && *options.firstLevelProjectionFieldsOptimization;
  std::optional<std::set<std::string>> selected;
  // selected stays unset when include is false, and then no column set is passed on. Otherwise one
  // of the three branches sets it, which the dereference further down relies on.
  if (projections.include) {
    if (!projections.processNested) {
      selected = projections.fields;
    } else if (optimisation) {
      selected = composeFirstLevelProjectionFieldsOptimization(projections.fields);
    } else {
      selected = topLevel;
    }
  }
  const std::set<std::string>* projected = selected ? &*selected : nullptr;

  // Three outcomes: an error, a finished statement, or none when the query is not eligible. A
  // finished one is returned at once, so the resume, order and count steps below do not run for
  // it; the builder has the options itself.
  lib::Result<std::optional<Statement>> batched =
      buildLargeInBatchingQueryIfEligible(ctx, tenant, ns, table, projected, collection, optimisation, options);
  if (!batched) return batched.error();
  if (*batched) return std::move(**batched);

  SelectOptions selectOptions;
  selectOptions["isStructuredData"] = isStructuredData;
  if (projections.include) {
    selectOptions["projections"] = *selected;
    selectOptions["firstLevelProjectionFieldsOptimizationEnabled"] = optimisation;
  }
  lib::Result<Statement> made = NewSelect(ns, table, &selectOptions);
  if (!made) return made.error();
  Statement s = std::move(*made);
  s.EnableArrayPathFiltering(ns, table, options.useJsonpathToUnfoldArrays);
  // Unset means that case matters; an explicit false is needed to change that. These switches are
  // set before ParseWhere, which writes the conditions.
  if (options.caseSensitive && !*options.caseSensitive) s.CaseInsensitive();
  if (options.useJsonContainmentOp && *options.useJsonContainmentOp) s.setJsonContainmentOp();
  // Whether a WHERE was written decides how the resume condition joins it:
  // a non-empty document can write nothing ({"$not": {}}).
  const size_t beforeWhere = s.Cmd.size();
  if (options.query && !(options.query->is_object() && options.query->as_object().empty())) {
    if (lib::Error err = s.ParseWhere(*options.query)) return err;
  }
  // Both halves are needed; one alone is ignored.
  if (options.resumeAfterUser && options.resumeAfterKey) {
    s.Cmd += s.Cmd.size() == beforeWhere ? " WHERE " : " AND ";
    const int userArg = s.appendArg(*options.resumeAfterUser);
    const int keyArg = s.appendArg(*options.resumeAfterKey);
    // The pair compares owner first, then key: after ("ann", "k9") come "ann" with "l1" and "bob"
    // with "a1". If the conditions used $1 and $2, this reads ($3, $4).
    s.Cmd += lib::format::Sprintf("(%s, %s) > ($%d, $%d)", kColumnUser, kColumnKey, userArg, keyArg);
  }
  if (options.orderby && !options.orderby->empty()) {
    if (lib::Error err = s.ParseOrderBy(*options.orderby)) return err;
  }
  if (lib::Error err = applyCountAndOffset(s, options.count, options.offset)) return err;
  return s;
}

lib::Result<PreparedQuery> prepareQueryExecution(const lib::Context& ctx, std::string_view tenant,
                                                 std::string_view ns, std::string_view collection,
                                                 const QueryOptions& options) {
  static const std::vector<std::string> kNoFields;
  lib::Result<builtProjections> built =
      buildProjections(options.fields ? *options.fields : kNoFields, options.processNestedProjections);
  if (!built) return built.error();
  const LookupTable table = getHashedCollectionForLookup(ns, collection);
  lib::Result<Statement> statement = buildSelectStatement(ctx, tenant, ns, table.table, collection, built->projections,
                                                          built->topLevel, options, table.isStructuredData);
  if (!statement) return statement.error();
  if (statement->Args.size() > kMaxQueryParameters) {
    return errors::New("BeyondAPILimits", "query exceeded the number of parameters allowed");
  }
  lib::Result<BatchConfig> limits = computeBatchConfig(options);
  if (!limits) return limits.error();

  // From here on the statement is read through out, since the local one has been moved from. What
  // the parameters need of it is copied, so they do not point into a statement that may move
  // again.
  PreparedQuery out{std::move(*statement), {}};
  ParseRowsParameters& p = out.parameters;
  p.ctx = ctx;
  p.tenant = std::string(tenant);
  p.projections = std::move(built->projections);
  if (const AbbreviatedIdentifiers* a = out.statement.getAbbreviatedIdentifiers()) p.abbreviatedIdentifiers = *a;
  p.batchSizeBytes = limits->batchSizeBytes;
  if (const std::set<std::string>* d = out.statement.docColumns()) p.docColumns = *d;
  p.maxRowsPerQuery = limits->maxRowsPerQuery;
  p.maxSizePerResultMb = limits->maxSizePerResultMb;
  p.batchConfigLimiter = std::move(limits->batchLimiter);
  p.isStructuredData = table.isStructuredData;
  p.resultMetadata = options.resultMetadata;
  return out;
}

lib::Result<FindResult> FindRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                    std::string_view collection, std::optional<std::string_view> owner,
                                    bool pinReadToWrite, std::span<const QueryOption> options) {
  return FindRecordsTo(ctx, tenant, ns, collection, owner, pinReadToWrite, options, nullptr);
}

lib::Result<FindResult> FindRecordsTo(const lib::Context& parent, std::string_view tenant, std::string_view ns,
                                      std::string_view collection, std::optional<std::string_view> owner,
                                      bool pinReadToWrite, std::span<const QueryOption> options,
                                      const RecordSink& sink) {
  auto [execSpan, ctx] = tracing::StartSpanFromContext(parent, "FindRecordsExec");
  SpanGuard execGuard(execSpan);
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  QueryOptions opts = apply(options);
  applyUserFilter(opts, owner);
  lib::Result<PreparedQuery> prepared = prepareQueryExecution(ctx, tenant, ns, collection, opts);
  if (!prepared) return prepared.error();

  SpanGuard readGuard(tracing::StartSpanFromContext(ctx, "selectReadCallBack").first);
  FindResult result;
  // Returned before a pool is chosen: the query is not run, yet the owner condition and the checks
  // of the preparation have been applied.
  if (opts.debug && *opts.debug) {
    result.Command = ToCommand(prepared->statement);
    return result;
  }

  const TenantDBHandle db = DB(tenant, chooseReadPool(ctx, collection, pinReadToWrite));
  ParseRowsParameters& params = prepared->parameters;
  params.cancelUnreadRows = true;
  params.sink = sink;
  size_t returned = 0;
  // With a sink the records are not counted from result.Records, so the wrapper counts them on the
  // way. It holds locals by reference, which works because the query ends within this function.
  if (sink) {
    params.sink = [&](const Record& r) {
      ++returned;
      return sink(r);
    };
  }
  const Clock::time_point start = Clock::now();
  lib::Error err = db->QueryCallback(ctx, prepared->statement, [&](pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
    readGuard.Finish();
    const Clock::time_point first = Clock::now();
    logExternalLookupProfile(ctx, "postgres_query_first_callback", first - start, "mode", "noncursor");
    SpanGuard parseGuard(tracing::StartSpanFromContext(ctx, "parseRows").first);
    // The rows belong to the callback, so the pointer is set for parseRows alone and cleared
    // before the error check, on success and failure alike.
    params.rows = &rows;
    lib::Result<std::vector<Record>> records = parseRows(params);
    params.rows = nullptr;
    if (!records) return {0, records.error()};
    result.Records = std::move(*records);
    if (!sink) returned = result.Records.size();
    logExternalLookupProfile(ctx, "row_materialization", Clock::now() - first, "mode", "noncursor", "rows",
                             static_cast<int64_t>(returned));
    return {static_cast<int64_t>(returned), lib::Error()};
  });
  if (err) return err;
  // A second query is spent only if parsing left rows uncounted and the caller gave a place for
  // the number.
  if (params.restUncounted && params.resultMetadata != nullptr) {
    if (lib::Error countErr = countTruncatedRows(ctx, *db, prepared->statement, returned,
                                                 *params.resultMetadata)) {
      return countErr;
    }
  }
  logExternalLookupProfile(ctx, "postgres_query_and_materialization_total", Clock::now() - start, "mode",
                           "noncursor", "rows", static_cast<int64_t>(returned));
  return result;
}

// Chooses the pool by pinReadToWrite alone, without the configured read-after-write collection,
// and always hashes the collection's name, unlike the lookup above. The number of records found is
// left for the caller to judge.
lib::Result<std::vector<Record>> GetRecord(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                           std::string_view collection, std::string_view owner, std::string_view key,
                                           bool pinReadToWrite) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  lib::Result<Statement> made = NewSelect(ns, HashedCollectionName(collection));
  if (!made) return made.error();
  if (lib::Error err = made->WhereKey(owner, key)) return err;
  std::vector<Record> records;
  ParseRowsParameters params;
  params.ctx = ctx;
  params.tenant = std::string(tenant);
  lib::Error err = DB(tenant, pinReadToWrite ? Write : Read)
                       ->QueryCallback(ctx, *made, [&](pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
                         params.rows = &rows;
                         lib::Result<std::vector<Record>> r = parseRows(params);
                         if (!r) return {0, r.error()};
                         records = std::move(*r);
                         return {static_cast<int64_t>(records.size()), lib::Error()};
                       });
  if (err) return err;
  return records;
}

// Accepts an object of flags or an array that mixes names and such objects, and refuses anything
// else. ["a", "b:0", {"c": 1}] gives "a:1", "b:0" and "c:1"; a plain name gets flag 1.
lib::Result<std::vector<std::string>> ConvertFieldAPIFormatsToSingleFormat(const json::Value& value) {
  std::vector<std::string> out;
  if (value.is_object()) {
    if (lib::Error err = convertFieldObject(value.as_object(), out)) return err;
    return out;
  }
  if (!value.is_array()) return errors::New("InvalidFields", "Parameter format is not supported");
  for (const json::Value& item : value.as_array()) {
    if (item.is_object()) {
      if (lib::Error err = convertFieldObject(item.as_object(), out)) return err;
      continue;
    }
    if (!item.is_string()) {
      return errors::New("InvalidFields", "Format of array item '%s' is not supported", plainText(item));
    }
    std::string_view name = item.as_string();
    int flag = 1;
    if (name.size() > 1 && name.ends_with(":0")) {
      name.remove_suffix(2);
      flag = 0;
    }
    // Strips a mark that is written again below, so "a:1" does not become "a:1:1". It also runs
    // after ":0" was cut: "a:1:0" ends as "a:0".
    if (name.ends_with(":1")) name.remove_suffix(2);
    out.push_back(lib::format::Sprintf("%s:%d", name, flag));
  }
  return out;
}

}  // namespace ambry
