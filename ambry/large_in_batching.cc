/*
 * Decides whether a query with a long "$in" list can be read in batches and writes the SQL for it.
 * buildLargeInBatchingQueryIfEligible tests the options, collects candidate fields, lets the index
 * definitions pick one and passes it to buildLargeInBatchingQuery; an empty result sends the
 * caller to the standard path. The statement is written strictly from left to right into s.Cmd:
 * batches, a joined data part, an outer select without duplicates, then sort and limit. The
 * helpers therefore depend on their call order, and some leave a parenthesis open for a later one.
 * ParseLargeBatchOpt separately turns the request option into a batch size within the configured
 * bounds.
 */
#include "ambry/large_in_batching.h"

#include <charconv>
#include <string>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/commands.h"
#include "ambry/query/sql_text.h"
#include "lib/format/format.h"
#include "lib/http/headers.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;

int orDefault(int64_t configured, int def) {
  // The upper test keeps the narrowing cast from changing the value.
  return configured > 0 && configured <= INT32_MAX ? static_cast<int>(configured) : def;
}

// The values of an "$in" of more texts than one batch holds.
const json::Array* largeInArray(const json::Value& value, int batchSize) {
  const json::Value* in = value.Find("$in");
  if (in == nullptr || !in->is_array()) return nullptr;
  const json::Array& values = in->as_array();
  // A list that fits one batch gains nothing: with a batch size of 100, 100 values are left alone
  // and 101 qualify.
  if (values.size() <= static_cast<size_t>(batchSize)) return nullptr;
  for (const json::Value& v : values) {
    // The batches are sent as text[], so a single number or null in the list rules the whole list
    // out.
    if (!v.is_string()) return nullptr;
  }
  // Points into the caller's value; the finders copy the array into the candidate they build.
  return &values;
}

// A plain top-level document member: no path, no operator, no column of its
// own (the batch conditions work on the document's jsonb values only).
bool isBatchableField(std::string_view name) {
  return !name.empty() && name.front() != '$' && name.find('.') == std::string_view::npos && !HasNul(name) &&
         name != kColumnId &&
         name != kColumnUser && name != kColumnKey && name != kColumnDoc && name != kColumnVersion;
}

// The condition of a field without its "$in"; none when nothing is left.
std::optional<json::Value> removeInFromField(const json::Value& condition) {
  // A condition of one member is just the "$in", so nothing is left of it. {"$in":[...],"$ne":"x"}
  // becomes {"$ne":"x"}.
  if (!condition.is_object() || condition.as_object().size() <= 1) return std::nullopt;
  json::Value rest = condition;
  rest.Erase("$in");
  return rest;
}

json::Value removeInFromAndClause(const json::Array& clauses, const largeInField& candidate) {
  json::Array out;
  out.reserve(clauses.size());
  for (size_t i = 0; i < clauses.size(); ++i) {
    const json::Value& element = clauses[i];
    // Only the candidate's own clause changes. Another clause may hold an "$in" on the same field,
    // and that one is still a condition to be met.
    if (i != candidate.andClauseIdx || !element.is_object()) {
      out.push_back(element);
      continue;
    }
    json::Object kept;
    for (const auto& [name, value] : element.as_object()) {
      if (name != candidate.field) {
        kept.emplace_back(name, value);
      } else if (std::optional<json::Value> rest = removeInFromField(value)) {
        kept.emplace_back(name, std::move(*rest));
      }
    }
    // A clause left empty is dropped, which shifts the later ones, so andClauseIdx is valid for
    // the original array only.
    if (!kept.empty()) out.emplace_back(std::move(kept));
  }
  return out;
}

// batchSize must be positive, since with 0 the loop would never advance. 250 values in batches of
// 100 give 100, 100 and 50.
std::vector<json::Array> splitArrayIntoBatches(const json::Array& values, int batchSize) {
  std::vector<json::Array> batches;
  const size_t size = static_cast<size_t>(batchSize);
  for (size_t i = 0; i < values.size(); i += size) {
    batches.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                         values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), i + size)));
  }
  return batches;
}

