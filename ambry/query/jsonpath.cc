/*
 * Writes one condition of a WHERE clause for a field path, an operator and a JSON value.
 * FormatStatement picks the form: scalars and lists of scalars become a jsonpath predicate matched
 * with @@, its values spelled out in a quoted literal, while arrays and objects become EXISTS
 * subqueries whose values are bound as arguments. The methods append straight to statement_.Cmd,
 * so the order of calls is the order of the SQL, and text written before an error stays there. The
 * kOpDistinct forms reuse the equality forms with operator_ swapped during the call.
 */
#include "ambry/query/jsonpath.h"

#include "ambry/query/document.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_operators.h"
#include "ambry/query/sql_text.h"

namespace ambry {

namespace json = lib::json;
using ambry::errors::New;

namespace {

constexpr std::string_view kLikeRegex = "like_regex";

bool isValueScalar(const json::Value& v) { return !v.is_array() && !v.is_object(); }

bool isRHSValueScalar(std::string_view op, const json::Value& value) {
  if (op == kOpIn) {
    // A value that is no list is passed on as scalar so that formatJsonpathOperatorIn can refuse
    // it. An empty list ends up there too, while one array or object among the elements sends the
    // whole list to the EXISTS form.
    if (!value.is_array()) return true;
    for (const auto& e : value.as_array()) {
      if (!isValueScalar(e)) return false;
    }
    return true;
  }
  return isValueScalar(value);
}

// Restores the builder's operator when a "$ne" form ends, on every path.
class OperatorOverride {
 public:
  // saved_ copies the operator before the body overwrites it. The object refers to the builder's
  // own member, so it must not outlive the builder, and the text behind replacement must last as
  // long as the object, as a literal does.
  OperatorOverride(std::string_view& op, std::string_view replacement) : op_(op), saved_(op) { op_ = replacement; }
  ~OperatorOverride() { op_ = saved_; }
  OperatorOverride(const OperatorOverride&) = delete;
  OperatorOverride& operator=(const OperatorOverride&) = delete;

