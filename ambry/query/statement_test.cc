/*
 * Pins the exact SQL text, argument list and refusals of the statement builder. Tests typically
 * make a fresh statement, set its switches, call one builder method and then compare Cmd or
 * String() and, where values are bound, Args. The comparison is character for character, so a
 * change of spacing, quoting or placeholder order fails here even when the SQL would mean the
 * same. No database is involved: the text is compared, not run.
 */
#include "ambry/query/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "lib/json/value.h"

namespace ambry {
namespace {

namespace json = lib::json;

// A bad literal is recorded as a non-fatal failure and yields a default Value, so the calling test
// goes on instead of dereferencing a failed result.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(FormatFieldAndTypeTest, WritesTheFieldExpression) {
  struct Case {
    const char* field;
    RHSKind kind;
    bool typeCheck;
    bool caseInsensitive;
    bool assumeLower;
    const char* want;
  };
  // Two quoting layers meet in a path: each member is double-quoted inside an array literal, and
  // the literal stands in single quotes. So the member b'c becomes "b''c", while in b\"c the
  // backslash and the quote each gain a backslash. A type check keeps the jsonb form, which is
  // never lowered even for a case-insensitive string. LOWER also disappears when values are
  // assumed lowercase, and for reserved columns.
  const std::vector<Case> cases = {
      {"a", RHSNone, false, false, false, "_doc->'a'"},
      {"a", RHSString, false, false, false, "_doc->>'a'"},
      {"a", RHSString, true, false, false, "_doc->'a'"},
      {"it's", RHSNumber, false, false, false, "_doc->'it''s'"},
      {"a.b'c", RHSString, false, false, false, "_doc#>>'{\"a\",\"b''c\"}'"},
      {"a.b\\\"c", RHSNone, false, false, false, "_doc#>'{\"a\",\"b\\\\\\\"c\"}'"},
      {"a..b", RHSNone, false, false, false, "_doc#>'{\"a\",\"\",\"b\"}'"},
      {"a", RHSString, false, true, false, "LOWER(_doc->>'a')"},
      {"a.b", RHSString, false, true, false, "LOWER(_doc#>>'{\"a\",\"b\"}')"},
      {"a", RHSString, true, true, false, "_doc->'a'"},
      {"a", RHSString, false, true, true, "_doc->>'a'"},
      {"_id", RHSString, false, true, false, "_id"},
      {"_user", RHSString, false, true, false, "_user"},
      {"_key", RHSNone, false, false, false, "_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Statement s = newStatementWithIndex("createIndex", "idx");
    TranslationSwitches sw;
    sw.AssumeLowerCaseForCaseInsensitive = c.assumeLower;
    // Set explicitly, because a new statement takes its switches from the feature configuration
    // and the expected text must not depend on that.
    s.setSwitches(sw);
    if (c.caseInsensitive) s.CaseInsensitive();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts success here and
    // in the tests below.
    ASSERT_FALSE(s.formatFieldAndType(c.field, c.kind, c.typeCheck));
    EXPECT_EQ(s.String(), c.want);
  }
}

TEST(FormatFieldAndTypeTest, RefusesBadIdentifiers) {
  // The explicit length 3 keeps the NUL inside the view; built from the pointer alone, it would
  // end there and test the valid field "a".
  for (std::string_view field : {std::string_view(""), std::string_view("$gt"), std::string_view("a\0b", 3)}) {
    Statement s = newStatement("select");
    lib::Error err = s.formatFieldAndType(field, RHSNone, false);
    EXPECT_TRUE(errors::HasCode(err, "InvalidQuery")) << err.Message();
    // A refusal must come before anything is written, leaving no half expression in the text.
    EXPECT_EQ(s.Cmd, "");
  }
  Statement s = newStatement("select");
  EXPECT_EQ(s.formatField("$gt").Message(), "Invalid field identifier: $gt");
}

TEST(FormatFieldAndTypeTest, StructuredDataQuotesTheColumn) {
  Statement s = newStatement("select");
  s.setStructuredData(true);
  ASSERT_FALSE(s.formatFieldAndType("na\"me", RHSString, false));
  EXPECT_EQ(s.Cmd, "\"na\"\"me\"");
}

TEST(ParseOrderByTest, WritesSortKeys) {
  Statement s = newStatement("select");
  s.setSwitches({});
  // "a:b" has no integer after its colon, so the whole text is the field and the direction
  // defaults to ascending. The keys use the jsonb operators, so PostgreSQL sorts numbers as
  // numbers and not as text.
  std::vector<std::string> sorts = {"name:-1", "name", "a:b", "x.y:1"};
  ASSERT_FALSE(s.ParseOrderBy(sorts));
  EXPECT_EQ(s.Cmd, " ORDER BY _doc->'name' DESC,_doc->'name' ASC,_doc->'a:b' ASC,_doc#>'{\"x\",\"y\"}' ASC");
}

TEST(ParseOrderByTest, UnfoldsArraysWhenSwitchedOn) {
  Statement s = newStatement("select");
  TranslationSwitches sw;
  sw.UseJsonpathToUnfoldArrays = true;
  s.setSwitches(sw);
  // The reserved column stays bare and takes no argument, so the unfolding path of the second key
  // is $1.
  std::vector<std::string> sorts = {"_key:-1", "a.b<"};
  ASSERT_FALSE(s.ParseOrderBy(sorts));
  EXPECT_EQ(s.Cmd, " ORDER BY _key DESC,jsonb_path_query_array(_doc, $1::jsonpath) ASC");
  ASSERT_EQ(s.Args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(s.Args[0]), "$.\"a\".\"b\\u003c\"[*]");
}

TEST(ParseOrderByTest, RefusesOtherDirections) {
  Statement s = newStatement("select");
  // Zero parses as an integer, so it is split off as a direction and refused, not kept as part of
  // the field name.
  std::vector<std::string> sorts = {"name:0"};
  lib::Error err = s.ParseOrderBy(sorts);
  EXPECT_TRUE(errors::HasCode(err, "InvalidSort"));
  EXPECT_EQ(err.Message(), "Invalid sort direction: 0");
}

TEST(ParseFieldParameterTest, SplitsAtTheLastColon) {
  struct Case {
    const char* text;
    const char* field;
    int64_t value;
  };
  // Text is split only when a complete int64 follows the last colon. "a:b:+2" gives "a:b" and 2,
  // while a double sign, a trailing letter or a number beyond the int64 range leaves the text
  // whole with the default 1.
  for (const Case& c : std::vector<Case>{{"name:-1", "name", -1},
                                         {"name", "name", 1},
                                         {"a:b", "a:b", 1},
                                         {"a:b:+2", "a:b", 2},
                                         {"a:", "a:", 1},
                                         {"a:+-1", "a:+-1", 1},
                                         {"a:1x", "a:1x", 1},
                                         {"a:99999999999999999999", "a:99999999999999999999", 1}}) {
    auto [field, value] = ParseFieldParameter(c.text, 1);
    EXPECT_EQ(field, c.field) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(StatementTest, KeyConditionsLimitsAndReturning) {
  Statement s = newStatement("select");
  s.Cmd = "SELECT _doc FROM t";
  ASSERT_FALSE(s.WhereKey("u", "k"));
  ASSERT_FALSE(applyCountAndOffset(s, 10, 5));
  s.ReturnKey();
  EXPECT_EQ(s.Cmd, "SELECT _doc FROM t WHERE _user=$1 AND _key=$2 LIMIT 10 OFFSET 5 RETURNING _user, _key");
  // The limits are written as digits and take no placeholders, so the owner and key are the sole
  // arguments.
  EXPECT_EQ(s.Args, (std::vector<Arg>{std::string("u"), std::string("k")}));

  EXPECT_EQ(applyCountAndOffset(s, -1, std::nullopt).Message(), "count field cannot be negative");
  EXPECT_TRUE(errors::HasCode(applyCountAndOffset(s, std::nullopt, -1), "InvalidOffset"));
}

TEST(StatementTest, KeyConditionRefusesNul) {
  Statement s = newStatement("select");
  EXPECT_TRUE(errors::HasCode(s.WhereKey(std::string_view("u\0", 2), "k"), "InvalidUser"));
  EXPECT_TRUE(errors::HasCode(s.WhereKey("u", std::string_view("k\0", 2)), "InvalidKey"));
  // A refused key must not leave the owner behind, since a stray argument would shift the number
  // of every later placeholder.
  EXPECT_TRUE(s.Args.empty());
}

// Rows are taken from the last document back: k1 with v 3, then k2, and the first k1 is dropped as
// a duplicate.
TEST(StatementTest, ValuesKeepTheLaterDuplicateInReverseOrder) {
  Statement s = newStatement("insert");
  std::vector<json::Value> docs = {parse(R"({"_key": "k1", "v": 1})"), parse(R"({"_key": "k2", "v": 2})"),
                                   parse(R"({"_key": "k1", "v": 3})")};
  auto bytes = s.Values("u", docs);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(s.Cmd, " VALUES ($1,$2,$3),($4,$5,$6)");
  EXPECT_EQ(s.Args, (std::vector<Arg>{std::string("u"), std::string("k1"), jsonParam("{\"v\":3}"), std::string("u"),
                                      std::string("k2"), jsonParam("{\"v\":2}")}));
  // Each kept row counts owner, key and serialised document: "u" is 1, "k1" is 2 and {"v":3} is 7,
  // so two rows give 20. The dropped document adds nothing.
  EXPECT_EQ(*bytes, 1 + 2 + 7 + 1 + 2 + 7);
}

TEST(StatementTest, SortedValuesMoveBetweenPlaceholders) {
  Statement s = newStatement("upsert");
  // Without sorting, the reverse order would give b, c, a. The placeholder text stays the same and
  // just the arguments change places.
  std::vector<json::Value> docs = {parse(R"({"_key": "a"})"), parse(R"({"_key": "c"})"), parse(R"({"_key": "b"})")};
  ASSERT_TRUE(s.ValuesSortedByUserKey("u", docs).ok());
  EXPECT_EQ(s.Cmd, " VALUES ($1,$2,$3),($4,$5,$6),($7,$8,$9)");
  std::vector<std::string> keys;
  // A row takes three arguments, owner, key and document, so the keys sit at indexes 1, 4 and 7.
  for (size_t i = 1; i < s.Args.size(); i += 3) keys.push_back(std::get<std::string>(s.Args[i]));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

// An empty default owner becomes "nobody", and a document without a key gets a generated one of 24
// characters.
TEST(StatementTest, ValuesMakeKeysAndPassRefusals) {
  Statement s = newStatement("insert");
  std::vector<json::Value> docs = {parse(R"({"x": 1})")};
  ASSERT_TRUE(s.Values("", docs).ok());
  EXPECT_EQ(std::get<std::string>(s.Args[0]), "nobody");
  EXPECT_EQ(std::get<std::string>(s.Args[1]).size(), 24u);

  Statement bad = newStatement("insert");
  std::vector<json::Value> refused = {parse(R"({"_id": 1})")};
  auto r = bad.Values("u", refused);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::HasCode(r.error(), "ReservedFieldNotAllowed"));
}

TEST(StatementTest, AbbreviatesLongAliases) {
  Statement s = newStatement("select");
  EXPECT_EQ(s.getAbbreviatedIdentifiers(), nullptr);
  // PostgreSQL identifiers hold at most 63 bytes, so 63 is the longest alias kept and 64 the
  // shortest replaced. Repeating a column yields a new number, not the earlier alias.
  std::string short63(63, 'a');
  std::string long64(64, 'b');
  EXPECT_EQ(s.abbreviateColumnAlias(short63), short63);
  EXPECT_EQ(s.abbreviateColumnAlias(long64), "___ABBREVIATED_COLUMN___0");
  EXPECT_EQ(s.abbreviateColumnAlias(long64), "___ABBREVIATED_COLUMN___1");
  ASSERT_NE(s.getAbbreviatedIdentifiers(), nullptr);
  EXPECT_EQ(s.getAbbreviatedIdentifiers()->at("___ABBREVIATED_COLUMN___1"), long64);
}

TEST(ArrayParamTest, EncodesAndLogsWithoutValues) {
  // Quotes and backslashes gain a backslash, while braces and commas need just the surrounding
  // quotes to lose their array meaning.
  ArrayParam p{{"a", "b\"c\\", "{x,y}"}};
  auto v = p.Value();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, R"({"a","b\"c\\","{x,y}"})");
  EXPECT_EQ(p.MarshalJSON(), R"({"len":3})");
}

TEST(ArrayParamTest, AddArrayParamLowercasesWhenCaseInsensitive) {
  Statement s = newStatement("select");
  s.CaseInsensitive();
  // A letter outside ASCII shows that lowercasing covers Unicode.
  auto n = s.addArrayParam(json::Array{json::Value("\u00c9A")});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(std::get<ArrayParam>(s.Args[0]).values, (std::vector<std::string>{"\u00e9a"}));
  EXPECT_EQ(s.addArrayParam(json::Array{json::Value(1)}).error().Message(), "Expected string value in array: number(1)");
}

TEST(StatementTest, StringWithoutClausesIsTheText) {
  Statement s = newStatement("alterIndexName");
  // This creates the common table expression but no clauses, so String() must not add a WITH
  // prefix.
  s.EnableArrayPathFiltering("app", "t", false);
  EXPECT_TRUE(s.hasCommonTableExpression());
  s.Cmd = "ALTER INDEX x RENAME TO y";
  EXPECT_EQ(s.String(), s.Cmd);
}

}  // namespace
}  // namespace ambry
