#include "ambry/row_materialisation.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "ambry/catalog/limiter.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/projection_filter.h"
#include "ambry/span_guard.h"
#include "lib/json/raw_json.h"
#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/tracing/tracer.h"

namespace ambry {
namespace {

namespace json = lib::json;
namespace pg = lib::sql::pg;
namespace logging = lib::observability::logging;
namespace tracing = lib::observability::tracing;

// PostgreSQL type OIDs of the columns a record read can return.
enum : uint32_t {
  kOidBool = 16,
  kOidChar = 18,
  kOidName = 19,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidText = 25,
  kOidOid = 26,
  kOidJson = 114,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  kOidBpchar = 1042,
  kOidVarchar = 1043,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
  kOidNumeric = 1700,
  kOidJsonb = 3802,
};

enum class ColumnRole { kId, kDoc, kUser, kKey, kVersion, kMember };
enum class ValueKind { kRaw, kText, kTimestamp, kNumber, kBool };

struct Column {
  int index = 0;
  ColumnRole role = ColumnRole::kMember;
  ValueKind kind = ValueKind::kText;
  std::string name;
  bool addAsMember = false;                  // _user, _key: carried by the record
  const FilterFieldsTree* branch = nullptr;  // nested projection of a member column
};

ValueKind kindOf(uint32_t oid) {
  switch (oid) {
    case kOidJson:
    case kOidJsonb:
      return ValueKind::kRaw;
    case kOidTimestamp:
    case kOidTimestamptz:
      return ValueKind::kTimestamp;
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
    case kOidOid:
    case kOidFloat4:
    case kOidFloat8:
    case kOidNumeric:
      return ValueKind::kNumber;
    case kOidBool:
      return ValueKind::kBool;
    case kOidChar:
    case kOidName:
    case kOidText:
    case kOidBpchar:
    case kOidVarchar:
    default:
      // Other kinds (arrays, intervals, ...) have no JSON form of their own:
      // their text form as a string.
      return ValueKind::kText;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// PostgreSQL's text form of a timestamp, "YYYY-MM-DD HH:MM:SS[.f...][zone]",
// as "YYYY-MM-DD HH:MM:SS.ffffff" without zone. Other forms (infinity,
// years BC) are kept as they are.
std::string timestampText(std::string_view t) {
  constexpr size_t kSeconds = 19;  // "YYYY-MM-DD HH:MM:SS"
  if (t.size() < kSeconds || t[4] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::string(t);
  std::string out(t.substr(0, kSeconds));
  out += '.';
  size_t i = kSeconds;
  size_t digits = 0;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && isDigit(t[i]); ++i) {
      if (digits < 6) out += t[i];
      ++digits;
    }
  }
  for (; digits < 6; ++digits) out += '0';
  // Only a zone may follow.
  if (i < t.size() && t[i] != '+' && t[i] != '-') return std::string(t);
  return out;
}

bool isJSONNumber(std::string_view t) {
  // PostgreSQL's numbers are JSON numbers except NaN and the infinities.
  return !t.empty() && (isDigit(t.front()) || (t.front() == '-' && t.size() > 1 && isDigit(t[1])));
}

// The JSON text of a column value by its kind.
std::string valueJSON(ValueKind kind, std::string_view text) {
  std::string out;
  switch (kind) {
    case ValueKind::kRaw:
      return std::string(text);
    case ValueKind::kNumber:
      if (isJSONNumber(text)) return std::string(text);
      break;
    case ValueKind::kBool:
      return text == "t" ? "true" : "false";
    case ValueKind::kTimestamp:
      json::AppendQuoted(out, timestampText(text), json::Escape::kRecord);
      return out;
    case ValueKind::kText:
      break;
  }
  json::AppendQuoted(out, text, json::Escape::kRecord);
  return out;
}

lib::Result<int64_t> int64Column(const Column& c, std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return lib::errors::Errorf("sql: Scan error on column %q: converting %q to int64", c.name, text);
  }
  return v;
}

// The document without the excluded top-level members, members in their
// stored order. It stays one raw document: carried member names are read as
// dotted paths, which a stored member such as "a.b" is not.
lib::Result<std::string> excludeMembers(std::string_view doc, const std::set<std::string>& excluded,
                                        std::vector<json::RawMember>& members) {
  if (lib::Error err = json::SplitObject(doc, members)) return err;
  std::string out;
  out.reserve(doc.size());
  out += '{';
  for (const json::RawMember& m : members) {
    if (excluded.count(m.name) != 0) continue;
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, m.name, json::Escape::kApi);
    out += ':';
    out += m.value;
  }
  out += '}';
  return out;
}

}  // namespace

