// Statement: one SQL statement under construction. The text grows left to
// right in one buffer and every value it uses travels beside it as a
// positional argument ("$1", "$2", ... in the order they are written).
// formatFieldAndType is the one rule by which a document field becomes SQL,
// so query conditions, sort keys, projections and index expressions over one
// field are textually identical.
// Used by the command builders, the record search and writes, the large-$in
// batching and the tenant catalog's index statements.
// Not thread-safe: a statement is built and used by one task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

// Reserved columns of a collection table, written as bare column names.
inline constexpr std::string_view kColumnId = "_id";
inline constexpr std::string_view kColumnUser = "_user";
inline constexpr std::string_view kColumnKey = "_key";
inline constexpr std::string_view kColumnDoc = "_doc";
inline constexpr std::string_view kColumnVersion = "_version";

// Kind of a compared (right-hand-side) value; chooses the text or jsonb form
// of a field and the comparison form.
enum RHSKind : int {
  RHSNone = 0,  // a boolean, or any value of no other kind
  RHSString = 1,
  RHSNumber = 2,
  RHSArray = 3,
  RHSNull = 4,
  RHSJsonObject = 5,
};
RHSKind rhsKind(const lib::json::Value& value);

struct SortDirection {
  std::string_view text;
  std::string_view String() const { return text; }
};
inline constexpr SortDirection SortAscending{"ASC"};
inline constexpr SortDirection SortDescending{"DESC"};

// A serialised JSON document bound as an argument: as text under the
// single-tenant connection strategy, as raw bytes otherwise.
struct JsonParam {
  std::string json;
  bool raw_bytes = false;
  bool operator==(const JsonParam&) const = default;
};

// A list of texts bound as one PostgreSQL text-array argument.
struct ArrayParam {
  std::vector<std::string> values;
  // The text-array literal, as {"a","b"}.
  lib::Result<std::string> Value() const;
  // The logged form, {"len":N}: logs never show the values.
  std::string MarshalJSON() const;
  bool operator==(const ArrayParam&) const = default;
};

// One argument value; numbers from query documents keep their exact text.
using Arg = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, lib::json::Number, std::string, JsonParam,
                         ArrayParam>;

// The text PostgreSQL receives for an argument; nullopt is SQL NULL.
lib::Result<std::optional<std::string>> ArgText(const Arg& arg);

// Serialised JSON as a statement argument.
Arg jsonParam(std::string json);
// Chosen once at start by the connection strategy (true: single-tenant,
// the default); read without locks afterwards.
void SetJsonParamsAsText(bool as_text);

// Configuration switches that the statement builder and the query
// translation read. A new statement takes them from the feature
// configuration (cfg::Feature, set at start).
struct TranslationSwitches {
  bool UseJsonpathToUnfoldArrays = false;
  bool UseKnownScalarFieldOptimization = true;
  bool AssumeLowerCaseForCaseInsensitive = false;
  bool KeepUserFieldFromDocument = false;
};
TranslationSwitches TranslationSwitchesFromFeature();

// The alias map of long column names (alias -> column).
using AbbreviatedIdentifiers = std::map<std::string, std::string>;

class Statement {
 public:
  explicit Statement(std::string operation, std::string index = {});

  std::string Operation;   // carried into the command for logs and metrics
  std::string Index;       // the index an index-creation statement creates
  std::string Cmd;         // the SQL text written so far
  std::vector<Arg> Args;   // element k (from 1) is the value of "$k"

  // " WHERE _user=$n AND _key=$n+1"; refuses texts holding U+0000.
  lib::Error WhereKey(std::string_view owner, std::string_view key);
  // The VALUES list of documents (normalised in place), last document first;
  // a repeated (owner, key) keeps the later document. Returns the byte count.
  lib::Result<size_t> Values(std::string_view defaultOwner, std::span<lib::json::Value> documents);
  // The same rows with their values sorted by owner, then key.
  lib::Result<size_t> ValuesSortedByUserKey(std::string_view defaultOwner, std::span<lib::json::Value> documents);
  void Limit(int64_t count);
  void Offset(int64_t count);
  void ReturnKey();

  void CaseInsensitive() { caseSensitive_ = false; }
  void setJsonContainmentOp() { useJsonContainmentOp_ = true; }
  void setStructuredData(bool on) { isStructuredData_ = on; }
  void EnableArrayPathFiltering(std::string_view ns, std::string_view table, bool unfold);

  // Translates a query document into " WHERE ..." (nothing when empty).
  lib::Error ParseWhere(const lib::json::Value& query);
  lib::Error ParseOrderBy(std::span<const std::string> sorts);

  // Writes the SQL expression of a field.
  lib::Error formatFieldAndType(std::string_view field, RHSKind kind, bool typeCheck);
  lib::Error formatField(std::string_view field) { return formatFieldAndType(field, RHSNone, false); }
  // "jsonb_path_query_array(_doc, $n::jsonpath)" with the field's unfolding path.
  void writeJSONPathArrayUnfold(std::string_view field);
  // Appends one text-array argument; returns its placeholder number.
  lib::Result<int> addArrayParam(const lib::json::Array& values);
  std::string abbreviateColumnAlias(std::string column);
  const AbbreviatedIdentifiers* getAbbreviatedIdentifiers() const {
    return abbreviatedIdentifiers_ ? &*abbreviatedIdentifiers_ : nullptr;
  }
  void addFieldToDocColumns(std::string field);
  const std::set<std::string>* docColumns() const { return docColumns_ ? &*docColumns_ : nullptr; }