lib::Result<std::vector<int>> addBatchParams(Statement& s, const std::vector<json::Array>& batches) {
  std::vector<int> params;
  params.reserve(batches.size());
  for (const json::Array& batch : batches) {
    // The returned number is the parameter's place in the statement, written later as $n.
    lib::Result<int> n = s.addArrayParam(batch);
    if (!n) return n.error();
    params.push_back(*n);
  }
  return params;
}

// For parameters 1 and 2 this writes two rows, "SELECT $1::text[] UNION ALL SELECT $2::text[]", so
// each batch is one row of the join. The text ends inside the parenthesis of the second CTE, which
// writeCTEOuterSelect closes.
void writeBatchCTE(Statement& s, const std::vector<int>& params) {
  s.Cmd += lib::format::Sprintf("WITH %s(%s) AS (", kBatchesName, kBatchValuesName);
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) s.Cmd += " UNION ALL ";
    s.Cmd += lib::format::Sprintf("SELECT $%d::text[]", params[i]);
  }
  s.Cmd += lib::format::Sprintf("), %s AS (SELECT ", kBatchDataName);
}

// Built from the position in the sort list, so the column written inside the CTE and the outer
// ORDER BY agree on the name.
std::string sortAlias(size_t i) { return QuoteIdentifier(lib::format::Sprintf("%s%d", kBatchSortPrefix, i)); }

// The outer select sees only what the CTE returns, so sort values must be computed here. Each
// column starts with a comma, which requires a select list already written before it.
void writeCTESortColumns(Statement& s, const std::vector<std::string>& orderby) {
  for (size_t i = 0; i < orderby.size(); ++i) {
    const std::string_view field = ParseFieldParameter(orderby[i], 1).first;
    if (field == kColumnId || field == kColumnKey || field == kColumnUser || field == kColumnVersion) {
      s.Cmd += lib::format::Sprintf(",%s AS %s", field, sortAlias(i));
    } else {
      s.Cmd += ',';
      s.writeJSONPathArrayUnfold(field);
      s.Cmd += lib::format::Sprintf(" AS %s", sortAlias(i));
    }
  }
}

// Deduplication needs owner and key in every row.
void writeCTEIdentityColumns(Statement& s, const std::set<std::string>* projections) {
  // Without a projection the outer select already reads owner and key from the CTE, so they need
  // no adding.
  if (projections == nullptr || projections->empty()) return;
  for (std::string_view column : {kColumnUser, kColumnKey}) {
    // Without these columns two different records with equal projected values would become one
    // under DISTINCT. A column already projected is skipped, because a second one of that name
    // would make the outer reference ambiguous.
    if (projections->count(std::string(column)) == 0) s.Cmd += lib::format::Sprintf(",%s", column);
  }
}

// The field's jsonb expression.
lib::Error writeJsonbField(Statement& s, std::string_view field) { return s.formatField(field); }

lib::Error writeArrayBatchCondition(Statement& s, std::string_view field, std::string_view batch) {
  // The ?| operator also matches the keys of an object, so the type test keeps an object with a
  // key "x" from matching the value "x".
  s.Cmd += "(jsonb_typeof(";
  // On failure the statement is left half written; callers return the error and drop it.
  if (lib::Error err = writeJsonbField(s, field)) return err;
  s.Cmd += ") = 'array' AND ";
  if (lib::Error err = writeJsonbField(s, field)) return err;
  s.Cmd += lib::format::Sprintf(" ?| %s)", batch);
  return {};
}

// The field's text, compared under the statement's case rule (lowered, as
// its batch values are, when the statement ignores case).
lib::Error formatBatchField(Statement& s, std::string_view field) { return s.formatFieldAndType(field, RHSString, false); }

