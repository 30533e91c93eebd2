/*
 * Checks the SQL text and positional arguments that ParseWhere produces from JSON query documents,
 * and the errors it returns for queries it refuses. One table pairs a query and its settings with
 * the expected WHERE text and arguments; it drives two tests, one comparing strings and one having
 * a PostgreSQL server plan the same statements. A second table pairs bad queries with the expected
 * error code and message. Statements for both tables come from one helper, so a new setting has to
 * be applied there to take effect. Expected strings are exact: a change in spacing, grouping or
 * argument order fails a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/query/exec_fixture_test.h"
#include "ambry/query/statement.h"
#include "lib/json/value.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace json = lib::json;

// Settings a table row applies to a Statement before parsing. The rows fill it with designated
// initializers, which must name members in declaration order, so moving assumeLower above
// caseInsensitive would stop kCIAssumeLower from compiling. A member left out keeps the default
// written here, and knownScalar is the one that starts as true.
struct Mode {
  // Affects text comparisons and patterns. Numbers keep their plain form, and the owner column
  // does too: {"_user": "U"} still gives _user=$1 with the argument U unchanged.
  bool caseInsensitive = false;
  bool mvl = false;      // multi-value matching
  bool unfold = false;   // JSONPath array unfolding (else the CTE)
  // Makes a difference in the rows that also set mvl and unfold: {"time": {"$gt": 5}} becomes a
  // plain jsonb comparison with $1 when true, and the JSONPath test '$ > 5' without arguments when
  // false.
  bool knownScalar = true;
  // Treats the stored text as lower case already, so the column is read without LOWER() and just
  // the argument is lowered.
  bool assumeLower = false;
  // Member names become quoted columns instead of paths into _doc, without a type check. A double
  // quote in the name is doubled, so the member n"x is written "n""x".
  bool structured = false;
};

// Turns a Mode into a Statement ready for ParseWhere. Cmd is still empty afterwards, which is why
// the string tests can compare it with the WHERE text alone; callers that want a full statement
// set Cmd themselves before parsing.
Statement makeStatement(const Mode& m) {
  Statement s("select");
  TranslationSwitches sw;
  sw.UseJsonpathToUnfoldArrays = m.unfold;
  sw.UseKnownScalarFieldOptimization = m.knownScalar;
  sw.AssumeLowerCaseForCaseInsensitive = m.assumeLower;
  s.setSwitches(sw);
  // The unfold setting goes in twice, as a switch above and as the last argument here. The two
  // have to agree for a row to test one consistent mode. The schema and table names match the
  // collection table that the server test creates.
  s.EnableArrayPathFiltering("app", "table", m.unfold);
  if (m.mvl) s.setJsonContainmentOp();
  if (m.caseInsensitive) s.CaseInsensitive();
  s.setStructuredData(m.structured);
  return s;
}

// Arguments as "kind:text" so that a text and a JSON document differ.
std::vector<std::string> argTexts(const Statement& s) {
  // Filled in the order of s.Args, so the element at index 0 belongs to $1, index 1 to $2 and so
  // on.
  std::vector<std::string> out;
  for (const Arg& a : s.Args) {
    // The kind matters because the server resolves types from it: the number 5 shows as num:5, the
    // text 5 as plain 5, and a JSON null as json:null. Kinds not listed here get no prefix. The
    // "x" element of a dotted $in list that holds an array therefore appears with its JSON quotes
    // but without json:, since it is passed as a text argument.
    std::string prefix = std::holds_alternative<JsonParam>(a)    ? "json:"
                         : std::holds_alternative<ArrayParam>(a) ? "array:"
                         : std::holds_alternative<bool>(a)       ? "bool:"
                         : std::holds_alternative<json::Number>(a) ? "num:"
                                                                   : "";
    // The result wraps an optional, so both layers are tested before the double dereference. A
    // failed conversion and an absent value both read as NULL in the output.
    auto text = ArgText(a);
    out.push_back(prefix + (text.ok() && text->has_value() ? **text : std::string("NULL")));
  }
  return out;
}

// Parses the JSON of a table row. Malformed JSON is reported as a failure of the running test but
// does not stop it; the caller then gets a default Value.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  // The streamed message is evaluated just when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Message();
  return v.ok() ? *v : json::Value();
}

// One accepted query with its expected translation. The rows are used by both the string test and
// the server test, so where has to be the exact output and also valid SQL against the tables
// created below.
struct Case {
  const char* name;
  Mode mode;
  const char* query;
  // Several quoting layers meet here. For the dotted pattern \d"' the JSONPath string escapes the
  // backslash and the double quote, giving \\d\", then SQL doubles the single quote, giving
  // \\d\"''; the C++ literal escapes the result once more. A placeholder may occur twice, as in
  // the forms that test a path and its array elements with the same $1.
  const char* where;  // text after " WHERE "; empty: no WHERE at all
  std::vector<std::string> args;
};

// Shows why comparisons carry a type check. ->> yields text, so a stored number 5 and a stored
// text "5" read the same and jsonb_typeof has to tell them apart. Numbers are compared as jsonb,
// which orders values of different types too, so _doc->'a'>$1 alone would also match a boolean or
// an object.
constexpr Mode kDefault{};
// Both sides are wrapped in LOWER() and the argument stays as given: X is passed as X. Patterns
// differ and are lowered before they are passed, because escapes such as \D must keep their case.
constexpr Mode kCI{.caseInsensitive = true};
// With {"a": "X"} the SQL is the same as in the default mode and the argument is x. Elements of a
// $in list that are not text pass through, so ["X", 2] becomes x and num:2.
constexpr Mode kCIAssumeLower{.caseInsensitive = true, .assumeLower = true};
// Text equality becomes _doc->'a' ?| array[$1], which is true for the text itself and for an array
// containing it. $in needs two branches, one for arrays and one for single values, sharing a
// text[] argument, so a non-text element is refused. Range operators keep their ordinary form.
constexpr Mode kMvl{.mvl = true};
// Containment compares stored strings as they are, so the argument is lowered and no LOWER()
// surrounds the column. $ne has no containment form and goes back to LOWER() on both sides.
constexpr Mode kMvlCI{.caseInsensitive = true, .mvl = true};
// Dotted fields are split: the first member is reached with -> and the rest becomes a JSONPath, so
// {"a.b": 5} gives _doc->'a' @@ '$."b" == 5' with the value in the text and no argument. That row
// reads the same with this setting off. Arrays and objects still travel as arguments.
constexpr Mode kUnfold{.unfold = true};
constexpr Mode kUnfoldCI{.caseInsensitive = true, .unfold = true};
// Both settings together extend the JSONPath form to top-level fields. They also change what an
// object means: {"a": {}} and {"a": {"b": 1}} are equality with that object here, while in the
// default mode both are refused for lack of an operator. Plain text equality stays containment.
constexpr Mode kMvlUnfold{.mvl = true, .unfold = true};
constexpr Mode kMvlUnfoldCI{.caseInsensitive = true, .mvl = true, .unfold = true};
// The counterpart of kMvlUnfold for fields that isKnownScalarField accepts; the two rows for
// "time" differ in this setting alone.
constexpr Mode kMvlUnfoldNoScalar{.mvl = true, .unfold = true, .knownScalar = false};

// Returns the shared rows, built on the first call and kept for the rest of the program, so the
// loops can hold references into them. A row in structured mode may name just the columns of
// app.structured, since the server test has to resolve them; members of _doc need no such
// preparation.
const std::vector<Case>& cases() {
  // Negated rows depend on SQL's three-valued logic. Take {"a": {"$not": {"$gt": 1}}} and a
  // document without a: the comparison is NULL and _doc ? 'a' is false, NULL AND false is false,
  // and NOT makes it true, so the document matches. Without the existence test the result would
  // stay NULL and drop it. IS DISTINCT FROM, and IS NOT TRUE around a JSONPath test, keep such
  // documents for $ne in the same way. The owner is a column, so its $not has no existence test.
  static const std::vector<Case> k = {
      // Plain comparisons and their type checks.
      {"text equality", kDefault, R"j({"a": "x"})j", "_doc->>'a'=$1 AND jsonb_typeof(_doc->'a')='string'", {"x"}},
      {"number equality", kDefault, R"j({"a": 5})j", "_doc->'a'=$1 AND jsonb_typeof(_doc->'a')='number'", {"num:5"}},
      {"exact decimal kept", kDefault, R"j({"a": 1.50e3})j", "_doc->'a'=$1 AND jsonb_typeof(_doc->'a')='number'",
       {"num:1.50e3"}},
      {"boolean has no type check", kDefault, R"j({"a": true})j", "_doc->'a'=$1", {"bool:true"}},
      {"array equality", kDefault, R"j({"a": [1, "<"]})j", "_doc->'a'=$1", {"json:[1,\"\\u003c\"]"}},
      {"object through $eq", kDefault, R"j({"a": {"$eq": {"y": 1, "x": 2}}})j", "_doc->'a'=$1",
       {"json:{\"x\":2,\"y\":1}"}},
      {"$ne text", kDefault, R"j({"a": {"$ne": "x"}})j",
       "(_doc->>'a' IS DISTINCT FROM $1 OR jsonb_typeof(_doc->'a') IS DISTINCT FROM 'string')", {"x"}},
      {"null is grouped", kDefault, R"j({"a": null})j", "(_doc->'a'=$1 OR _doc->'a' IS NULL)", {"json:null"}},
      {"null beside the owner filter", kDefault, R"j({"_user": "u", "a": null})j",
       "_user=$1 AND (_doc->'a'=$2 OR _doc->'a' IS NULL)", {"u", "json:null"}},
      {"$ne null", kDefault, R"j({"a": {"$ne": null}})j", "(_doc->'a' IS DISTINCT FROM $1 OR _doc->'a' IS NULL)",
       {"json:null"}},
      {"range operators", kDefault, R"j({"a": {"$gt": 1, "$lte": 5}})j",
       "_doc->'a'>$1 AND jsonb_typeof(_doc->'a')='number' AND _doc->'a'<=$2 AND jsonb_typeof(_doc->'a')='number'",
       {"num:1", "num:5"}},
      {"$gte and $lt text", kDefault, R"j({"a": {"$gte": "a", "$lt": "b"}})j",
       "_doc->>'a'>=$1 AND jsonb_typeof(_doc->'a')='string' AND _doc->>'a'<$2 AND jsonb_typeof(_doc->'a')='string'",
       {"a", "b"}},
      {"quote in a member name", kDefault, R"j({"it's": "x"})j",
       "_doc->>'it''s'=$1 AND jsonb_typeof(_doc->'it''s')='string'", {"x"}},
      {"dotted path with special character", kDefault, R"j({"a.b(": "x"})j",
       "_doc#>>'{\"a\",\"b(\"}'=$1 AND jsonb_typeof(_doc#>'{\"a\",\"b(\"}')='string'", {"x"}},
      {"case-insensitive text", kCI, R"j({"a": "X"})j",
       "LOWER(_doc->>'a')=LOWER($1) AND jsonb_typeof(_doc->'a')='string'", {"X"}},
      {"case-insensitive with lower-case data", kCIAssumeLower, R"j({"a": "X\u00c9"})j",
       "_doc->>'a'=$1 AND jsonb_typeof(_doc->'a')='string'", {"x\u00e9"}},
      {"case-insensitive number", kCI, R"j({"a": 5})j", "_doc->'a'=$1 AND jsonb_typeof(_doc->'a')='number'",
       {"num:5"}},
      {"structured data column", {.structured = true}, R"j({"name": "x", "n\"x": 1})j",
       "\"name\"=$1 AND \"n\"\"x\"=$2", {"x", "num:1"}},

      // Key columns.
      {"owner", kCI, R"j({"_user": "U"})j", "_user=$1", {"U"}},
      {"key against a number", kDefault, R"j({"_key": 5})j", "$1", {"bool:false"}},
      {"key distinct from a number", kDefault, R"j({"_key": {"$ne": 5}})j", "$1", {"bool:true"}},
      {"key $ne text", kDefault, R"j({"_key": {"$ne": "k"}})j", "(_key IS DISTINCT FROM $1)", {"k"}},
      {"key $in numbers", kDefault, R"j({"_key": {"$in": [1, 2]}})j", "$1", {"bool:false"}},
      {"key $in texts", kMvl, R"j({"_key": {"$in": ["a", "b"]}})j", "_key IN ($1,$2)", {"a", "b"}},

      // $in.
      {"$in", kDefault, R"j({"a": {"$in": ["x", "y"]}})j", "_doc->>'a' IN ($1,$2)", {"x", "y"}},
      {"$in case-insensitive", kCI, R"j({"a": {"$in": ["X", "y"]}})j", "LOWER(_doc->>'a') IN (LOWER($1),LOWER($2))",
       {"X", "y"}},
      {"$in lower-case data", kCIAssumeLower, R"j({"a": {"$in": ["X", 2]}})j", "_doc->>'a' IN ($1,$2)",
       {"x", "num:2"}},
      {"$in numbers", kDefault, R"j({"a": {"$in": [1, 2.5]}})j", "_doc->'a' IN ($1,$2)", {"num:1", "num:2.5"}},

      // Regular expressions.
      {"regex", kDefault, R"j({"a": {"$regex": "^x"}})j", "_doc->>'a' ~ $1", {"^x"}},
      {"regex with option i", kDefault, R"j({"a": {"$regex": "^x", "$options": "i"}})j", "_doc->>'a' ~* $1", {"^x"}},
      {"regex with empty options", kDefault, R"j({"a": {"$regex": "^x", "$options": ""}})j", "_doc->>'a' ~ $1",
       {"^x"}},
      // The pattern is lowered here, escapes kept: LOWER($1) would turn \D into \d.
      {"regex case-insensitive", kCI, R"j({"a": {"$regex": "^X\\D\\S\\W\\B"}})j", "LOWER(_doc->>'a') ~ $1",
       {"^x\\D\\S\\W\\B"}},
      {"regex case-insensitive with lower-case data", kCIAssumeLower, R"j({"a": {"$regex": "^X\\D"}})j",
       "_doc->>'a' ~ $1", {"^x\\D"}},
      {"regex with another operator", kDefault, R"j({"a": {"$gt": "a", "$regex": "x"}})j",
       "_doc->>'a' ~ $1 AND _doc->>'a'>$2 AND jsonb_typeof(_doc->'a')='string'", {"x", "a"}},
      {"valid quantifiers", kDefault, R"j({"a": {"$regex": "(?:a)+a{2}[*]\\*"}})j", "_doc->>'a' ~ $1",
       {"(?:a)+a{2}[*]\\*"}},

      // Logical operators.
      {"$or", kDefault, R"j({"$or": [{"a": 1}, {"b": "x"}]})j",
       "((_doc->'a'=$1 AND jsonb_typeof(_doc->'a')='number') OR (_doc->>'b'=$2 AND jsonb_typeof(_doc->'b')='string'))",
       {"num:1", "x"}},
      {"$and skips empty entries", kDefault, R"j({"$and": [{"a": 1}, {}, {"b": true}]})j",
       "((_doc->'a'=$1 AND jsonb_typeof(_doc->'a')='number') AND (_doc->'b'=$2))", {"num:1", "bool:true"}},
      {"$and with a member before it", kDefault, R"j({"c": true, "$and": [{"a": true}]})j",
       "_doc->'c'=$1 AND ((_doc->'a'=$2))", {"bool:true", "bool:true"}},
      {"empty $or", kDefault, R"j({"$or": []})j", "TRUE", {}},
      {"$or with an empty entry", kDefault, R"j({"$or": [{}, {"a": 1}]})j", "TRUE", {}},
      {"$and of empty entries", kDefault, R"j({"$and": [{}, {}]})j", "TRUE", {}},
      {"$not", kDefault, R"j({"$not": {"a": true}})j", "(NOT (_doc->'a'=$1))", {"bool:true"}},
      {"empty $not", kDefault, R"j({"$not": {}})j", "", {}},
      {"empty document", kDefault, R"j({})j", "", {}},
      {"empty $not beside a condition", kDefault, R"j({"$not": {}, "a": true})j", "_doc->'a'=$1", {"bool:true"}},
      {"$or with an empty entry after a full one", kDefault, R"j({"$or": [{"a": 1}, {}]})j", "TRUE", {}},

      // Field-level $not and its existence test.
      {"$not on a member", kDefault, R"j({"a": {"$not": {"$gt": 1}}})j",
       "(NOT ((_doc->'a'>$1 AND jsonb_typeof(_doc->'a')='number') AND _doc ? 'a'))", {"num:1"}},
      {"$not on a quoted member", kDefault, R"j({"it's": {"$not": {"$eq": true}}})j",
       "(NOT ((_doc->'it''s'=$1) AND _doc ? 'it''s'))", {"bool:true"}},
      {"$not on a dotted path", kDefault, R"j({"a.b": {"$not": {"$eq": 1}}})j",
       "(NOT ((_doc->'a' @@ '$.\"b\" == 1') AND jsonb_path_exists(_doc, '$.\"a\".\"b\"')))", {}},
      {"$not on a dotted path with special character", kDefault, R"j({"a.b(": {"$not": {"$eq": true}}})j",
       "(NOT ((_doc#>'{\"a\",\"b(\"}'=$1) AND _doc#>'{\"a\",\"b(\"}' IS NOT NULL))", {"bool:true"}},
      {"$not on a special dotted path under JSONPath switches", kMvlUnfold, R"j({"a.b(": {"$not": {"$eq": 1}}})j",
       "(NOT ((_doc->'a' @@ '$.\"b(\" == 1') AND (jsonb_path_exists(_doc, '$.\"a\".\"b(\"') OR "
       "_doc#>'{\"a\",\"b(\"}' IS NOT NULL)))",
       {}},
      {"$not on the owner", kDefault, R"j({"_user": {"$not": {"$eq": "u"}}})j", "(NOT ((_user=$1)))", {"u"}},
      {"$not with regex", kDefault, R"j({"a": {"$not": {"$regex": "x"}}})j", "(NOT ((_doc->>'a' ~ $1) AND _doc ? 'a'))",
       {"x"}},

      // Multi-value matching without JSONPath unfolding.
      {"containment", kMvl, R"j({"a": "x"})j", "_doc->'a' ?| array[$1]", {"x"}},
      {"containment case-insensitive", kMvlCI, R"j({"a": "X"})j", "_doc->'a' ?| array[$1]", {"x"}},
      {"$in with typeof", kMvl, R"j({"a": {"$in": ["x", "y"]}})j",
       "((jsonb_typeof(_doc->'a') = 'array' AND _doc->'a' ?| $1::text[]) OR (jsonb_typeof(_doc->'a') != 'array' "
       "AND _doc->>'a' = ANY($1::text[])))",
       {"array:{\"x\",\"y\"}"}},
      {"$in with typeof case-insensitive", kMvlCI, R"j({"a": {"$in": ["X"]}})j",
       "((jsonb_typeof(_doc->'a') = 'array' AND _doc->'a' ?| $1::text[]) OR (jsonb_typeof(_doc->'a') != 'array' "
       "AND LOWER(_doc->>'a') = ANY($1::text[])))",
       {"array:{\"x\"}"}},
      {"multi-value distinct", kMvl, R"j({"a": {"$ne": "x"}})j", "_doc->>'a' IS DISTINCT FROM $1", {"x"}},
      {"multi-value distinct case-insensitive", kMvlCI, R"j({"a": {"$ne": "X"}})j",
       "LOWER(_doc->>'a') IS DISTINCT FROM LOWER($1)", {"X"}},
      {"multi-value range keeps its operator", kMvl, R"j({"a": {"$gt": "x"}})j",
       "_doc->>'a'>$1 AND jsonb_typeof(_doc->'a')='string'", {"x"}},
      {"multi-value range operators keep their meaning", kMvl, R"j({"a": {"$gte": "b", "$lt": "d", "$lte": "c"}})j",
       "_doc->>'a'>=$1 AND jsonb_typeof(_doc->'a')='string' AND _doc->>'a'<$2 AND jsonb_typeof(_doc->'a')='string' "
       "AND _doc->>'a'<=$3 AND jsonb_typeof(_doc->'a')='string'",
       {"b", "d", "c"}},
      {"multi-value range case-insensitive", kMvlCI, R"j({"a": {"$gt": "X"}})j",
       "LOWER(_doc->>'a')>LOWER($1) AND jsonb_typeof(_doc->'a')='string'", {"X"}},
      {"multi-value range on a special field", kMvl, R"j({"a(": {"$lt": "x"}})j",
       "_doc->>'a('<$1 AND jsonb_typeof(_doc->'a(')='string'", {"x"}},
      {"multi-value range under JSONPath switches", kMvlUnfold, R"j({"a": {"$gt": "x"}})j",
       "_doc->'a' @@ '$ > \"x\"'", {}},
      {"multi-value number", kMvl, R"j({"a": 5})j", "_doc->'a'=$1 AND jsonb_typeof(_doc->'a')='number'", {"num:5"}},
      {"multi-value regex takes JSONPath", kMvl, R"j({"a": {"$regex": "^x"}})j", "_doc->'a' @@ '$ like_regex \"^x\"'",
       {}},
      {"multi-value regex on special field", kMvl, R"j({"a(": {"$regex": "^x"}})j", "_doc->>'a(' ~ $1", {"^x"}},
      {"multi-value regex on special field case-insensitive", kMvlCI,
       R"j({"a(": {"$regex": "^X\\D", "$options": "i"}})j", "LOWER(_doc->>'a(') ~* $1", {"^x\\D"}},
      {"multi-value regex on special field under JSONPath switches", kMvlUnfold, R"j({"a(": {"$regex": "^x"}})j",
       "_doc->'a(' @@ '$ like_regex \"^x\"'", {}},

      // JSONPath predicate check (multi-value matching and unfolding).
      {"known scalar field", kMvlUnfold, R"j({"time": {"$gt": 5}})j", "(_doc->'time' > to_jsonb($1::numeric))",
       {"num:5"}},
      {"known scalar text", kMvlUnfoldCI, R"j({"create_time": {"$lte": "2020-A"}})j",
       "(LOWER(_doc->>'create_time') <= $1)", {"2020-a"}},
      {"known scalar switched off", kMvlUnfoldNoScalar, R"j({"time": {"$gt": 5}})j", "_doc->'time' @@ '$ > 5'", {}},
      {"unknown field range", kMvlUnfold, R"j({"other": {"$gt": 5}})j", "_doc->'other' @@ '$ > 5'", {}},
      {"top-level predicate", kMvlUnfold, R"j({"a": 5})j", "_doc->'a' @@ '$ == 5'", {}},
      {"top-level boolean", kMvlUnfold, R"j({"a": false})j", "_doc->'a' @@ '$ == false'", {}},
      {"top-level text stays containment", kMvlUnfold, R"j({"a": "x"})j", "_doc->'a' ?| array[$1]", {"x"}},
      {"top-level $ne text", kMvlUnfold, R"j({"a": {"$ne": "x"}})j", "(_doc->'a' @@ '$ == \"x\"') IS NOT TRUE", {}},
      {"top-level $in mixed", kMvlUnfold, R"j({"a": {"$in": ["x", 1]}})j", "_doc->'a' @@ '$ == \"x\" || $ == 1'", {}},
      {"object equality", kMvlUnfold, R"j({"a": {"b": 1}})j",
       "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\"') WHERE jsonb_path_query=$1) OR EXISTS (SELECT 1 FROM "
       "jsonb_path_query(_doc, '$.\"a\"[*]') WHERE jsonb_path_query=$1))",
       {"json:{\"b\":1}"}},
      {"empty object equality", kMvlUnfold, R"j({"a": {}})j",
       "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\"') WHERE jsonb_path_query=$1) OR EXISTS (SELECT 1 FROM "
       "jsonb_path_query(_doc, '$.\"a\"[*]') WHERE jsonb_path_query=$1))",
       {"json:{}"}},
      {"owner under JSONPath switches", kMvlUnfold, R"j({"_user": "u"})j", "_user=$1", {"u"}},

      // Array paths: the JSONPath forms for dotted fields.
      {"dotted number", kUnfold, R"j({"a.b": 5})j", "_doc->'a' @@ '$.\"b\" == 5'", {}},
      {"dotted under the CTE", kDefault, R"j({"a.b": 5})j", "_doc->'a' @@ '$.\"b\" == 5'", {}},
      {"dotted text case-insensitive", kUnfoldCI, R"j({"a.b": "X"})j", "_doc->'a' @@ '$.\"b\" == \"x\"'", {}},
      {"dotted null", kUnfold, R"j({"a.b": null})j",
       "(_doc->'a' @@ '$.\"b\" == null' OR NOT jsonb_path_exists(_doc, '$.\"a\".\"b\"'))", {}},
      {"dotted $gt null", kUnfold, R"j({"a.b": {"$gt": null}})j", "_doc->'a' @@ '$.\"b\" > null'", {}},
      {"dotted $ne", kUnfold, R"j({"a.b": {"$ne": 5}})j", "(_doc->'a' @@ '$.\"b\" == 5') IS NOT TRUE", {}},
      {"dotted $ne null", kUnfold, R"j({"a.b": {"$ne": null}})j",
       "(_doc->'a' @@ '$.\"b\" == null' OR NOT jsonb_path_exists(_doc, '$.\"a\".\"b\"')) IS NOT TRUE", {}},
      {"dotted $in", kUnfold, R"j({"a.b": {"$in": [1, "x", null]}})j",
       "(_doc->'a' @@ '$.\"b\" == 1 || $.\"b\" == \"x\" || $.\"b\" == null' OR NOT jsonb_path_exists(_doc, "
       "'$.\"a\".\"b\"'))",
       {}},
      {"dotted empty $in", kUnfold, R"j({"a.b": {"$in": []}})j", "FALSE", {}},
      {"dotted regex", kUnfold, R"j({"a.b": {"$regex": "^x", "$options": "i"}})j",
       "_doc->'a' @@ '$.\"b\" like_regex \"^x\" flag \"i\"'", {}},
      {"dotted regex case-insensitive keeps escapes", kUnfoldCI, R"j({"a.b": {"$regex": "^X\\D"}})j",
       "_doc->'a' @@ '$.\"b\" like_regex \"^x\\\\D\"'", {}},
      {"dotted regex escapes", kUnfold, R"j({"a.b": {"$regex": "\\d\"'"}})j",
       "_doc->'a' @@ '$.\"b\" like_regex \"\\\\d\\\"''\"'", {}},
      {"dotted array", kUnfold, R"j({"a.b": [1, 2]})j",
       "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"') WHERE jsonb_path_query=$1) OR EXISTS (SELECT "
       "1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"[*]') WHERE jsonb_path_query=$1))",
       {"json:[1,2]"}},
      {"dotted array $gt", kUnfold, R"j({"a.b": {"$gt": [1]}})j",
       "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"') WHERE jsonb_path_query>$1 AND "
       "jsonb_typeof(jsonb_path_query)='array') OR EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"[*]') "
       "WHERE jsonb_path_query>$1 AND jsonb_typeof(jsonb_path_query)='array'))",
       {"json:[1]"}},
      {"dotted object $ne", kUnfold, R"j({"a.b": {"$ne": {"c": 1}}})j",
       "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"') WHERE jsonb_path_query=$1) OR EXISTS (SELECT "
       "1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"[*]') WHERE jsonb_path_query=$1)) IS NOT TRUE",
       {"json:{\"c\":1}"}},
      {"dotted $in with array element", kUnfoldCI, R"j({"a.b": {"$in": [[1], "X", null, 2]}})j",
       "((EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"') WHERE jsonb_path_query IN ($1,$2,$3,$4)) OR "
       "EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a\".\"b\"[*]') WHERE jsonb_path_query IN ($1,$2,$3,$4))) "
       "OR NOT jsonb_path_exists(_doc, '$.\"a\".\"b\"'))",
       {"json:[1]", "\"x\"", "json:null", "num:2"}},
      {"quote in a dotted path", kUnfold, R"j({"a'.b'c": [1]})j",
       "(EXISTS (SELECT 1 FROM jsonb_path_query(_doc, '$.\"a''\".\"b''c\"') WHERE jsonb_path_query=$1) OR EXISTS "
       "(SELECT 1 FROM jsonb_path_query(_doc, '$.\"a''\".\"b''c\"[*]') WHERE jsonb_path_query=$1))",
       {"json:[1]"}},
      {"quote in a dotted path with null", kUnfold, R"j({"a'.b'c": null})j",
       "(_doc->'a''' @@ '$.\"b''c\" == null' OR NOT jsonb_path_exists(_doc, '$.\"a''\".\"b''c\"'))", {}},
      // A member name ending in a backslash must not end the JSONPath string.
      {"backslash in a JSONPath member", kMvlUnfold, R"j({"a.b\\": 1})j", "_doc->'a' @@ '$.\"b\\\\\" == 1'", {}},
      {"quote in a JSONPath member", kMvlUnfold, R"j({"a.b\"c": 1})j", "_doc->'a' @@ '$.\"b\\\"c\" == 1'", {}},
      {"control character in a JSONPath member", kMvlUnfold, R"j({"a.b\n": 1})j", "_doc->'a' @@ '$.\"b\\n\" == 1'",
       {}},
  };
  return k;
}

// Compares text and arguments without a server, so it pins the exact form but not whether
// PostgreSQL accepts it; the Explain test covers that.
TEST(ParseWhereTest, WritesEveryForm) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Statement s = makeStatement(c.mode);
    json::Value q = parse(c.query);
    lib::Error err = s.ParseWhere(q);
    // An unexpected error leaves the whole test, so later rows are not run. The comparisons below
    // are expectations and let the loop go on.
    ASSERT_FALSE(err) << err.Message();
    // An empty where means no WHERE keyword at all, as for {} and {"$not": {}}. That differs from
    // a $or that is empty or has an empty entry, which writes WHERE TRUE: an entry without
    // conditions holds for every row, so the whole alternative does.
    EXPECT_EQ(s.Cmd, std::string(c.where).empty() ? std::string() : " WHERE " + std::string(c.where));
    // Also catches leftovers. {"$or": [{"a": 1}, {}]} reads TRUE and must end with no arguments,
    // although its first entry alone would add num:1; a surplus argument would shift the numbers
    // of the placeholders after it.
    EXPECT_EQ(argTexts(s), c.args);
  }
}

// Every form above is planned by the server: the text parses, the argument
// types resolve and the JSONPath literals compile.
class ParseWhereOnPostgresTest : public testing::PostgresTest {
 protected:
  // Runs once for the suite. It hides the base class function of the same name, so the base setup
  // happens only through the explicit call, and it comes first because ConnInfo() is read right
  // after it.
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    conn_ = PQconnectdb(ConnInfo().c_str());
    // PQconnectdb also returns a connection object when connecting fails, so the status has to be
    // checked. That object still needs PQfinish, which the teardown calls.
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    // The order matters: both tables live in the schema app, so it is created first. The second
    // table supplies the columns name and n"x that the structured row refers to.
    for (const std::string& sql :
         {std::string("CREATE SCHEMA app"), CreateCollectionTableSql("app", "table"),
          std::string("CREATE TABLE app.structured (name text, \"n\"\"x\" numeric)")}) {
      QueryRows r = ExecWithArgs(conn_, sql, {});
      ASSERT_EQ(r.error, "") << sql;
    }
  }
  // Undoes the setup in reverse, closing the connection before the base class teardown runs.
  static void TearDownTestSuite() {
    PQfinish(conn_);
    conn_ = nullptr;
    PostgresTest::TearDownTestSuite();
  }
  // One connection shared by the tests of this suite, opened and closed by the suite functions; it
  // is null outside that span.
  static PGconn* conn_;
};

PGconn* ParseWhereOnPostgresTest::conn_ = nullptr;

// No rows are inserted into the tables, so this shows that the statements can be planned, not
// which documents they match.
TEST_F(ParseWhereOnPostgresTest, EveryFormPassesExplain) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Statement s = makeStatement(c.mode);
    // Set before parsing because ParseWhere appends to Cmd; assigning it afterwards would discard
    // the WHERE text. The name table is a reserved word in SQL and has to stay quoted.
    s.Cmd = c.mode.structured ? "SELECT name FROM app.structured" : "SELECT _key FROM app.\"table\"";
    ASSERT_FALSE(s.ParseWhere(parse(c.query)));
    // The whole Statement is handed over, since the server needs the arguments as well as the text
    // to resolve the placeholders. An empty string means it reported no error.
    EXPECT_EQ(ExplainError(conn_, s), "");
  }
}

TEST(ParseWhereTest, PlaceholdersFollowTheText) {
  // The text continues a statement that already has arguments.
  Statement s = makeStatement(kDefault);
  s.Cmd = "SELECT 1 FROM t";
  // Takes $1, so numbering in the parsed part has to start at $2. The text uses a $2, the list $3
  // and $4, and the null $5, which makes five arguments with this one.
  s.appendArg(std::string("earlier"));
  ASSERT_FALSE(s.ParseWhere(parse(R"j({"a": "x", "b": {"$in": [1, 2]}, "c": null})j")));
  EXPECT_EQ(s.Cmd,
            "SELECT 1 FROM t WHERE _doc->>'a'=$2 AND jsonb_typeof(_doc->'a')='string' AND _doc->'b' IN ($3,$4) AND "
            "(_doc->'c'=$5 OR _doc->'c' IS NULL)");
  EXPECT_EQ(s.Args.size(), 5u);
}

// One refused query. Code and message are both compared exactly, so rewording an error in the
// translation means changing its row here.
struct ErrorCase {
  const char* name;
  Mode mode;
  // The j delimiter is needed as well as the raw string: the pattern (+a) is followed by a double
  // quote, and that pair would end a raw string without a delimiter.
  const char* query;
  const char* code;
  // Offending values are spelled in different ways: as JSON after "Invalid syntax for field", with
  // their type as in number(5) for $in, and quoted with \x00 for a field name that holds a NUL.
  const char* message;
};

TEST(ParseWhereTest, RefusesBadQueries) {
  // Several rows are the refused neighbours of accepted ones. An empty entry {} in $or is fine,
  // but {"$not": {}} there is an error, although it is accepted at the top level. An empty $in is
  // refused for a plain field and reads FALSE for a dotted one. In a|{2} the bound follows an
  // alternation and has nothing to repeat, while in a{2} it repeats the a. NUL characters are
  // refused in names and values because PostgreSQL text and jsonb cannot hold them.
  const std::vector<ErrorCase> errorCases = {
      {"reserved _id", kDefault, R"j({"_id": 1})j", "ReservedFieldNotAllowed",
       "Use of reserved internal field '_id' not allowed"},
      {"reserved _doc", kDefault, R"j({"_doc": 1})j", "ReservedFieldNotAllowed",
       "Use of reserved internal field '_doc' not allowed"},
      {"$or entry", kDefault, R"j({"$or": [1]})j", "InvalidQuery", "$or entries need to be full objects"},
      {"$and entry after a full one", kDefault, R"j({"$and": [{"a": 1}, 5]})j", "InvalidQuery",
       "$and entries need to be full objects"},
      {"$or not a list", kDefault, R"j({"$or": {}})j", "InvalidQuery", "$or needs a list of objects"},
      // Members that translate to no text.
      {"$or of a text", kDefault, R"j({"$or": "x"})j", "InvalidQuery", "$or needs a list of objects"},
      {"$and of a number", kDefault, R"j({"$and": 5})j", "InvalidQuery", "$and needs a list of objects"},
      {"empty operator object", kDefault, R"j({"a": {}, "b": true})j", "InvalidQuery",
       "Invalid syntax for field 'a': {}"},
      {"empty operator object under multi-value matching", kMvl, R"j({"a": {}})j", "InvalidQuery",
       "Invalid syntax for field 'a': {}"},
      {"empty operator object on a key column", kMvlUnfold, R"j({"_user": {}})j", "InvalidQuery",
       "Invalid syntax for field '_user': {}"},
      {"only $options", kDefault, R"j({"a": {"$options": "i"}})j", "InvalidQuery",
       "Invalid syntax for field 'a': {\"$options\":\"i\"}"},
      {"field $not with an empty object", kDefault, R"j({"a": {"$not": {}}})j", "InvalidQuery",
       "Invalid syntax for field 'a': {\"$not\":{}}"},
      {"field $not with an empty object beside a condition", kDefault, R"j({"a": {"$gt": 1, "$not": {}}})j",
       "InvalidQuery", "Invalid syntax for field 'a': {\"$gt\":1,\"$not\":{}}"},
      {"$or entry without a condition", kDefault, R"j({"$or": [{"b": 1}, {"a": {}}]})j", "InvalidQuery",
       "Invalid syntax for field 'a': {}"},
      {"$or entry of an empty $not", kDefault, R"j({"$or": [{"b": 1}, {"$not": {}}]})j", "InvalidQuery",
       "$or entries need to hold a condition: {\"$not\":{}}"},
      {"$and entry of an empty $not", kDefault, R"j({"$and": [{"$not": {}}]})j", "InvalidQuery",
       "$and entries need to hold a condition: {\"$not\":{}}"},
      {"$not of an empty $not", kDefault, R"j({"$not": {"$not": {}}})j", "InvalidQuery",
       "$not holds no condition: {\"$not\":{}}"},
      {"$not not an object", kDefault, R"j({"$not": 5})j", "InvalidQuery", "$not needs an object"},
      {"field $not not an object", kDefault, R"j({"a": {"$not": 5}})j", "InvalidQuery", "$not needs an object"},
      {"$regex not text", kDefault, R"j({"a": {"$regex": 5}})j", "InvalidQuery",
       "Expected string value for $regex command"},
      {"$or in a field", kDefault, R"j({"a": {"$or": []}})j", "InvalidQuery",
       "Invalid syntax for field 'a': {\"$or\":[]}"},
      {"unknown operator", kDefault, R"j({"a": {"$foo": 1}})j", "InvalidQuery", "Invalid query operator: $foo"},
      {"member without operator", kDefault, R"j({"a": {"b": 1}})j", "InvalidQuery", "Invalid query operator: b"},
      {"$options not text", kDefault, R"j({"a": {"$regex": "x", "$options": 1}})j", "InvalidQuery",
       "$options has to be a string"},
      {"$options m", kDefault, R"j({"a": {"$regex": "x", "$options": "m"}})j", "InvalidQuery",
       "invalid flag in regex $options: 'm'"},
      {"leading star", kDefault, R"j({"a": {"$regex": "*a"}})j", "InvalidQuery",
       "Invalid regex pattern for field 'a': quantifier '*' does not follow a repeatable expression"},
      {"plus after a group start", kDefault, R"j({"a": {"$regex": "(+a)"}})j", "InvalidQuery",
       "Invalid regex pattern for field 'a': quantifier '+' does not follow a repeatable expression"},
      {"bound after alternation", kDefault, R"j({"a": {"$regex": "a|{2}"}})j", "InvalidQuery",
       "Invalid regex pattern for field 'a': quantifier '{' does not follow a repeatable expression"},
      {"$in not a list", kDefault, R"j({"a": {"$in": 5}})j", "InvalidQuery", "Invalid query with '$in': number(5)"},
      {"$in empty", kDefault, R"j({"a": {"$in": []}})j", "InvalidQuery", "Invalid query with '$in': array([])"},
      {"$in non-text in typeof form", kMvl, R"j({"a": {"$in": ["x", 5]}})j", "InvalidQuery",
       "Expected string value in array: number(5)"},
      {"JSONPath $in not a list", kMvlUnfold, R"j({"a": {"$in": 5}})j", "InvalidQuery",
       "Invalid query with op ' IN ' and value 'number(5)'"},
      {"empty field", kDefault, R"j({"": 1})j", "InvalidQuery", "Invalid field identifier: "},
      {"dollar field", kDefault, R"j({"$foo": 1})j", "InvalidQuery", "Invalid field identifier: $foo"},
      {"dollar root of a path", kUnfold, R"j({"$a.b": 1})j", "InvalidQuery", "Invalid field identifier: $a"},
      {"empty root of a path", kUnfold, R"j({".b": 1})j", "InvalidQuery", "Invalid field identifier: "},
      {"NUL in a field", kDefault, R"j({"a\u0000b": 1})j", "InvalidQuery", "Invalid field identifier: \"a\\x00b\""},
      {"NUL in a dotted field", kUnfold, R"j({"a.b\u0000": 1})j", "InvalidQuery",
       "Invalid field identifier: \"a.b\\x00\""},
      {"NUL in a text", kDefault, R"j({"a": "x\u0000"})j", "InvalidQuery", "Query values cannot contain a null character"},
      {"NUL in containment", kMvl, R"j({"a": "\u0000"})j", "InvalidQuery", "Query values cannot contain a null character"},
      {"NUL in $in", kDefault, R"j({"a": {"$in": ["\u0000"]}})j", "InvalidQuery",
       "Query values cannot contain a null character"},
      {"NUL in typeof $in", kMvl, R"j({"a": {"$in": ["\u0000"]}})j", "InvalidQuery",
       "Query values cannot contain a null character"},
      {"NUL in a regex", kDefault, R"j({"a": {"$regex": "\u0000"}})j", "InvalidQuery",
       "Query values cannot contain a null character"},
      {"NUL in a JSONPath text", kUnfold, R"j({"a.b": "\u0000"})j", "InvalidQuery",
       "Query values cannot contain a null character"},
      {"NUL in an array", kDefault, R"j({"a": ["\u0000"]})j", "InvalidQuery",
       "Query values cannot contain a null character"},
      {"NUL in an object member", kMvlUnfold, R"j({"a": {"\u0000": 1}})j", "InvalidQuery",
       "Query values cannot contain a null character"},
      {"NUL in a $not field", kDefault, R"j({"a\u0000": {"$not": {"$eq": 1}}})j", "InvalidQuery",
       "Invalid field identifier: \"a\\x00\""},
  };
  for (const ErrorCase& c : errorCases) {
    SCOPED_TRACE(c.name);
    Statement s = makeStatement(c.mode);
    lib::Error err = s.ParseWhere(parse(c.query));
    ASSERT_TRUE(err);
    const auto* ae = errors::AsAmbryError(err);
    // The lookup gives a null pointer when the error is not of the expected kind, so this has to
    // stop the test before ae is dereferenced below.
    ASSERT_NE(ae, nullptr) << err.Message();
    EXPECT_EQ(ae->Code().String(), c.code);
    EXPECT_EQ(ae->Message(), c.message);
  }
}

TEST(ParseWhereTest, RefusesADocumentThatIsNotAnObject) {
  Statement s = makeStatement(kDefault);
  // The value is built directly instead of parsed: 5 is valid JSON, so the refusal has to come
  // from ParseWhere itself.
  EXPECT_TRUE(errors::HasCode(s.ParseWhere(json::Value(5)), "InvalidQuery"));
  // The refusal must leave the statement text untouched, without a dangling WHERE.
  EXPECT_EQ(s.Cmd, "");
}

}  // namespace
}  // namespace ambry