  // The SQL text, behind "WITH RECURSIVE ..." when the CTE holds clauses.
  std::string String() const;

  bool caseSensitive() const { return caseSensitive_; }
  bool useJsonContainmentOp() const { return useJsonContainmentOp_; }
  bool useJsonpathToUnfoldArrays() const { return useJsonpathToUnfoldArrays_; }
  bool isStructuredData() const { return isStructuredData_; }
  bool hasCommonTableExpression() const { return cte_.has_value(); }
  // True when the statement keeps case for this field.
  bool isFieldCaseSensitive(std::string_view field) const;

  const TranslationSwitches& switches() const { return switches_; }
  void setSwitches(const TranslationSwitches& s) { switches_ = s; }

  // Appends an argument and returns its placeholder number.
  int appendArg(Arg value) {
    Args.push_back(std::move(value));
    return static_cast<int>(Args.size());
  }
  // Writes "$n".
  void writePlaceholder(int n);
  // Appends a query value as an argument and writes its placeholder; texts
  // (lowercased when asked) and nested texts holding U+0000 are refused.
  lib::Error writeValueArg(const lib::json::Value& value, bool lower);

 private:
  struct commonTableExpression {
    std::map<std::string, std::string> clauses;
    std::string quotedAppName;
    std::string quotedTableName;
  };

  lib::Result<size_t> writeValues(std::string_view defaultOwner, std::span<lib::json::Value> documents, bool sorted);

  // Query translation.
  lib::Error parseConditions(const lib::json::Object& object);
  lib::Error parseLogicalList(std::string_view name, const lib::json::Array& entries);
  lib::Error parseFieldCondition(std::string_view field, const lib::json::Object& operators);
  lib::Error formatRegexFieldCondition(std::string_view field, const std::string& pattern,
                                       const lib::json::Object& operators);
  lib::Error formatComparison(std::string_view field, std::string_view op, const lib::json::Value& value);
  lib::Error formatComparisonWithTypeofCheck(std::string_view field, std::string_view op,
                                             const lib::json::Value& value);
  lib::Error formatPlainComparison(std::string_view field, std::string_view op, const lib::json::Value& value,
                                   RHSKind kind);
  lib::Error formatInOperator(std::string_view field, RHSKind kind, const lib::json::Array& values);
  lib::Error formatInOperatorWithTypeofCheck(std::string_view field, const lib::json::Array& values);
  lib::Error appendInValues(std::string_view field, RHSKind kind, const lib::json::Array& values);
  lib::Error formatType(std::string_view field, std::string_view op, RHSKind kind);
  void writeConstantKeyCondition(bool value);
  lib::Error writeFieldExistsCheck(std::string_view field);
  bool queryCanUseOperatorJsonpathPredicateCheck(std::string_view field, std::string_view op,
                                                 const lib::json::Value& value) const;
  bool shouldUseSimpleOperatorForKnownScalar(std::string_view field, std::string_view op,
                                             const lib::json::Value& value) const;
  bool needUnfoldArrays(std::string_view field, std::string_view op) const;
  bool queryUsingContainmentOp(std::string_view field, RHSKind kind) const;

  std::optional<commonTableExpression> cte_;
  std::optional<AbbreviatedIdentifiers> abbreviatedIdentifiers_;
  bool caseSensitive_ = true;
  bool useJsonContainmentOp_ = false;
  bool useJsonpathToUnfoldArrays_ = false;
  bool isStructuredData_ = false;
  std::optional<std::set<std::string>> docColumns_;
  TranslationSwitches switches_;
};

// The refusals of WhereKey: an owner or key holding U+0000.
lib::Error CheckRecordID(std::string_view owner, std::string_view key);

// An empty statement: case-sensitive, every other switch off.
Statement newStatement(std::string operation);
Statement newStatementWithIndex(std::string operation, std::string index);

// " LIMIT n" and " OFFSET n" for present values; negative ones are refused.
lib::Error applyCountAndOffset(Statement& statement, std::optional<int64_t> count, std::optional<int64_t> offset);

// "name:-1" -> ("name", -1); text whose last ":" is not followed by a decimal
// integer comes back whole with the default.
std::pair<std::string_view, int64_t> ParseFieldParameter(std::string_view text, int64_t defaultValue);

// The JSONPath that unfolds every value at a dotted path: $."a"."b"[*],
// members as JSON strings with "<", ">" and "&" escaped.
std::string jsonpathArrayUnfoldPath(std::string_view path);

// True when s is "_user" or "_key".
inline bool isKeyColumn(std::string_view s) { return s == kColumnUser || s == kColumnKey; }

}  // namespace ambry