lib::Error writeScalarBatchCondition(Statement& s, std::string_view field, std::string_view batch) {
  // The exact opposite of the array test, so a value is judged by one branch only: arrays by their
  // members, others by their text.
  s.Cmd += "(jsonb_typeof(";
  if (lib::Error err = writeJsonbField(s, field)) return err;
  s.Cmd += ") <> 'array' AND ";
  if (lib::Error err = formatBatchField(s, field)) return err;
  s.Cmd += lib::format::Sprintf(" = ANY(%s))", batch);
  return {};
}

lib::Error writeBatchInCondition(Statement& s, std::string_view field) {
  const std::string batch = lib::format::Sprintf("%s.%s", kBatchAlias, kBatchValuesName);
  // The outer parentheses keep the OR from splitting the conditions that are joined to it with
  // AND.
  s.Cmd += '(';
  if (lib::Error err = writeArrayBatchCondition(s, field, batch)) return err;
  s.Cmd += " OR ";
  if (lib::Error err = writeScalarBatchCondition(s, field, batch)) return err;
  s.Cmd += ')';
  return {};
}

lib::Error writeBatchWhereClause(Statement& s, const largeInField& candidate, const json::Value& query) {
  // The chosen "$in" is taken out first, or the long list would be tested again beside the
  // batches.
  const json::Value rest = candidate.stripInFromQuery(query);
  // Whether conditions were written decides the joining word: a non-empty
  // remainder can still write nothing.
  const size_t mark = s.Cmd.size();
  if (rest.is_object() && !rest.as_object().empty()) {
    if (lib::Error err = s.ParseWhere(rest)) return err;
  }
  s.Cmd += s.Cmd.size() == mark ? " WHERE " : " AND ";
  return writeBatchInCondition(s, candidate.field);
}

// The alias a document column was written under.
std::string columnAlias(const Statement& s, const std::string& column) {
  // The outer select has to use the name the CTE gave the column, which is the short alias if the
  // statement abbreviates identifiers.
  if (const AbbreviatedIdentifiers* abbreviated = s.getAbbreviatedIdentifiers()) {
    for (const auto& [alias, field] : *abbreviated) {
      if (field == column) return QuoteIdentifier(alias);
    }
  }
  return QuoteIdentifier(column);
}

// Columns are named one by one instead of using a star, so that the sort columns and the owner and
// key added for deduplication do not reach the caller.
void writeBatchOuterColumns(Statement& s, const std::set<std::string>* projections) {
  if (projections == nullptr || projections->empty()) {
    s.Cmd += lib::format::Sprintf("%s,%s,%s,%s", kColumnDoc, kColumnUser, kColumnKey, kColumnVersion);
    return;
  }
  std::set<std::string> written;
  bool first = true;
  auto add = [&](const std::string& text) {
    if (!first) s.Cmd += ',';
    first = false;
    s.Cmd += text;
  };
  if (const std::set<std::string>* docColumns = s.docColumns()) {
    for (const std::string& column : *docColumns) {
      add(columnAlias(s, column));
      // Remembered so that the loop below does not list the same column twice.
      written.insert(column);
    }
  }
  for (std::string_view column : {kColumnUser, kColumnKey, kColumnId, kColumnVersion}) {
    const std::string name(column);
    if (projections->count(name) != 0 && written.count(name) == 0) add(name);
  }
}

void writeCTEOuterSelect(Statement& s, const std::set<std::string>* projections) {
  s.Cmd += ") SELECT ";
  writeBatchOuterColumns(s, projections);
  // A record whose array holds "a" from one batch and "b" from another is joined twice and gives
  // two equal rows; DISTINCT makes them one. The sort columns are part of the comparison but are
  // equal for the same record.
  s.Cmd += lib::format::Sprintf(" FROM (SELECT DISTINCT * FROM %s) %s", kBatchDataName, kBatchDedupName);
}

// The order is applied outside, as rows have no dependable order after DISTINCT. The list must not
// be empty, or the text would end after ORDER BY. A descending second field writes the alias for
// position 1 followed by DESC.
lib::Error parseOrderByForLargeInBatching(Statement& s, const std::vector<std::string>& orderby) {
  s.Cmd += " ORDER BY ";
  for (size_t i = 0; i < orderby.size(); ++i) {
    if (i > 0) s.Cmd += ',';
    const int64_t direction = ParseFieldParameter(orderby[i], 1).second;
    s.Cmd += sortAlias(i);
    if (direction == -1) {
      s.Cmd += " DESC";
    } else if (direction == 1) {
      s.Cmd += " ASC";
    } else {
      return errors::New("InvalidSort", "Invalid sort direction: %d", direction);
    }
  }
  return {};
}