bool ParseRowsParameters::markLimitReached() {
  if (resultMetadata == nullptr) return false;
  resultMetadata->LimitReached = true;
  ++resultMetadata->RecordsTruncated;
  return true;
}

lib::Result<std::vector<Record>> parseRows(ParseRowsParameters& p) {
  auto [span, ctx] = tracing::StartSpanFromContext(p.ctx, "ParseRowsExec");
  SpanGuard guard(span);
  if (p.resultMetadata != nullptr) *p.resultMetadata = QueryResultMetadata{};
  p.restUncounted = false;
  pg::Rows& rows = *p.rows;
  // A failure ends the read: what the statement still sends is not wanted.
  auto fail = [&](lib::Error err) -> lib::Result<std::vector<Record>> {
    if (p.cancelUnreadRows) (void)rows.Cancel();
    return err;
  };

  const projectionsParameters& proj = p.projections;
  std::optional<FilterFieldsTree> tree;
  if (proj.processNested && !proj.fields.empty()) {
    const std::vector<std::string> paths(proj.fields.begin(), proj.fields.end());
    tree = buildFilterFieldsTree(paths);
  }
  const bool versionIsMember = p.docColumns.count(std::string(kColumnVersion)) != 0;

  std::vector<Column> columns;
  const int n = rows.ColumnCount();
  columns.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Column c;
    c.index = i;
    c.name = std::string(rows.ColumnName(i));
    if (auto alias = p.abbreviatedIdentifiers.find(c.name); alias != p.abbreviatedIdentifiers.end()) {
      c.name = alias->second;
    }
    c.kind = kindOf(rows.ColumnType(i));
    if (c.name == kColumnId) {
      c.role = ColumnRole::kId;
    } else if (c.name == kColumnDoc) {
      c.role = ColumnRole::kDoc;
    } else if (c.name == kColumnUser || c.name == kColumnKey) {
      c.role = c.name == kColumnUser ? ColumnRole::kUser : ColumnRole::kKey;
      c.addAsMember = proj.include == (proj.fields.count(c.name) != 0);
    } else if (c.name == kColumnVersion && !versionIsMember) {
      c.role = ColumnRole::kVersion;
    } else if (tree && !p.isStructuredData) {
      if (auto b = tree->subfields.find(c.name); b != tree->subfields.end()) c.branch = &b->second;
    }
    columns.push_back(std::move(c));
  }

  const std::shared_ptr<limiterStrategy>& limiter = tenantLimiterStrategy();
  std::vector<json::RawMember> members;  // reused by every excluding row
  std::vector<Record> records;
  int64_t accepted = 0;  // records accepted, into records or the sink
  int64_t total = 0;
  bool stopped = false;  // reading ended before the rows did
  while (rows.Next()) {
    if (p.resultMetadata != nullptr && p.resultMetadata->LimitReached) {
      ++p.resultMetadata->RecordsTruncated;
      continue;
    }
    Record rec = newRecord(columns.size());
    for (const Column& c : columns) {
      if (rows.IsNull(c.index)) continue;
      const std::string_view text = rows.Text(c.index);
      switch (c.role) {
        case ColumnRole::kId:
        case ColumnRole::kVersion: {
          lib::Result<int64_t> v = int64Column(c, text);
          if (!v) return fail(v.error());
          rec.Version = *v;
          break;
        }
        case ColumnRole::kDoc:
          if (proj.fields.empty() || (!proj.processNested && proj.include)) {
            rec.SetRawDoc(std::string(text));
          } else if (proj.processNested) {
            lib::Result<std::optional<std::string>> filtered = filterFieldsInRawJson(text, *tree, proj.include);
            if (!filtered) return fail(filtered.error());
            if (*filtered) rec.SetRawDoc(std::move(**filtered));
          } else {
            lib::Result<std::string> kept = excludeMembers(text, proj.fields, members);
            if (!kept) return fail(kept.error());
            rec.SetRawDoc(std::move(*kept));
          }
          break;
        case ColumnRole::kUser:
        case ColumnRole::kKey:
          if (c.addAsMember) rec.Add(c.name, valueJSON(c.kind, text));
          break;
        case ColumnRole::kMember:
          if (c.branch != nullptr) {
            lib::Result<std::optional<std::string>> filtered = filterFieldsInRawJson(text, *c.branch, proj.include);
            if (!filtered) return fail(filtered.error());
            if (*filtered) rec.Add(c.name, std::move(**filtered));
          } else {
            rec.Add(c.name, valueJSON(c.kind, text));
          }
          break;
      }
    }

    const auto size = static_cast<int64_t>(rec.Size());
    if (size > 0 && limiter != nullptr) {
      if (lib::Error err = limiter->CheckIfReadLimiterAllows(p.tenant, ctx, size)) return fail(err);
    }
    total += size;
    // A first row larger than the budget is returned alone: dropping it
    // would answer an empty result that looks like the end of the data.
    bool last = false;
    if (p.batchSizeBytes != 0 && total > p.batchSizeBytes) {
      if (accepted != 0) {
        stopped = true;
        break;
      }
      last = true;
    }
    const ConfigLimiter limits = NewConfigLimiter(ctx, accepted, total,
                                                  p.maxRowsPerQuery, p.maxSizePerResultMb);
    const bool passed = limits.CheckConfigLimits();
    // The row check cannot refuse a first row, so the size check did: like
    // a first row over the byte budget it is returned alone, and the rest
    // is cut.
    if (passed || accepted == 0) {
      if (p.batchConfigLimiter) {
        p.batchConfigLimiter->addSizeToTotalBatchSize(size);
        if (!p.batchConfigLimiter->CheckConfigLimits()) return fail(errors::ErrExceededMaxBatchSizeLimit);
      }
      ++accepted;
      if (p.sink) {
        if (lib::Error err = p.sink(rec)) return fail(err);
      } else {
        records.push_back(std::move(rec));
      }
      if (!passed) {
        if (p.resultMetadata != nullptr) p.resultMetadata->LimitReached = true;
        if (p.resultMetadata == nullptr || p.cancelUnreadRows) {
          p.restUncounted = p.resultMetadata != nullptr;
          stopped = true;
          break;
        }
      }
    } else if (!p.markLimitReached() || p.cancelUnreadRows) {
      p.restUncounted = p.resultMetadata != nullptr;
      stopped = true;
      break;
    }
    if (last) {
      stopped = true;
      break;
    }
  }
  if (stopped) {
    if (p.cancelUnreadRows) {
      // The records read are the answer; a connection that could not be
      // brought back is dropped by its pool.
      if (lib::Error err = rows.Cancel()) logging::From(ctx).Warn("Error cancelling unread rows", "error", err);
    }
    return records;
  }
  if (lib::Error err = rows.Err()) return fail(err);
  return records;
}

lib::Error getKeysImproved(pg::Rows& rows, std::vector<std::string>& owners, std::vector<std::string>& keys) {
  auto fail = [&](lib::Error err) {
    owners.clear();
    keys.clear();
    return err;
  };
  if (rows.ColumnCount() != 2) {
    return fail(lib::errors::Errorf("sql: expected 2 destination arguments in Scan, not %d", rows.ColumnCount()));
  }
  const size_t before = owners.size();
  while (rows.Next()) {
    if (rows.IsNull(0) || rows.IsNull(1)) {
      return fail(lib::errors::New("sql: Scan error: converting NULL to string is unsupported"));
    }
    owners.emplace_back(rows.Text(0));
    keys.emplace_back(rows.Text(1));
  }
  if (lib::Error err = rows.Err()) return fail(err);
  if (owners.size() == before) return fail(errors::ErrNoKeys);
  std::reverse(owners.begin(), owners.end());
  std::reverse(keys.begin(), keys.end());
  return {};
}

}  // namespace ambry