 private:
  std::string_view& op_;
  std::string_view saved_;
};

std::string_view nestedRest(std::string_view path) {
  size_t dot = path.find('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
}

bool hasNestedRest(std::string_view path) { return path.find('.') != std::string_view::npos; }

}  // namespace

lib::Error StatementJsonpathBuilder::FormatStatement() {
  // The path goes into the statement text, which libpq reads as a C string, so a NUL would cut the
  // SQL short.
  if (HasNul(path_)) return New("InvalidQuery", "Invalid field identifier: %q", path_);
  return isRHSValueScalar(operator_, value_) ? formatJsonpathStatement()
                                             : formatJSONBPathQueryStatementRHSNonScalarValue();
}

lib::Error StatementJsonpathBuilder::formatJsonpathStatement() {
  if (operator_ == "=" || isRangeOperator(operator_)) {
    return formatJsonpathComparisonOperators();
  }
  if (isRegexOperator(operator_)) return formatJsonpathRegexOperators();
  if (operator_ == kOpIn) return formatJsonpathOperatorIn();
  if (operator_ == kOpDistinct) return formatJsonpathOperatorIsDistinct();
  return New("InvalidQuery", "Unsupported query operator '%s' for JSONPath", operator_);
}

lib::Error StatementJsonpathBuilder::formatJSONBPathQueryStatementRHSNonScalarValue() {
  if (operator_ == "=") return formatJSONBPathQueryRHSNonScalar(false);
  // PostgreSQL also orders jsonb values of different kinds, an object above an array for instance,
  // so range comparisons ask for the same kind as well. Equality already implies it.
  if (isRangeOperator(operator_)) {
    return formatJSONBPathQueryRHSNonScalar(true);
  }
  if (operator_ == kOpIn) return formatJSONBPathQueryOperatorInRHSNonScalar();
  if (operator_ == kOpDistinct) return formatJSONBPathQueryOperatorIsDistinctRHSNonScalar();
  return New("InvalidQuery", "Unsupported query operator '%s' for JSONBPathQuery", operator_);
}

lib::Error StatementJsonpathBuilder::writeRoot() {
  // Only the part before the first dot is formatted here; appendPredicate adds the rest. For
  // "a.b.c" the root is "a" and the predicate continues with "b.c".
  size_t dot = path_.find('.');
  std::string_view root = dot == std::string_view::npos ? path_ : path_.substr(0, dot);
  return statement_.formatFieldAndType(root, rhsKind(value_), true);
}

lib::Error StatementJsonpathBuilder::appendValueText(std::string& out, const json::Value& value,
                                                     bool pattern) const {
  switch (value.type()) {
    case json::Type::kString: {
      const std::string& s = value.as_string();
      if (HasNul(s)) return New("InvalidQuery", "Query values cannot contain a null character");
      // Text is quoted as JSON here and as an SQL literal later in writeQuoted, in that order.
      // Patterns get a lower-casing of their own, because plainly lowering an escape such as \S to
      // \s would reverse its meaning.
      json::AppendQuoted(out,
                         statement_.caseSensitive() ? s
                         : pattern                  ? ToLowerRegexPattern(s)
                                                    : ToLowerText(s),
                         json::Escape::kApi);
      return {};
    }
    case json::Type::kNull:
      out += "null";
      return {};
    case json::Type::kBool:
      out += value.as_bool() ? "true" : "false";
      return {};
    case json::Type::kNumber:
      out += value.number_text();
      return {};
    default:
      // Arrays and objects take the EXISTS forms; this is not reached for them.
      return New("InvalidQuery", "Invalid query with op '%s' and value '%s'", operator_, DiagnosticText(value));
  }
}

lib::Error StatementJsonpathBuilder::appendPredicate(std::string& out, std::string_view jsonpathOp,
                                                     const json::Value& value) const {
  if (hasNestedRest(path_)) {
    out += "$.";
    AppendJsonpathMembers(out, nestedRest(path_));
  } else {
    out += '$';
  }
  out += ' ';
  out += jsonpathOp;
  out += ' ';
  return appendValueText(out, value, jsonpathOp == kLikeRegex);
}

void StatementJsonpathBuilder::writeQuoted(std::string_view predicate) { AppendQuotedLiteral(statement_.Cmd, predicate); }

void StatementJsonpathBuilder::writeExistsCheck() {
  // The check starts from _doc and so uses the whole path, unlike the predicate, which starts
  // below the root. Its text begins with OR, so the caller must have opened a parenthesis before
  // the condition.
  std::string path;
  AppendJsonpathMembers(path, path_);
  statement_.Cmd += " OR NOT jsonb_path_exists(_doc, '$.";
  AppendSingleQuotesDoubled(statement_.Cmd, path);
  statement_.Cmd += "')";
}

// A null compared for equality also matches documents without the field.
// The pair is always grouped: ungrouped, its OR would bind looser than the
// AND that joins it to the other conditions (the owner filter among them).
lib::Error StatementJsonpathBuilder::formatJsonpathComparisonOperators() {
  // Strict < and > are left out: they do not include equality, so a missing field gets no match
  // through them.
  const bool missingFieldCheck = value_.is_null() && (operator_ == "=" || operator_ == "<=" || operator_ == ">=");
  std::string& cmd = statement_.Cmd;
  if (missingFieldCheck) cmd += '(';
  if (auto err = writeRoot()) return err;
  cmd += " @@ ";
  std::string predicate;
  if (auto err = appendPredicate(predicate, operator_ == "=" ? std::string_view("==") : operator_, value_)) return err;
  writeQuoted(predicate);
  if (missingFieldCheck) {
    writeExistsCheck();
    cmd += ')';
  }
  return {};
}

lib::Error StatementJsonpathBuilder::formatJsonpathOperatorIsDistinct() {
  OperatorOverride eq(operator_, "=");
  // A null comparison writes its own parentheses.
  const bool parens = !value_.is_null();
  if (parens) statement_.Cmd += '(';
  if (auto err = formatJsonpathComparisonOperators()) return err;
  if (parens) statement_.Cmd += ')';
  // For a missing field @@ can yield NULL. IS NOT TRUE turns that into a match, where NOT would
  // leave it NULL and drop the row.
  statement_.Cmd += " IS NOT TRUE";
  return {};
}

lib::Error StatementJsonpathBuilder::formatJsonpathRegexOperators() {
  if (auto err = writeRoot()) return err;
  statement_.Cmd += " @@ ";
  std::string predicate;
  if (auto err = appendPredicate(predicate, kLikeRegex, value_)) return err;
  if (operator_ == kOpRegexInsensitive) predicate += " flag \"i\"";
  writeQuoted(predicate);
  return {};
}

lib::Error StatementJsonpathBuilder::formatJsonpathOperatorIn() {
  if (!value_.is_array()) {
    return New("InvalidQuery", "Invalid query with op '%s' and value '%s'", operator_, DiagnosticText(value_));
  }
  const json::Array& values = value_.as_array();
  if (values.empty()) {
    statement_.Cmd += "FALSE";
    return {};
  }
  std::string predicate;
  // Builds one predicate for the whole list: for a path without a dot, [1, null] gives $ == 1 || $
  // == null. It goes to its own string because the opening parenthesis depends on whether a null
  // turns up, which is known only after the loop.
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) predicate += " || ";
    if (values[i].is_null()) isNullValue_ = true;
    if (auto err = appendPredicate(predicate, "==", values[i])) return err;
  }
  if (isNullValue_) statement_.Cmd += '(';
  if (auto err = writeRoot()) return err;
  statement_.Cmd += " @@ ";
  writeQuoted(predicate);
  if (isNullValue_) {
    writeExistsCheck();
    statement_.Cmd += ')';
  }
  return {};
}