bool flagOn(const std::optional<bool>& flag) { return flag.has_value() && *flag; }

}  // namespace

// Touches only the level where the candidate was found: if it came from "$and", a top-level member
// of the same name stays. {"a":{"$in":[...]},"b":1} with candidate a becomes {"b":1}, and a query
// that is not an object gives an empty object.
json::Value largeInField::stripInFromQuery(const json::Value& query) const {
  json::Object out;
  if (!query.is_object()) return out;
  for (const auto& [name, value] : query.as_object()) {
    if (isAndClause && name == "$and" && value.is_array()) {
      json::Value clauses = removeInFromAndClause(value.as_array(), *this);
      // An "$and" with no clause left is omitted, so a query made of this one "$in" strips down to
      // an empty object.
      if (!clauses.as_array().empty()) out.emplace_back(name, std::move(clauses));
    } else if (!isAndClause && name == field) {
      if (std::optional<json::Value> rest = removeInFromField(value)) out.emplace_back(name, std::move(*rest));
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

std::vector<largeInField> collectAndClauseLargeInFields(const json::Value& andValue, int batchSize) {
  std::vector<largeInField> out;
  if (!andValue.is_array()) return out;
  const json::Array& clauses = andValue.as_array();
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (!clauses[i].is_object()) continue;
    // A nested "$and" is not followed, since names starting with "$" are not batchable. This keeps
    // one index enough to find the clause again.
    for (const auto& [name, value] : clauses[i].as_object()) {
      if (!isBatchableField(name)) continue;
      if (const json::Array* values = largeInArray(value, batchSize)) out.push_back({name, *values, true, i});
    }
  }
  return out;
}

std::vector<largeInField> findLargeInFields(const json::Value& query, int batchSize) {
  std::vector<largeInField> out;
  if (!query.is_object()) return out;
  for (const auto& [name, value] : query.as_object()) {
    // Other operators such as "$or" are passed over. Their lists cannot be pulled out, because the
    // batch condition is joined with AND and would then restrict the other branches too.
    if (name == "$and") {
      std::vector<largeInField> inner = collectAndClauseLargeInFields(value, batchSize);
      out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    } else if (isBatchableField(name)) {
      if (const json::Array* values = largeInArray(value, batchSize)) out.push_back({name, *values, false, 0});
    }
  }
  return out;
}

lib::Result<std::set<std::string>> fieldsWithGINIndex(const lib::Context& ctx, std::string_view tenant,
                                                      std::string_view collection) {
  std::set<std::string> fields;
  lib::Result<std::vector<IndexDefinition>> defs = ListIndexesWithOpType(ctx, tenant, collection, Read);
  if (!defs) {
    // A collection that does not exist has no indexed field, which leads to the standard path and
    // not to an error.
    if (defs.error().Is(errors::ErrNoSuchCollection)) return fields;
    return defs.error();
  }
  for (const IndexDefinition& def : *defs) {
    bool gin = false;
    for (const std::string& physical : def.PhysicalIndexes) {
      // The length test comes first because size() - 4 would wrap around for a shorter name. One
      // physical index ending in ":gin" is enough for all fields of the definition to count.
      gin = gin || (physical.size() >= 4 && physical.compare(physical.size() - 4, 4, ":gin") == 0);
    }
    if (!gin) continue;
    for (const IndexFieldDefinition& f : def.Fields) fields.insert(f.Field);
  }
  return fields;
}

lib::Result<std::optional<largeInField>> pickLargeInFieldForGinBatching(const lib::Context& ctx,
                                                                        std::string_view tenant,
                                                                        std::string_view collection,
                                                                        const std::vector<largeInField>& candidates) {
  lib::Result<std::set<std::string>> gin = fieldsWithGINIndex(ctx, tenant, collection);
  if (!gin) return gin.error();
  const largeInField* chosen = nullptr;
  for (const largeInField& c : candidates) {
    if (gin->count(c.field) == 0) continue;
    // The strict comparison lets the earlier of two equally long lists win, so the choice does not
    // change between runs.
    if (chosen == nullptr || c.values.size() > chosen->values.size()) chosen = &c;
  }
  if (chosen == nullptr) return std::optional<largeInField>();
  return std::optional<largeInField>(*chosen);
}

lib::Result<Statement> buildLargeInBatchingQuery(std::string_view ns, std::string_view table,
                                                 const std::set<std::string>* projections,
                                                 bool firstLevelOptimization, int batchSize,
                                                 const largeInField& candidate, const QueryOptions& options) {
  Statement s = newStatement("select");
  // Has to come before the batches are added, because their values follow the statement's case
  // rule.
  if (options.caseSensitive && !*options.caseSensitive) s.CaseInsensitive();
  lib::Result<std::vector<int>> params = addBatchParams(s, splitArrayIntoBatches(candidate.values, batchSize));
  if (!params) return params.error();
  // The CTE text needs the parameter numbers, so the batches are registered before any SQL is
  // written.
  writeBatchCTE(s, *params);
  if (lib::Error err = fillProjectionsWithDataInDocs(s, projections, firstLevelOptimization)) return err;
  // Static, so that the reference below stays valid when no sort is given.
  static const std::vector<std::string> kNoSort;
  const std::vector<std::string>& orderby = options.orderby ? *options.orderby : kNoSort;
  writeCTESortColumns(s, orderby);
  writeCTEIdentityColumns(s, projections);
  // The join itself has no condition; the batch test in the WHERE clause ties a row to its batch.
  s.Cmd += lib::format::Sprintf(" FROM %s.%s CROSS JOIN %s %s", QuoteIdentifier(ns), QuoteIdentifier(table),
                                kBatchesName, kBatchAlias);
  // These settings belong to the statement and are made before its conditions are written.
  s.setJsonContainmentOp();
  s.EnableArrayPathFiltering(ns, table, true);
  static const json::Value kNoQuery = json::Object{};
  if (lib::Error err = writeBatchWhereClause(s, candidate, options.query ? *options.query : kNoQuery)) return err;
  writeCTEOuterSelect(s, projections);
  if (!orderby.empty()) {
    if (lib::Error err = parseOrderByForLargeInBatching(s, orderby)) return err;
  }
  // Written last so that count and offset apply to rows without duplicates. Inside the CTE, a
  // record found by two batches would count twice.
  if (lib::Error err = applyCountAndOffset(s, options.count, options.offset)) return err;
  return s;
}

lib::Result<std::optional<Statement>> buildLargeInBatchingQueryIfEligible(
    const lib::Context& ctx, std::string_view tenant, std::string_view ns, std::string_view table,
    const std::set<std::string>* projections, std::string_view collection, bool firstLevelOptimization,
    const QueryOptions& options) {
  const std::optional<Statement> standard;
  if (!flagOn(options.largeInBatchEnabled) || !flagOn(options.useJsonContainmentOp) ||
      !options.useJsonpathToUnfoldArrays) {
    return standard;
  }
  if (projections != nullptr) {
    for (const std::string& field : *projections) {
      // Such a field could collide with the generated sort aliases inside the CTE.
      if (field.starts_with(kBatchSortPrefix)) {
        logging::From(ctx).Warn(
            "large $in batching skipped: projection field uses reserved prefix, falling back to standard path",
            "field", field, "prefix", kBatchSortPrefix);
        return standard;
      }
    }
  }
  const bool sorted = options.orderby && !options.orderby->empty();
  // A count is batched only together with a sort; an offset alone does not prevent batching.
  if (options.count && !sorted) return standard;
  // The batched statement has no keyset condition: resuming keeps the
  // standard path rather than starting again from the first record.
  if (options.resumeAfterUser && options.resumeAfterKey) return standard;
  // Array members cannot be lowered for ?|: ignoring case is only exact for
  // data stored in lower case.
  if (options.caseSensitive && !*options.caseSensitive &&
      !TranslationSwitchesFromFeature().AssumeLowerCaseForCaseInsensitive) {
    return standard;
  }
  const int batchSize =
      options.largeInBatchSize && *options.largeInBatchSize > 0 ? *options.largeInBatchSize : DefaultLargeInBatchSize();
  if (!options.query) return standard;
  const std::vector<largeInField> candidates = findLargeInFields(*options.query, batchSize);
  // Tested before the index lookup, so a query with no long list does not cause one.
  if (candidates.empty()) return standard;
  lib::Result<std::optional<largeInField>> chosen =
      pickLargeInFieldForGinBatching(ctx, tenant, collection, candidates);
  // The standard path can still answer the query, so a failed index lookup is logged and not
  // returned.
  if (!chosen) {
    logging::From(ctx).Warn(
        "large $in batching skipped: failed to list indexes for GIN check, falling back to standard path", "error",
        chosen.error());
    return standard;
  }
  if (!*chosen) return standard;
  lib::Result<Statement> s =
      buildLargeInBatchingQuery(ns, table, projections, firstLevelOptimization, batchSize, **chosen, options);
  if (!s) return s.error();
  return std::optional<Statement>(std::move(*s));
}

// Each setting falls back on its own, and the configuration is read at each call.
LargeBatchOptBounds largeBatchOptBounds() {
  return LargeBatchOptBounds{
      .defaultSize = orDefault(cfg::Feature.LargeBatchOptDefaultSize, DefaultLargeBatchOptSize),
      .minSize = orDefault(cfg::Feature.LargeBatchOptMinSize, DefaultLargeBatchOptMinSize),
      .maxSize = orDefault(cfg::Feature.LargeBatchOptMaxSize, DefaultLargeBatchOptSize),
  };
}

int DefaultLargeInBatchSize() { return largeBatchOptBounds().defaultSize; }

lib::Error invalidLargeBatchOptError() {
  // The message shows the bounds in force now, not the built-in ones.
  const LargeBatchOptBounds b = largeBatchOptBounds();
  return errors::New("InvalidQuery", "large_batch_opt must be auto, true, yes, or an integer between %d and %d",
                     b.minSize, b.maxSize);
}

lib::Result<LargeBatchOpt> ParseLargeBatchOpt(std::optional<std::string_view> text) {
  if (!text) return LargeBatchOpt{};
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::string_view t = *text;
  const size_t first = t.find_first_not_of(kBlank);
  // For " 50 " the first and last kept positions are 1 and 2, giving a length of 2.
  if (first != std::string_view::npos) t = t.substr(first, t.find_last_not_of(kBlank) - first + 1);
  // Text of blanks only becomes empty here and so counts as off.
  const std::string lower = lib::http::LowerAscii(first == std::string_view::npos ? std::string_view() : t);
  if (lower.empty() || lower == "no" || lower == "off" || lower == "false") return LargeBatchOpt{};
  if (lower == "yes" || lower == "auto" || lower == "true") return LargeBatchOpt{DefaultLargeInBatchSize(), true};
  const LargeBatchOptBounds b = largeBatchOptBounds();
  int n = 0;
  const char* end = lower.data() + lower.size();
  // from_chars does not accept a leading plus, so "+50" is read from its second character. lower
  // is not empty at this point, which makes lower[0] valid.
  auto [ptr, ec] = std::from_chars(lower.data() + (lower[0] == '+' ? 1 : 0), end, n);
  // The end test rejects "50x", and a number too large for int sets ec. With bounds 10 and 100,
  // "9" and "101" are refused.
  if (ec == std::errc() && ptr == end && n >= b.minSize && n <= b.maxSize) return LargeBatchOpt{n, true};
  return invalidLargeBatchOptError();
}

}  // namespace ambry
