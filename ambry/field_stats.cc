/*
 * Builds one aggregate statement around a record query, runs it and folds its single row into a
 * result or an error. CollectionFieldStats prepares the record query from filter and owner;
 * buildCollectionFieldStats then writes the select list and, in step with it, a list of targets.
 * executeCollectionFieldStats walks that list to read the columns into it, and
 * buildCollectionFieldStatsResult groups it by field. Target order is the only link between a
 * column and its meaning, so the builder and the reader must change together.
 */
#include "ambry/field_stats.h"

#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_text.h"
#include "ambry/query_options.h"
#include "ambry/record_search.h"
#include "lib/format/format.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;
using lib::format::Sprintf;

// Names the subquery and qualifies the document column outside it. It goes into the SQL unquoted,
// so it must stay a plain lower-case identifier.
constexpr std::string_view kStatsQueryAlias = "filtered_stats_query";
constexpr std::string_view kInvalid = "invalid";

// A pinned call goes to the write pool. Otherwise the configured text is matched anywhere in the
// collection name: "orders" also selects Write for "old_orders_2".
OperationType statsPool(std::string_view collection, bool pinReadToWrite) {
  if (pinReadToWrite) return Write;
  const cfg::ReadAfterWriteConsistencyConfig& raw = cfg::ReadAfterWriteConsistency;
  if (raw.Enabled && collection.find(raw.Collection) != std::string_view::npos) return Write;
  return Read;
}

// Reads the first row: the total, then one column per target that has one.
lib::Error executeCollectionFieldStats(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                                       bool pinReadToWrite, const Statement& statement, int64_t& total,
                                       std::vector<collectionFieldStatsScanTarget>& targets) {
  const TenantDBHandle db = DB(tenant, statsPool(collection, pinReadToWrite));
  return db->QueryCallback(ctx, statement, [&](pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
    // Without GROUP BY the aggregate yields one row even when no record matches, so a missing row
    // normally comes with an error in rows.Err().
    if (!rows.Next()) return {0, rows.Err()};
    if (lib::Error err = sqlx::ScanColumn(rows, 0, total)) return {0, err};
    // Column 0 is the total. Targets without a column must not advance col: for invalid, avg, max
    // the columns read are 1, none, 2.
    int col = 1;
    for (collectionFieldStatsScanTarget& t : targets) {
      if (!t.hasColumn) continue;
      lib::Error err;
      if (t.agg == kInvalid) {
        err = sqlx::ScanColumn(rows, col, t.invalidValueCount);
      } else if (t.agg == "count") {
        err = sqlx::ScanColumn(rows, col, t.intValue);
      } else {
        err = sqlx::ScanColumn(rows, col, t.floatValue);
      }
      if (err) return {0, err};
      ++col;
    }
    // Reads to the end so that rows.Err() below covers the whole result and not just the first
    // row.
    while (rows.Next()) {
    }
    return {1, rows.Err()};
  });
}

}  // namespace