void StatementJsonpathBuilder::writeNonScalarCheck(std::string_view rhs, bool typeCheck) {
  std::string path;
  AppendJsonpathMembers(path, path_);
  std::string quoted;
  AppendSingleQuotesDoubled(quoted, path);
  std::string_view type = value_.is_object() ? "object" : "array";
  std::string& cmd = statement_.Cmd;
  // The first pass tests the value at the path, the second each of its elements through [*].
  // Comparing with [1] thus finds a field that holds [1] and one that holds [[1], 2]. rhs is
  // written in both passes, so its placeholders appear twice while their arguments are bound once.
  for (int pass = 0; pass < 2; ++pass) {
    cmd += pass == 0 ? "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$." : ") OR EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.";
    cmd += quoted;
    cmd += pass == 0 ? "') WHERE jsonb_path_query" : "[*]') WHERE jsonb_path_query";
    cmd += operator_;
    cmd += rhs;
    if (typeCheck) {
      cmd += " AND jsonb_typeof(jsonb_path_query)='";
      cmd += type;
      cmd += '\'';
    }
  }
  cmd += "))";
}

lib::Error StatementJsonpathBuilder::formatJSONBPathQueryRHSNonScalar(bool typeCheck) {
  std::string rhs;
  {
    std::string& cmd = statement_.Cmd;
    // writeValueArg appends to Cmd, but its text belongs inside the subqueries, and twice. What it
    // wrote after mark is moved to rhs and cut off again; only the text is taken back, not the
    // argument.
    const size_t mark = cmd.size();
    if (auto err = statement_.writeValueArg(value_, false)) return err;
    rhs.assign(cmd, mark, std::string::npos);
    cmd.resize(mark);
  }
  writeNonScalarCheck(rhs, typeCheck);
  return {};
}

lib::Error StatementJsonpathBuilder::formatJSONBPathQueryOperatorIsDistinctRHSNonScalar() {
  OperatorOverride eq(operator_, "=");
  if (auto err = formatJSONBPathQueryRHSNonScalar(false)) return err;
  // EXISTS never yields NULL, so this simply negates the pair, which writeNonScalarCheck has put
  // in parentheses.
  statement_.Cmd += " IS NOT TRUE";
  return {};
}

lib::Error StatementJsonpathBuilder::formatJSONBPathQueryOperatorInRHSNonScalar() {
  // The placeholders are collected first, then written twice by the check.
  std::string& cmd = statement_.Cmd;
  const size_t mark = cmd.size();
  cmd += '(';
  const json::Array& values = value_.as_array();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) cmd += ',';
    const json::Value& e = values[i];
    if (e.is_string()) {
      std::string text;
      if (auto e2 = appendValueText(text, e)) return e2;
      statement_.writePlaceholder(statement_.appendArg(std::move(text)));
    } else if (e.is_null()) {
      isNullValue_ = true;
      // Binds a JSON null rather than an SQL NULL, since a comparison with an SQL NULL is never
      // true.
      statement_.writePlaceholder(statement_.appendArg(jsonParam("null")));
    } else if (auto e2 = statement_.writeValueArg(e, false)) {
      return e2;
    }
  }
  cmd += ')';
  std::string rhs(cmd, mark, std::string::npos);
  cmd.resize(mark);
  if (isNullValue_) cmd += '(';
  writeNonScalarCheck(rhs, false);
  if (isNullValue_) {
    writeExistsCheck();
    cmd += ')';
  }
  return {};
}

}  // namespace ambry
