/*
 * Builds a statement as SQL text in Cmd plus bound values in Args, joined by numbered
 * placeholders: a value is appended first and the number that returns is written as $n. Field
 * names, LIMIT and OFFSET go into the text itself, so names are quoted or escaped on the way.
 * Clauses land in Cmd in the order the methods are called, and String() puts any common table
 * expressions in front. An error can leave Cmd and Args half written, so a statement that returned
 * one must not be sent.
 */
#include "ambry/query/statement.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "ambry/cfg/config.h"
#include "ambry/query/document.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_text.h"

namespace ambry {

namespace json = lib::json;
using ambry::errors::New;

namespace {

// Process-wide and read each time a JSON parameter is made, so a change affects later parameters
// only. Relaxed order is enough because no other data is published through it.
std::atomic<bool> json_params_as_text{true};

void appendDecimal(std::string& out, int64_t v) {
  // The longest int64_t, the minimum with its sign, takes 20 characters, so the conversion cannot
  // run out of room and ec is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Recurses through arrays and objects and checks member names too, since a NUL in a name ends up
// in the same JSON text.
bool containsNul(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kString:
      return HasNul(v.as_string());
    case json::Type::kArray:
      return std::any_of(v.as_array().begin(), v.as_array().end(), containsNul);
    case json::Type::kObject:
      return std::any_of(v.as_object().begin(), v.as_object().end(),
                         [](const json::Member& m) { return HasNul(m.first) || containsNul(m.second); });
    default:
      return false;
  }
}

}  // namespace

// A boolean has no kind of its own and falls to RHSNone.
RHSKind rhsKind(const json::Value& value) {
  switch (value.type()) {
    case json::Type::kNull:
      return RHSNull;
    case json::Type::kObject:
      return RHSJsonObject;
    case json::Type::kArray:
      return RHSArray;
    case json::Type::kNumber:
      return RHSNumber;
    case json::Type::kString:
      return RHSString;
    default:
      return RHSNone;
  }
}

// Writes a PostgreSQL array literal. Each element is quoted, so commas, braces, empty strings and
// the word NULL stay plain data: the values a"b and c give {"a\"b","c"}, and no values give {}.
lib::Result<std::string> ArrayParam::Value() const {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    if (HasNul(v)) return New("InvalidQuery", "Expected string value in array: %q", v);
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : v) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

std::string ArrayParam::MarshalJSON() const {
  std::string out = "{\"len\":";
  appendDecimal(out, static_cast<int64_t>(values.size()));
  out.push_back('}');
  return out;
}

// SQL null comes back as an empty optional, which keeps it apart from an empty string. Only the
// last branch, which calls Value(), can fail.
lib::Result<std::optional<std::string>> ArgText(const Arg& arg) {
  using R = lib::Result<std::optional<std::string>>;
  return std::visit(
      [](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::optional<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::optional<std::string>(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::optional<std::string>(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return std::optional<std::string>(json::Serialize(json::Value(v)));
        } else if constexpr (std::is_same_v<T, json::Number>) {
          return std::optional<std::string>(v.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return std::optional<std::string>(v);
        } else if constexpr (std::is_same_v<T, JsonParam>) {
          return std::optional<std::string>(v.json);
        } else {
          auto text = v.Value();
          if (!text) return text.error();
          return std::optional<std::string>(std::move(*text));
        }
      },
      arg);
}

Arg jsonParam(std::string json) {
  return JsonParam{std::move(json), !json_params_as_text.load(std::memory_order_relaxed)};
}

void SetJsonParamsAsText(bool as_text) { json_params_as_text.store(as_text, std::memory_order_relaxed); }

TranslationSwitches TranslationSwitchesFromFeature() {
  const cfg::FeatureConfig& f = cfg::Feature;
  return TranslationSwitches{
      .UseJsonpathToUnfoldArrays = f.UseJsonpathToUnfoldArrays,
      .UseKnownScalarFieldOptimization = f.UseKnownScalarFieldOptimization,
      .AssumeLowerCaseForCaseInsensitive = f.AssumeLowerCaseForCaseInsensitive,
      .KeepUserFieldFromDocument = f.KeepUserFieldFromDocument,
  };
}

// The feature switches are read once here, so a later configuration change does not alter a
// statement that is half built.
Statement::Statement(std::string operation, std::string index)
    : Operation(std::move(operation)), Index(std::move(index)), switches_(TranslationSwitchesFromFeature()) {}

Statement newStatement(std::string operation) { return Statement(std::move(operation)); }

Statement newStatementWithIndex(std::string operation, std::string index) {
  return Statement(std::move(operation), std::move(index));
}

void Statement::writePlaceholder(int n) {
  Cmd.push_back('$');
  appendDecimal(Cmd, n);
}

// Checks run before anything is appended, so on error neither Cmd nor Args has changed. lower
// affects strings only.
lib::Error Statement::writeValueArg(const json::Value& value, bool lower) {
  int n = 0;
  switch (value.type()) {
    case json::Type::kString:
      if (HasNul(value.as_string())) return New("InvalidQuery", "Query values cannot contain a null character");
      n = appendArg(lower ? ToLowerText(value.as_string()) : value.as_string());
      break;
    case json::Type::kNumber:
      // Binds the number by its text rather than through a double, which would round large
      // integers.
      n = appendArg(json::Number{value.number_text()});
      break;
    case json::Type::kBool:
      n = appendArg(value.as_bool());
      break;
    case json::Type::kNull:
      n = appendArg(nullptr);
      break;
    case json::Type::kArray:
    case json::Type::kObject: {
      if (containsNul(value)) return New("InvalidQuery", "Query values cannot contain a null character");
      auto doc = marshalDocument(value);
      if (!doc) return doc.error();
      n = appendArg(jsonParam(std::move(*doc)));
      break;
    }
  }
  writePlaceholder(n);
  return {};
}

lib::Error CheckRecordID(std::string_view owner, std::string_view key) {
  if (HasNul(owner)) return New("InvalidUser", "'%s' cannot contain a null character", kColumnUser);
  if (HasNul(key)) return New("InvalidKey", "'%s' cannot contain a null character", kColumnKey);
  return {};
}

// Both parts are checked before the first write, so a refused key leaves the statement as it was.
lib::Error Statement::WhereKey(std::string_view owner, std::string_view key) {
  if (lib::Error err = CheckRecordID(owner, key)) return err;
  Cmd += " WHERE ";
  Cmd += kColumnUser;
  Cmd += '=';
  writePlaceholder(appendArg(std::string(owner)));
  Cmd += " AND ";
  Cmd += kColumnKey;
  Cmd += '=';
  writePlaceholder(appendArg(std::string(key)));
  return {};
}

lib::Result<size_t> Statement::Values(std::string_view defaultOwner, std::span<json::Value> documents) {
  return writeValues(defaultOwner, documents, false);
}

lib::Result<size_t> Statement::ValuesSortedByUserKey(std::string_view defaultOwner, std::span<json::Value> documents) {
  return writeValues(defaultOwner, documents, true);
}

// Walks the documents from last to first and keeps the first row seen for each owner and key, so
// the latest duplicate wins: k1, k2, k1 writes the third document, then the second. Returns the
// summed size of owner, key and document text over the rows written.
lib::Result<size_t> Statement::writeValues(std::string_view defaultOwner, std::span<json::Value> documents,
                                           bool sorted) {
  Cmd += " VALUES ";
  const size_t n = Args.size();
  size_t bytes = 0;
  std::unordered_map<std::string, std::unordered_set<std::string>> written;
  bool first = true;
  for (auto it = documents.rbegin(); it != documents.rend(); ++it) {
    // Runs before the duplicate check because that needs the owner and key; an invalid document
    // therefore fails the call even if a later one would replace it.
    auto id = normalizeDocument(defaultOwner, *it, true, false, switches_.KeepUserFieldFromDocument);
    if (!id) return id.error();
    if (!written[id->owner].insert(id->key).second) continue;
    auto doc = marshalDocument(*it);
    if (!doc) return doc.error();
    if (!first) Cmd += ',';
    first = false;
    // Sizes must be taken before the moves below empty these strings.
    bytes += id->owner.size() + id->key.size() + doc->size();
    Cmd += '(';
    writePlaceholder(appendArg(std::move(id->owner)));
    Cmd += ',';
    writePlaceholder(appendArg(std::move(id->key)));
    Cmd += ',';
    writePlaceholder(appendArg(jsonParam(std::move(*doc))));
    Cmd += ')';
  }
  // Only the arguments are reordered; the text stays valid because each row has the same three
  // placeholders. With keys b and a, $2 and $5 swap their values while ($1,$2,$3),($4,$5,$6) is
  // unchanged. Arguments before n belong to earlier clauses and stay put.
  if (sorted) {
    struct Row {
      Arg owner, key, doc;
    };
    std::vector<Row> rows;
    rows.reserve((Args.size() - n) / 3);
    for (size_t i = n; i + 2 < Args.size(); i += 3) {
      rows.push_back(Row{std::move(Args[i]), std::move(Args[i + 1]), std::move(Args[i + 2])});
    }
    // Owner and key pairs are unique by now, so there are no ties whose order the unstable sort
    // could change.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const auto& ao = std::get<std::string>(a.owner);
      const auto& bo = std::get<std::string>(b.owner);
      if (ao != bo) return ao < bo;
      return std::get<std::string>(a.key) < std::get<std::string>(b.key);
    });
    size_t i = n;
    for (auto& r : rows) {
      Args[i++] = std::move(r.owner);
      Args[i++] = std::move(r.key);
      Args[i++] = std::move(r.doc);
    }
  }
  return bytes;
}

void Statement::Limit(int64_t count) {
  Cmd += " LIMIT ";
  appendDecimal(Cmd, count);
}

void Statement::Offset(int64_t count) {
  Cmd += " OFFSET ";
  appendDecimal(Cmd, count);
}

void Statement::ReturnKey() {
  Cmd += " RETURNING ";
  Cmd += kColumnUser;
  Cmd += ", ";
  Cmd += kColumnKey;
}

// Without unfold this only prepares an expression with no clauses, which String() ignores until
// one is added.
void Statement::EnableArrayPathFiltering(std::string_view ns, std::string_view table, bool unfold) {
  if (unfold) {
    useJsonpathToUnfoldArrays_ = true;
  } else {
    cte_ = commonTableExpression{{}, QuoteIdentifier(ns), QuoteIdentifier(table)};
  }
}

// A spec without a direction sorts ascending; "age:-1" sorts descending, and any number other than
// 1 or -1 is an error.
lib::Error Statement::ParseOrderBy(std::span<const std::string> sorts) {
  Cmd += " ORDER BY ";
  bool first = true;
  for (const std::string& spec : sorts) {
    auto [field, direction] = ParseFieldParameter(spec, 1);
    if (!first) Cmd += ',';
    first = false;
    if (!switches_.UseJsonpathToUnfoldArrays) {
      if (auto err = formatField(field)) return err;
    } else if (field == kColumnId || field == kColumnKey || field == kColumnUser) {
      Cmd += field;
    } else {
      writeJSONPathArrayUnfold(field);
    }
    if (direction == -1) {
      Cmd += " DESC";
    } else if (direction == 1) {
      Cmd += " ASC";
    } else {
      return New("InvalidSort", "Invalid sort direction: %d", direction);
    }
  }
  return {};
}

bool Statement::isFieldCaseSensitive(std::string_view field) const {
  return caseSensitive_ || isKeyColumn(field);
}

// Chooses the form by how the field is compared. A string comparison takes the value as text (->>
// or #>>), while other kinds and type checks keep it as JSON (-> or #>). For a case-insensitive
// string on "a.b" the document column is followed by #>>'{"a","b"}' and wrapped in LOWER().
lib::Error Statement::formatFieldAndType(std::string_view field, RHSKind kind, bool typeCheck) {
  if (HasNul(field)) return New("InvalidQuery", "Invalid field identifier: %q", field);
  if (isStructuredData_) {
    AppendQuotedIdentifier(Cmd, field);
    return {};
  }
  if (field == kColumnId || field == kColumnUser || field == kColumnKey) {
    Cmd += field;
    return {};
  }
  if (field.empty() || field.front() == '$') return New("InvalidQuery", "Invalid field identifier: %s", field);
  const bool text = kind == RHSString && !typeCheck;
  // Matches the lower-casing of the compared value; skipped when stored text is assumed to be
  // lower case already.
  const bool lower =
      !switches_.AssumeLowerCaseForCaseInsensitive && kind == RHSString && !caseSensitive_ && !typeCheck;
  if (lower) Cmd += "LOWER(";
  Cmd += kColumnDoc;
  if (field.find('.') == std::string_view::npos) {
    Cmd += text ? "->>'" : "->'";
    AppendSingleQuotesDoubled(Cmd, field);
    Cmd += '\'';
  } else {
    Cmd += text ? "#>>'{" : "#>'{";
    size_t start = 0;
    while (true) {
      size_t dot = field.find('.', start);
      std::string_view part =
          field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // After the first dot start is at least 1, so this holds for each part but the first, even
      // when the first is empty.
      if (start > 0) Cmd += ',';
      Cmd += '"';
      // Two layers of quoting meet here: backslash and double quote are escaped for the array
      // element, the single quote is doubled for the SQL literal around it.
      for (char c : part) {
        if (c == '\'') {
          Cmd += "''";
        } else if (c == '\\') {
          Cmd += "\\\\";
        } else if (c == '"') {
          Cmd += "\\\"";
        } else {
          Cmd += c;
        }
      }
      Cmd += '"';
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    Cmd += "}'";
  }
  if (lower) Cmd += ')';
  return {};
}

// "a.b" gives $."a"."b"[*]. In JSONPath's default lax mode [*] also accepts a non-array and yields
// it as one item.
std::string jsonpathArrayUnfoldPath(std::string_view path) {
  std::string out = "$.";
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    json::AppendQuoted(out, part, json::Escape::kRecord);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  out += "[*]";
  return out;
}

// The path is bound as an argument and cast, so the field name never becomes part of the SQL text.
void Statement::writeJSONPathArrayUnfold(std::string_view field) {
  Cmd += "jsonb_path_query_array(";
  Cmd += kColumnDoc;
  Cmd += ", ";
  writePlaceholder(appendArg(jsonpathArrayUnfoldPath(field)));
  Cmd += "::jsonpath)";
}

// The parameter is appended only after all elements pass, so a failure adds no argument.
lib::Result<int> Statement::addArrayParam(const json::Array& values) {
  ArrayParam param;
  param.values.reserve(values.size());
  for (const auto& v : values) {
    if (!v.is_string()) return New("InvalidQuery", "Expected string value in array: %s", DiagnosticText(v));
    if (HasNul(v.as_string())) return New("InvalidQuery", "Query values cannot contain a null character");
    param.values.push_back(caseSensitive_ ? v.as_string() : ToLowerText(v.as_string()));
  }
  return appendArg(std::move(param));
}

std::string Statement::abbreviateColumnAlias(std::string column) {
  // PostgreSQL cuts identifiers to 63 bytes by default, so two long names with the same start
  // could collide. The alias is numbered by the map's size, and the map leads from alias back to
  // the full name.
  if (column.size() < 64) return column;
  if (!abbreviatedIdentifiers_) abbreviatedIdentifiers_.emplace();
  std::string alias = "___ABBREVIATED_COLUMN___";
  appendDecimal(alias, static_cast<int64_t>(abbreviatedIdentifiers_->size()));
  abbreviatedIdentifiers_->emplace(alias, std::move(column));
  return alias;
}

void Statement::addFieldToDocColumns(std::string field) {
  if (!docColumns_) docColumns_.emplace();
  docColumns_->insert(std::move(field));
}

// Cmd is left untouched, so this can be called repeatedly. The clause name is not written here;
// each clause text must carry its own.
std::string Statement::String() const {
  if (!cte_ || cte_->clauses.empty()) return Cmd;
  std::string out = "WITH RECURSIVE ";
  bool first = true;
  for (const auto& [name, clause] : cte_->clauses) {
    if (!first) out += ", ";
    first = false;
    out += clause;
  }
  out += '\n';
  out += Cmd;
  return out;
}

// Zero is accepted and written. The offset is checked after LIMIT is already in the text.
lib::Error applyCountAndOffset(Statement& statement, std::optional<int64_t> count, std::optional<int64_t> offset) {
  if (count) {
    if (*count < 0) return New("InvalidCount", "count field cannot be negative");
    statement.Limit(*count);
  }
  if (offset) {
    if (*offset < 0) return New("InvalidOffset", "offset field cannot be negative");
    statement.Offset(*offset);
  }
  return {};
}

// Splits at the last colon, so "a:b:-1" gives "a:b" and -1. If the tail is not a whole number that
// fits, as in "a:" or "a:1x", the full text is the field and the default applies. The returned
// view points into text, which must outlive it.
std::pair<std::string_view, int64_t> ParseFieldParameter(std::string_view text, int64_t defaultValue) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return {text, defaultValue};
  std::string_view number = text.substr(colon + 1);
  const char* begin = number.data();
  const char* end = begin + number.size();
  // from_chars does not accept a leading plus, so it is skipped by hand; the next check then keeps
  // "+" and "+-5" from passing as numbers.
  if (*begin == '+') ++begin;
  if (begin == end || (begin != number.data() && *begin == '-')) return {text, defaultValue};
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return {text, defaultValue};
  return {text.substr(0, colon), value};
}

}  // namespace ambry