CollectionFieldStatsStatement buildCollectionFieldStats(const Statement& recordStatement,
                                                        const std::vector<std::string>& fields,
                                                        const std::vector<std::string>& aggregations) {
  CollectionFieldStatsStatement out{newStatement(""), {}};
  Statement& s = out.statement;
  s.Cmd = "SELECT COUNT(*)";
  // The record statement's arguments stay in front, so the $ numbers inside its text remain valid
  // and field names take the numbers after them.
  s.Args = recordStatement.Args;
  const std::string doc = Sprintf("%s.%s", kStatsQueryAlias, QuoteIdentifier(kColumnDoc));
  for (const std::string& field : fields) {
    // One parameter per field, reused in each of its columns. Binding the name lets it hold quotes
    // or dots without escaping.
    const int n = s.appendArg(field);
    const std::string jsonValue = Sprintf("%s -> $%d", doc, n);
    const std::string textValue = Sprintf("%s ->> $%d", doc, n);
    // The CASE keeps the cast away from text such as "x", which would fail the whole statement.
    // Other values become NULL, which the aggregates skip.
    const std::string numeric =
        Sprintf("CASE WHEN jsonb_typeof(%s) = 'number' THEN (%s)::numeric END", jsonValue, textValue);
    out.targets.push_back({field, std::string(kInvalid), {}, {}, {}, true});
    // Counts strings, booleans, arrays and objects. A record that lacks the member or holds null
    // there is not counted.
    s.Cmd +=
        Sprintf(", COUNT(*) FILTER (WHERE %s ? $%d AND jsonb_typeof(%s) != 'null' AND jsonb_typeof(%s) != 'number')",
                doc, n, jsonValue, jsonValue);
    for (const std::string& agg : aggregations) {
      collectionFieldStatsScanTarget t{field, agg, {}, {}, {}, true};
      if (agg == "max") {
        s.Cmd += Sprintf(", MAX(%s)", numeric);
      } else if (agg == "min") {
        s.Cmd += Sprintf(", MIN(%s)", numeric);
      } else if (agg == "sum") {
        s.Cmd += Sprintf(", SUM(%s)", numeric);
      } else if (agg == "count") {
        s.Cmd += Sprintf(", COUNT(%s)", numeric);
      } else {
        // The target is still added, so the field gets an entry in the result although nothing is
        // selected for it.
        t.hasColumn = false;
      }
      out.targets.push_back(std::move(t));
    }
  }
  s.Cmd += " FROM (";
  s.Cmd += recordStatement.String();
  s.Cmd += ") AS ";
  s.Cmd += kStatsQueryAlias;
  return out;
}

lib::Result<CollectionFieldStatsResult> buildCollectionFieldStatsResult(
    int64_t total, const std::vector<collectionFieldStatsScanTarget>& targets) {
  CollectionFieldStatsResult result;
  result.Count = total;
  for (const collectionFieldStatsScanTarget& t : targets) {
    if (t.agg == kInvalid) {
      if (t.invalidValueCount && *t.invalidValueCount > 0) {
        return errors::New("InvalidQuery", "Requested aggregation field %q contains %d non-numeric value(s).", t.field,
                           *t.invalidValueCount);
      }
      continue;
    }
    // Creates the entry on first use, even if no value follows; later targets of the same field
    // fill in the same entry.
    CollectionFieldStatsAggregation& entry = result.Aggregations[t.field];
    if (t.agg == "max" && t.floatValue) entry.Max = t.floatValue;
    if (t.agg == "min" && t.floatValue) entry.Min = t.floatValue;
    if (t.agg == "sum" && t.floatValue) entry.Sum = t.floatValue;
    if (t.agg == "count" && t.intValue) entry.Count = t.intValue;
  }
  return result;
}

lib::Result<CollectionFieldStatsResult> CollectionFieldStats(const lib::Context& ctx, std::string_view tenant,
                                                             std::string_view ns, std::string_view collection,
                                                             std::optional<std::string_view> owner,
                                                             lib::json::Value filter,
                                                             const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& aggregations,
                                                             bool pinReadToWrite) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  // No filter matches every record.
  if (filter.is_null()) filter = lib::json::Object{};
  QueryOptions options = apply({Query(std::move(filter), cfg::Feature.UseJsonpathToUnfoldArrays)});
  applyUserFilter(options, owner);
  auto prepared = prepareQueryExecution(ctx, tenant, ns, collection, options);
  if (!prepared) return prepared.error();
  CollectionFieldStatsStatement stats = buildCollectionFieldStats(prepared->statement, fields, aggregations);
  int64_t total = 0;
  // Fills total and the targets in place; the result below is built from both.
  if (lib::Error err = executeCollectionFieldStats(ctx, tenant, collection, pinReadToWrite, stats.statement, total,
                                                   stats.targets)) {
    return err;
  }
  return buildCollectionFieldStatsResult(total, stats.targets);
}

}  // namespace ambry
