// ParseWhere and the comparison forms of the query language.
#include "ambry/query/query_translation.h"

#include <array>

#include "ambry/query/document.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/jsonpath.h"
#include "ambry/query/sql_operators.h"
#include "ambry/query/sql_text.h"
#include "ambry/query/statement.h"

namespace ambry {

namespace json = lib::json;
using ambry::errors::New;

namespace {

// Turns a JSON query into the WHERE clause of a Statement, appending SQL text to Cmd while it
// walks the query and binding values as arguments in the plain forms. ParseWhere opens the clause
// and calls parseConditions, which recurses through parseLogicalList for $or and $and and passes a
// field to parseFieldCondition or straight to formatComparison. formatComparison picks the SQL
// form from the field, the operator, the kind of value and the modes of the statement, so those
// modes have to be set before ParseWhere. Callers compare the size of Cmd before and after a part
// to notice a condition that wrote nothing.
constexpr std::array<std::string_view, 9> kJsonpathPredicateCheckSupportedOperators = {
    "=", kOpDistinct, ">", ">=", "<", "<=", kOpIn, kOpRegex, kOpRegexInsensitive};

const json::Value* findMember(const json::Object& object, std::string_view name) {
  for (const auto& m : object) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

std::string compactText(const json::Object& object) { return json::Serialize(json::Value(object)); }

}  // namespace

// Maps a query operator to its SQL text. The logical names are in the table too, but
// parseFieldCondition handles or refuses them before it calls this, so from there they never reach
// formatComparison as operators.
lib::Result<std::string_view> queryToOperator(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kOperators[] = {
      {"$eq", "="},    {"$ne", kOpDistinct}, {"$gt", ">"},      {"$gte", ">="},  {"$lt", "<"},
      {"$lte", "<="},  {"$in", kOpIn},       {"$regex", kOpRegex}, {"$or", " OR "}, {"$and", " AND "},
      {"$not", "NOT "},
  };
  for (const auto& [query, sql] : kOperators) {
    if (query == name) return sql;
  }
  return New("InvalidQuery", "Invalid query operator: %s", name);
}

// Tells a repetition bound from a literal brace, looking only at the start of text. {2}, {2,} and
// {2,3} pass; {,3} and {x} do not, because the first number is required while the second may be
// left out.
bool isRegexBound(std::string_view text) {
  if (text.size() < 3 || text[0] != '{') return false;
  size_t i = 1;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (digits() == 0) return false;
  if (i < text.size() && text[i] == ',') {
    ++i;
    digits();
  }
  return i < text.size() && text[i] == '}';
}

// Refuses a quantifier that has nothing to repeat, in one pass over the bytes. repeatable says
// whether the text just read can take a quantifier: ab* passes, while *a and a|*b fail, since it
// is false at the start and after ( or |. inClass is set between [ and ], where quantifier
// characters are literals.
lib::Error validateRegexPattern(std::string_view field, std::string_view pattern) {
  bool repeatable = false;
  bool inClass = false;
  bool escaped = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char b = pattern[i];
    // Tested first so that an escaped character never acts as syntax: \[ opens no class, and \**
    // is accepted.
    if (escaped) {
      repeatable = true;
      escaped = false;
    } else if (b == '\\') {
      escaped = true;
    } else if (inClass) {
      if (b == ']') {
        repeatable = true;
        inClass = false;
      }
    } else if (b == '(' || b == '|') {
      repeatable = false;
      inClass = false;
    } else if (b == '?' && i > 0 && pattern[i - 1] == '(') {
      // "(?:", "(?=" and the like open a group.
    } else if (b == '*' || b == '+' || b == '?') {
      if (!repeatable) {
        return New("InvalidQuery",
                   "Invalid regex pattern for field '%s': quantifier '%c' does not follow a repeatable expression",
                   field, b);
      }
      inClass = false;
    } else if (b == '[') {
      inClass = true;
    } else if (b == '^') {
      inClass = false;
    } else if (b == '{' && isRegexBound(pattern.substr(i))) {
      if (!repeatable) {
        return New("InvalidQuery",
                   "Invalid regex pattern for field '%s': quantifier '{' does not follow a repeatable expression",
                   field);
      }
      repeatable = true;
      inClass = false;
    } else {
      repeatable = true;
      inClass = false;
    }
  }
  return {};
}

// True means the $or holds for every record. One empty entry is enough, because an empty object
// matches everything: {"$or": [{}, {"a": 1}]} becomes TRUE.
lib::Result<bool> isEmptyOr(const json::Array& entries) {
  if (entries.empty()) return true;
  for (const auto& e : entries) {
    if (!e.is_object()) return New("InvalidQuery", "$or entries need to be full objects");
    if (e.as_object().empty()) return true;
  }
  return false;
}

// True only when no entry holds a condition, as empty entries do not narrow an AND. It stops at
// the first non-empty entry, so parseLogicalList has to check the type of the later ones itself.
lib::Result<bool> isEmptyAnd(const json::Array& entries) {
  for (const auto& e : entries) {
    if (!e.is_object()) return New("InvalidQuery", "$and entries need to be full objects");
    if (!e.as_object().empty()) return false;
  }
  return true;
}

// Picks the comparisons that a jsonb containment test can answer without JSONPath: equality with a
// text, and $in over a non-empty list of texts only. ["x", "y"] qualifies; ["x", 1] and [] do not.
bool shouldUseJsonContainmentOperator(std::string_view op, const json::Value& value) {
  if (op == "=") return value.is_string();
  if (op == kOpIn && value.is_array() && !value.as_array().empty()) {
    for (const auto& e : value.as_array()) {
      if (!e.is_string()) return false;
    }
    return true;
  }
  return false;
}

bool HasSpecialCharacters(std::string_view field) { return field.find_first_of("`()/<>;\"{}[]|\\") != std::string_view::npos; }

bool isKnownScalarField(std::string_view field) {
  static constexpr std::string_view kFields[] = {"_last_updated", "_time", "create_time", "lastTime", "time",
                                                 "update_time"};
  for (std::string_view f : kFields) {
    if (f == field) return true;
  }
  return false;
}

// One member starting with $ is enough to read the object as operators. Without one, an object
// such as {"x": 1} can be a value to compare with.
bool isFieldCondition(const json::Object& object) {
  for (const auto& m : object) {
    if (!m.first.empty() && m.first.front() == '$') return true;
  }
  return false;
}

lib::Error Statement::ParseWhere(const json::Value& query) {
  if (!query.is_object()) return New("InvalidQuery", "Query must be a JSON object");
  const size_t mark = Cmd.size();
  Cmd += " WHERE ";
  lib::Error err = parseConditions(query.as_object());
  // Every text that could hold U+0000 is refused on its way in; this keeps
  // any that slipped through from reaching the driver, which would cut the
  // text there.
  if (!err && HasNul(std::string_view(Cmd).substr(mark))) {
    err = New("InvalidQuery", "Query cannot contain a null character");
  }
  // 7 is the length of " WHERE ". Nothing after it means there was no condition, as for {} or
  // {"$not": {}}, and a bare WHERE would be a syntax error. After a failure Cmd may keep
  // half-written text, so the statement must not be run.
  if (Cmd.size() == mark + 7) Cmd.resize(mark);
  return err;
}

// A member that translates to no text is refused rather than read as "no
// condition": taking it back silently would widen the query. The forms that
// stand for no condition on purpose stay: an empty "$not" adds nothing, and a
// "$or" or "$and" of no (or only empty) entries reads TRUE.
lib::Error Statement::parseConditions(const json::Object& object) {
  bool wrote = false;
  for (const auto& [name, value] : object) {
    // Skipped before AND is written, or the text could end in a dangling AND.
    if (name == "$not" && value.is_object() && value.as_object().empty()) continue;
    if (wrote) Cmd += " AND ";
    const size_t body = Cmd.size();
    if (name == "$or" || name == "$and") {
      if (!value.is_array()) return New("InvalidQuery", "%s needs a list of objects", name);
      if (auto err = parseLogicalList(name, value.as_array())) return err;
    } else if (name == "$not") {
      if (!value.is_object()) return New("InvalidQuery", "$not needs an object");
      // The inner parentheses make NOT cover the whole list: {"$not": {"a": 1, "b": 2}} negates
      // both conditions together, not just the first.
      Cmd += "(NOT (";
      const size_t inner = Cmd.size();
      if (auto err = parseConditions(value.as_object())) return err;
      if (Cmd.size() == inner) return New("InvalidQuery", "$not holds no condition: %s", compactText(value.as_object()));
      Cmd += "))";
    } else if (name == kColumnId || name == kColumnDoc) {
      return New("ReservedFieldNotAllowed", "Use of reserved internal field '%s' not allowed", name);
    } else {
      if (HasNul(name)) return New("InvalidQuery", "Invalid field identifier: %q", name);
      lib::Error err;
      // An object normally holds operators. Only where the JSONPath check is open for this field
      // and no member starts with $ is it compared as a value: {"obj": {"x": 1}} is then an
      // equality, and elsewhere x is refused as an unknown operator.
      if (value.is_object() &&
          !(queryCanUseOperatorJsonpathPredicateCheck(name, "=", value) && !isFieldCondition(value.as_object()))) {
        err = parseFieldCondition(name, value.as_object());
      } else {
        err = formatComparison(name, "=", value);
      }
      if (err) return err;
      if (Cmd.size() == body) {
        return New("InvalidQuery", "Invalid syntax for field '%s': %s", name, json::Serialize(value));
      }
    }
    wrote = true;
  }
  return {};
}

// Writes the entries as ((...) OR (...)), so the list binds as one unit among the conditions
// joined around it. Empty entries of an $and are skipped; an $or that has one has already become
// TRUE.
lib::Error Statement::parseLogicalList(std::string_view name, const json::Array& entries) {
  const bool isOr = name == "$or";
  auto empty = isOr ? isEmptyOr(entries) : isEmptyAnd(entries);
  if (!empty) return empty.error();
  if (*empty) {
    Cmd += "TRUE";
    return {};
  }
  Cmd += '(';
  bool any = false;
  for (const auto& entry : entries) {
    if (!entry.is_object()) {
      return New("InvalidQuery", isOr ? "$or entries need to be full objects" : "$and entries need to be full objects");
    }
    if (entry.as_object().empty()) continue;
    if (any) Cmd += isOr ? " OR " : " AND ";
    Cmd += '(';
    const size_t inner = Cmd.size();
    if (auto err = parseConditions(entry.as_object())) return err;
    if (Cmd.size() == inner) {
      return New("InvalidQuery", "%s entries need to hold a condition: %s", name, compactText(entry.as_object()));
    }
    Cmd += ')';
    any = true;
  }
  Cmd += ')';
  return {};
}

// Joins the operators of one field with AND: {"$gt": 1, "$lt": 5} gives two comparisons. It may
// write nothing, for {} or a lone $options; both callers measure Cmd to refuse that.
lib::Error Statement::parseFieldCondition(std::string_view field, const json::Object& operators) {
  bool wrote = false;
  // Looked up before the loop, so $options applies wherever it stands in the object.
  if (const json::Value* regex = findMember(operators, "$regex")) {
    if (!regex->is_string()) return New("InvalidQuery", "Expected string value for $regex command");
    if (auto err = formatRegexFieldCondition(field, regex->as_string(), operators)) return err;
    wrote = true;
  }
  for (const auto& [name, value] : operators) {
    if (name == "$regex" || name == "$options") continue;
    if (wrote) Cmd += " AND ";
    const size_t body = Cmd.size();
    if (name == "$or" || name == "$and") {
      return New("InvalidQuery", "Invalid syntax for field '%s': %s", field, compactText(operators));
    }
    if (name == "$not") {
      if (!value.is_object()) return New("InvalidQuery", "$not needs an object");
      // For {"a": {"$not": {"$eq": 1}}} this builds (NOT ((comparison) AND existence test)). On a
      // record without a, the comparison is null and the existence test false, so the AND is false
      // and NOT gives true. With the comparison alone, NOT would give null and drop the record.
      Cmd += "(NOT ((";
      const size_t inner = Cmd.size();
      if (auto err = parseFieldCondition(field, value.as_object())) return err;
      if (Cmd.size() == inner) {
        return New("InvalidQuery", "Invalid syntax for field '%s': %s", field, compactText(operators));
      }
      Cmd += ')';
      if (auto err = writeFieldExistsCheck(field)) return err;
      Cmd += "))";
    } else {
      auto op = queryToOperator(name);
      if (!op) return op.error();
      if (auto err = formatComparison(field, *op, value)) return err;
    }
    if (Cmd.size() == body) {
      return New("InvalidQuery", "Invalid syntax for field '%s': %s", field, compactText(operators));
    }
    wrote = true;
  }
  return {};
}

// The negation of a field condition also holds where the field is missing.
// The test must look where the condition looked: a top-level member by name,
// a dotted path along the path (through arrays where the condition took the
// JSONPath forms), and a key column always exists.
lib::Error Statement::writeFieldExistsCheck(std::string_view field) {
  if (isStructuredData_ || isKeyColumn(field)) return {};
  if (field.find('.') == std::string_view::npos) {
    Cmd += " AND ";
    Cmd += kColumnDoc;
    Cmd += " ? '";
    AppendSingleQuotesDoubled(Cmd, field);
    Cmd += '\'';
    return {};
  }
  auto writeJsonpathExists = [&] {
    std::string path;
    AppendJsonpathMembers(path, field);
    Cmd += "jsonb_path_exists(_doc, '$.";
    AppendSingleQuotesDoubled(Cmd, path);
    Cmd += "')";
  };
  Cmd += " AND ";
  // Every comparison on this path takes the JSONPath forms.
  if (needUnfoldArrays(field, "=")) {
    writeJsonpathExists();
    return {};
  }
  // Some comparisons may take the JSONPath predicate check, others not.
  const bool mixed = useJsonpathToUnfoldArrays_ && useJsonContainmentOp_;
  if (mixed) {
    Cmd += '(';
    writeJsonpathExists();
    Cmd += " OR ";
  }
  if (auto err = formatField(field)) return err;
  Cmd += " IS NOT NULL";
  if (mixed) Cmd += ')';
  return {};
}

lib::Error Statement::formatRegexFieldCondition(std::string_view field, const std::string& pattern,
                                                const json::Object& operators) {
  if (auto err = validateRegexPattern(field, pattern)) return err;
  std::string_view op = kOpRegex;
  if (const json::Value* options = findMember(operators, "$options")) {
    if (!options->is_string()) return New("InvalidQuery", "$options has to be a string");
    const std::string& flags = options->as_string();
    if (!flags.empty()) {
      if (flags != "i") return New("InvalidQuery", "invalid flag in regex $options: '%s'", flags);
      op = kOpRegexInsensitive;
    }
  }
  return formatComparison(field, op, json::Value(pattern));
}

bool Statement::queryUsingContainmentOp(std::string_view field, RHSKind kind) const {
  return useJsonContainmentOp_ && !isKeyColumn(field) && kind == RHSString;
}

// Needs unfolding and containment both on. Comparisons that containment can answer are left out:
// {"a": 5} goes through JSONPath and {"a": "x"} does not.
bool Statement::queryCanUseOperatorJsonpathPredicateCheck(std::string_view field, std::string_view op,
                                                          const json::Value& value) const {
  if (!useJsonpathToUnfoldArrays_ || !useJsonContainmentOp_ || isKeyColumn(field)) return false;
  bool supported = false;
  for (std::string_view s : kJsonpathPredicateCheckSupportedOperators) supported = supported || s == op;
  return supported && !shouldUseJsonContainmentOperator(op, value);
}

// A range test on a field known to hold one scalar has no array elements to visit, so a direct
// comparison is enough.
bool Statement::shouldUseSimpleOperatorForKnownScalar(std::string_view field, std::string_view op,
                                                      const json::Value& value) const {
  const RHSKind kind = rhsKind(value);
  return !isKeyColumn(field) && isRangeOperator(op) && (kind == RHSString || kind == RHSNumber) &&
         isKnownScalarField(field);
}

// Once unfolding is on or cte_ is set, a dotted path such as n.b qualifies with any operator,
// while a plain name such as tags needs a regex under containment.
bool Statement::needUnfoldArrays(std::string_view field, std::string_view op) const {
  if (!useJsonpathToUnfoldArrays_ && !cte_) return false;
  if (isKeyColumn(field) || HasSpecialCharacters(field)) return false;
  return field.find('.') != std::string_view::npos || (useJsonContainmentOp_ && isRegexOperator(op));
}

// Chooses the form for one comparison, and the order of the tests matters. The JSONPath check goes
// first, then unfolding. $in follows, because the code after it works on the kind of a single
// value. Containment comes before the plain comparison, which is left for whatever no earlier form
// took.
lib::Error Statement::formatComparison(std::string_view field, std::string_view op, const json::Value& value) {
  if (queryCanUseOperatorJsonpathPredicateCheck(field, op, value)) {
    if (switches_.UseKnownScalarFieldOptimization && shouldUseSimpleOperatorForKnownScalar(field, op, value)) {
      return formatComparisonWithTypeofCheck(field, op, value);
    }
    return StatementJsonpathBuilder(*this, field, op, value).FormatStatement();
  }
  if (needUnfoldArrays(field, op)) return StatementJsonpathBuilder(*this, field, op, value).FormatStatement();
  if (op == kOpIn) {
    if (!value.is_array() || value.as_array().empty()) {
      return New("InvalidQuery", "Invalid query with '$in': %s", DiagnosticText(value));
    }
    const RHSKind kind = rhsKind(value.as_array().front());
    if (queryUsingContainmentOp(field, kind)) return formatInOperatorWithTypeofCheck(field, value.as_array());
    return formatInOperator(field, kind, value.as_array());
  }
  const RHSKind kind = rhsKind(value);
  const bool folded = !isFieldCaseSensitive(field);
  const bool assumeLower = switches_.AssumeLowerCaseForCaseInsensitive;
  if (queryUsingContainmentOp(field, kind)) {
    if (op == kOpDistinct) {
      // Multi-value distinct form.
      if (auto err = formatFieldAndType(field, RHSString, false)) return err;
      Cmd += op;
      // With folding on, exactly one of two things happens: the server applies LOWER to the
      // placeholder, or writeValueArg gets the flag. With folding off, neither does.
      const bool lowerPlaceholder = !assumeLower && folded;
      if (lowerPlaceholder) Cmd += "LOWER(";
      if (auto err = writeValueArg(value, assumeLower && folded)) return err;
      if (lowerPlaceholder) Cmd += ')';
      return {};
    }
    if (op == "=") {
      // Containment form: the field is that text or an array holding it.
      if (auto err = formatField(field)) return err;
      Cmd += " ?| array[";
      if (auto err = writeValueArg(value, folded)) return err;
      Cmd += ']';
      return {};
    }
    // Range and regex operators keep their meaning: the plain comparison.
  }
  if (isKeyColumn(field) && kind != RHSString) {
    // A key column holds only texts: equal to nothing else, distinct from all.
    writeConstantKeyCondition(op == kOpDistinct);
    return {};
  }
  return formatPlainComparison(field, op, value, kind);
}

// Built in place: moving a freshly made boolean argument trips g++'s
// maybe-uninitialized analysis at -O3.
void Statement::writeConstantKeyCondition(bool value) {
  Args.emplace_back(std::in_place_type<bool>, value);
  writePlaceholder(static_cast<int>(Args.size()));
}

lib::Error Statement::formatComparisonWithTypeofCheck(std::string_view field, std::string_view op,
                                                      const json::Value& value) {
  const RHSKind kind = rhsKind(value);
  Cmd += '(';
  if (auto err = formatFieldAndType(field, kind, false)) return err;
  Cmd += ' ';
  Cmd += op;
  if (kind == RHSString) {
    Cmd += ' ';
    if (auto err = writeValueArg(value, !isFieldCaseSensitive(field))) return err;
  } else {
    // to_jsonb takes any type, so an untyped placeholder would leave the server unable to choose
    // one; the cast to numeric settles it.
    Cmd += " to_jsonb(";
    if (auto err = writeValueArg(value, false)) return err;
    Cmd += "::numeric)";
  }
  Cmd += ')';
  return {};
}

// A null comparison is always grouped: its OR would otherwise bind looser
// than the AND joining it to the other conditions (the owner filter among them).
lib::Error Statement::formatPlainComparison(std::string_view field, std::string_view op, const json::Value& value,
                                            RHSKind kind) {
  // A distinct comparison is grouped as well because formatType can add an OR to it.
  const bool grouped = op == kOpDistinct || kind == RHSNull;
  const bool folded = !isFieldCaseSensitive(field);
  const bool assumeLower = switches_.AssumeLowerCaseForCaseInsensitive;
  if (grouped) Cmd += '(';
  if (auto err = formatFieldAndType(field, kind, false)) return err;
  Cmd += op;
  if (kind == RHSString && isRegexOperator(op)) {
    // LOWER($n) would fold the escapes too: "\\D" would become "\\d".
    if (auto err = writeValueArg(folded ? json::Value(ToLowerRegexPattern(value.as_string())) : value, false)) {
      return err;
    }
  } else if (kind == RHSString) {
    const bool lowerPlaceholder = !assumeLower && folded;
    if (lowerPlaceholder) Cmd += "LOWER(";
    if (auto err = writeValueArg(value, assumeLower && folded)) return err;
    if (lowerPlaceholder) Cmd += ')';
  } else if (kind == RHSNull) {
    // A stored JSON null is a jsonb value and not an SQL NULL, so equality needs both halves: this
    // argument matches the stored null, and IS NULL matches a missing field.
    writePlaceholder(appendArg(jsonParam("null")));
    Cmd += " OR ";
    if (auto err = formatFieldAndType(field, RHSNull, false)) return err;
    Cmd += " IS NULL";
  } else if (auto err = writeValueArg(value, false)) {
    return err;
  }
  if (auto err = formatType(field, op, kind)) return err;
  if (grouped) Cmd += ')';
  return {};
}

// Adds the type half of a comparison. Equality with "5" gets an AND that requires 'string', so the
// number 5 does not match. $ne 5 gets an OR with IS DISTINCT FROM 'number', so the text "5" and a
// missing field, whose type is null, both match.
lib::Error Statement::formatType(std::string_view field, std::string_view op, RHSKind kind) {
  if (isStructuredData_ || field == kColumnUser || field == kColumnKey || field == kColumnId) return {};
  if ((kind != RHSString && kind != RHSNumber) || isRegexOperator(op)) return {};
  Cmd += op == kOpDistinct ? " OR jsonb_typeof(" : " AND jsonb_typeof(";
  if (auto err = formatFieldAndType(field, kind, true)) return err;
  Cmd += op == kOpDistinct ? ") IS DISTINCT FROM " : ")=";
  AppendQuotedLiteral(Cmd, kind == RHSString ? "string" : "number");
  return {};
}

lib::Error Statement::formatInOperator(std::string_view field, RHSKind kind, const json::Array& values) {
  if (isKeyColumn(field) && kind != RHSString) {
    writeConstantKeyCondition(false);
    return {};
  }
  if (auto err = formatFieldAndType(field, kind, false)) return err;
  Cmd += kOpIn;
  return appendInValues(field, kind, values);
}

// Binds each value to its own placeholder: two folded texts give (LOWER($1),LOWER($2)), or ($1,$2)
// when assumeLower is on. The list must not be empty, as () is invalid SQL; formatComparison has
// already refused that.
lib::Error Statement::appendInValues(std::string_view field, RHSKind kind, const json::Array& values) {
  const bool foldText = kind == RHSString && !isFieldCaseSensitive(field);
  const bool assumeLower = switches_.AssumeLowerCaseForCaseInsensitive;
  Cmd += '(';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) Cmd += ',';
    const bool lowerPlaceholder = !assumeLower && foldText;
    if (lowerPlaceholder) Cmd += "LOWER(";
    if (auto err = writeValueArg(values[i], assumeLower && foldText)) return err;
    if (lowerPlaceholder) Cmd += ')';
  }
  Cmd += ')';
  return {};
}

lib::Error Statement::formatInOperatorWithTypeofCheck(std::string_view field, const json::Array& values) {
  // Bound before any text is written, so a failure here leaves Cmd untouched. Both halves below
  // use this one argument.
  auto p = addArrayParam(values);
  if (!p) return p.error();
  // The type test keeps ?| to arrays, since on an object it would match member names. Other values
  // are compared with = ANY. A missing field has a null type, so neither half holds and the record
  // is left out.
  Cmd += "((jsonb_typeof(";
  if (auto err = formatField(field)) return err;
  Cmd += ") = 'array' AND ";
  if (auto err = formatField(field)) return err;
  Cmd += " ?| ";
  writePlaceholder(*p);
  Cmd += "::text[]) OR (jsonb_typeof(";
  if (auto err = formatField(field)) return err;
  Cmd += ") != 'array' AND ";
  if (auto err = formatFieldAndType(field, RHSString, false)) return err;
  Cmd += " = ANY(";
  writePlaceholder(*p);
  Cmd += "::text[])))";
  return {};
}

}  // namespace ambry
