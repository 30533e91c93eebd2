// Command builders: exact texts, and each text run (or EXPLAINed) on PostgreSQL.
#include "ambry/query/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "lib/json/value.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace json = lib::json;
namespace pg = lib::sql::pg;

// Checks SQL building on two levels. The plain tests compare each builder's text, operation and
// arguments with literals and need no server, while the fixture tests send the same builders'
// output to a freshly created table and compare the rows that come back. Both levels mostly use a
// schema name containing a double quote, so a builder that fails to double it breaks the text
// comparison and also the query. Statements are open when they leave a builder: a test appends
// clause text and then the matching arguments, in placeholder order, before running them.
constexpr const char* kFrom = " FROM \"ns\"\"x\".\"t\"";

// Takes the options by value because NewSelect writes into the map it is given. A refused build is
// recorded as a non-fatal failure and replaced by a dummy statement, so the calling test carries
// on and never dereferences an empty result.
Statement mustSelect(SelectOptions options, bool explain = false) {
  auto s = explain ? NewSelectExplain("ns\"x", "t", options) : NewSelect("ns\"x", "t", &options);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : Statement("none");
}

TEST(SelectBuilderTest, DefaultColumns) {
  auto s = NewSelect("ns\"x", "t");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Cmd, std::string("SELECT _doc,_user,_key,_version") + kFrom);
  EXPECT_EQ(s->Operation, "select");
  EXPECT_TRUE(s->Args.empty());

  // The map has no "explain" key here, and a missing key counts as on, so the prefix appears
  // without being asked for.
  Statement e = mustSelect({}, true);
  EXPECT_EQ(e.Cmd, std::string("EXPLAIN SELECT _doc,_user,_key,_version") + kFrom);
  EXPECT_EQ(e.Operation, "selectExplain");
}

TEST(SelectBuilderTest, NewSelectTurnsExplainOff) {
  SelectOptions options{{"explain", true}};
  auto s = NewSelect("n", "t", &options);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Operation, "select");
  // The flag is changed in the caller's own map, not in a copy, so a map passed to NewSelect
  // cannot be reused afterwards as if it still asked for EXPLAIN.
  EXPECT_FALSE(std::get<bool>(options["explain"]));
}

TEST(SelectBuilderTest, ProjectionTexts) {
  // PostgreSQL keeps 63 bytes of an identifier, so 64 is the shortest length that would be cut.
  // Two such names are needed to show that the aliases stay distinct. The set iterates in sorted
  // order, so the name made of x gets number 0 and the one made of y gets 1.
  const std::string long1(64, 'x');
  const std::string long2(70, 'y');
  struct Case {
    const char* name;
    SelectOptions options;
    // Holds just the text between SELECT and FROM; the loop adds the rest. Columns appear in the
    // set's byte order, which puts "_user" before "a" because an underscore sorts below lower-case
    // letters.
    std::string columns;
  };
  const Case cases[] = {
      {"key column bare, member aliased",
       {{"projections", std::set<std::string>{"_user", "a"}}},
       "_user,_doc->'a' AS \"a\""},
      {"dotted path", {{"projections", std::set<std::string>{"a.b"}}}, "_doc#>'{\"a\",\"b\"}' AS \"a.b\""},
      {"long names abbreviated in order",
       {{"projections", std::set<std::string>{long1, long2}}},
       "_doc->'" + long1 + "' AS \"___ABBREVIATED_COLUMN___0\",_doc->'" + long2 + "' AS \"___ABBREVIATED_COLUMN___1\""},
      {"empty set gives defaults", {{"projections", std::set<std::string>{}}}, "_doc,_user,_key,_version"},
      {"structured, no projections", {{"isStructuredData", true}}, "*"},
      {"structured, projections",
       {{"isStructuredData", true}, {"projections", std::set<std::string>{"a\"b", "c"}}},
       "\"a\"\"b\",\"c\""},
      {"optimisation without dots",
       {{"firstLevelProjectionFieldsOptimizationEnabled", true}, {"projections", std::set<std::string>{"_key", "d"}}},
       "_key,_doc->'d' AS \"d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statement s = mustSelect(c.options);
    EXPECT_EQ(s.Cmd, "SELECT " + c.columns + kFrom);
  }
}

TEST(SelectBuilderTest, ProjectionRecordsDocColumnsAndAliases) {
  const std::string long1(64, 'x');
  Statement s = mustSelect({{"projections", std::set<std::string>{"_user", "a", long1}}});
  ASSERT_NE(s.docColumns(), nullptr);
  // The key column "_user" is left out of the document columns, and the long name is recorded in
  // full, not under its alias.
  EXPECT_EQ(*s.docColumns(), (std::set<std::string>{"a", long1}));
  ASSERT_NE(s.getAbbreviatedIdentifiers(), nullptr);
  // The alias number counts abbreviated names only: the long name is the third column here and
  // still gets 0. The map leads from alias back to full name.
  EXPECT_EQ(s.getAbbreviatedIdentifiers()->at("___ABBREVIATED_COLUMN___0"), long1);
}

// "a.b" and "a.c" share the parent "a" and are folded into one column, while "d" has no dot and
// stays a plain member. The CASE is needed because the parent may hold an object, an array of
// objects or a scalar, and each must keep its shape.
TEST(SelectBuilderTest, NestedProjectionText) {
  Statement s = mustSelect({{"firstLevelProjectionFieldsOptimizationEnabled", true},
                            {"projections", std::set<std::string>{"a.b", "a.c", "d"}}});
  const std::string e = "_doc->'a'";
  const std::string expected =
      "SELECT (\nCASE jsonb_typeof(" + e + ")\n\tWHEN 'object' THEN jsonb_strip_nulls(jsonb_build_object('b', (" + e +
      ")->'b','c', (" + e +
      ")->'c'))\n\tWHEN 'array' THEN (\n\t\tSELECT COALESCE(\n\t\t\tjsonb_agg(jsonb_strip_nulls(jsonb_build_object("
      "'b', (elem.value)->'b','c', (elem.value)->'c'))),\n\t\t\t'[]'::jsonb\n\t\t)\n\t\tFROM jsonb_array_elements(" +
      e + ") AS elem(value)\n\t)\n\tELSE " + e + "\nEND\n) AS \"a\",_doc->'d' AS \"d\"" + kFrom;
  EXPECT_EQ(s.Cmd, expected);
  ASSERT_NE(s.docColumns(), nullptr);
  // With nested fields reduced in SQL, the recorded document column is the parent "a", since that
  // is the alias the result carries, not "a.b" or "a.c".
  EXPECT_EQ(*s.docColumns(), (std::set<std::string>{"a", "d"}));
}

// A single quote must be doubled wherever the name stands in a string literal, both as the key
// being built and as the member being read. In the alias it stays single, because there the name
// is a double-quoted identifier.
TEST(SelectBuilderTest, NestedProjectionDoublesSingleQuotes) {
  Statement s = mustSelect(
      {{"firstLevelProjectionFieldsOptimizationEnabled", true}, {"projections", std::set<std::string>{"it's.x'y"}}});
  EXPECT_NE(s.Cmd.find("jsonb_typeof(_doc->'it''s')"), std::string::npos) << s.Cmd;
  EXPECT_NE(s.Cmd.find("'x''y', (_doc->'it''s')->'x''y'"), std::string::npos) << s.Cmd;
  EXPECT_NE(s.Cmd.find("AS \"it's\""), std::string::npos) << s.Cmd;
}

TEST(SelectBuilderTest, OrderByAndInvalidFields) {
  using Sorts = std::vector<std::string>;
  const std::string select = std::string("SELECT _doc,_user,_key,_version") + kFrom;
  // Shows three forms of sort field: a key column stays bare and ":-1" gives DESC, a dotted name
  // becomes a path, and a plain member has its quote doubled. Without a direction the order is
  // ASC.
  EXPECT_EQ(mustSelect({{"order_by", Sorts{"_key:-1", "a.b", "it's"}}}).Cmd,
            select + " ORDER BY _key DESC,_doc#>'{\"a\",\"b\"}' ASC,_doc->'it''s' ASC");
  // Sort specifications are field names, never SQL: text that tries to be
  // SQL stays inside the quoted name.
  EXPECT_EQ(mustSelect({{"order_by", Sorts{"_key; DROP TABLE t --"}}}).Cmd,
            select + " ORDER BY _doc->'_key; DROP TABLE t --' ASC");
  // The quote after _key is doubled, so the literal does not end there and the remainder is still
  // part of one member name.
  EXPECT_EQ(mustSelect({{"order_by", Sorts{"_key') DESC, (SELECT 1"}}}).Cmd,
            select + " ORDER BY _doc->'_key'') DESC, (SELECT 1' ASC");
  // An empty sort list adds no ORDER BY at all; a bare keyword would be a syntax error.
  EXPECT_EQ(mustSelect({{"order_by", Sorts{}}}).Cmd, select);
  // The two entries fail at different stages, hence the different codes: the first has a usable
  // field but an unknown direction, the second has a field name that the field writer refuses.
  const struct {
    const char* sort;
    const char* code;
    const char* message;
  } refused[] = {
      {"_key:2", "InvalidSort", "Invalid sort direction: 2"},
      {"$where", "InvalidQuery", "Invalid field identifier: $where"},
  };
  for (const auto& c : refused) {
    SelectOptions options{{"order_by", Sorts{c.sort}}};
    auto r = NewSelect("n", "t", &options);
    ASSERT_FALSE(r.ok()) << c.sort;
    EXPECT_TRUE(errors::HasCode(r.error(), c.code)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.message);
  }

  // The empty name and "$where" are refused in projections too, and the message ends with the name
  // as given, so for the empty one it ends after the colon and space.
  for (const char* bad : {"", "$where"}) {
    SelectOptions options{{"projections", std::set<std::string>{bad}}};
    auto r = NewSelect("n", "t", &options);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::HasCode(r.error(), "InvalidQuery"));
    EXPECT_EQ(r.error().Message(), std::string("Invalid field identifier: ") + bad);
  }
}

// A NUL in a projected name would cut a quoted identifier short (selecting
// another column) or reach the driver inside a literal.
TEST(SelectBuilderTest, ProjectionRefusesNulInEveryWriter) {
  // The length is passed explicitly because construction from a plain literal stops at the NUL.
  // The string would then be the valid name "a" and the test would check nothing.
  const std::string nul("a\0b", 3);
  const std::string dottedNul("a.b\0c", 5);
  const SelectOptions cases[] = {
      {{"projections", std::set<std::string>{nul}}},
      {{"isStructuredData", true}, {"projections", std::set<std::string>{nul}}},
      {{"firstLevelProjectionFieldsOptimizationEnabled", true}, {"projections", std::set<std::string>{dottedNul}}},
      {{"firstLevelProjectionFieldsOptimizationEnabled", true}, {"projections", std::set<std::string>{nul}}},
  };
  // Each case is copied because the array is const and NewSelect needs a map it can write to.
  for (SelectOptions options : cases) {
    auto r = NewSelect("n", "t", &options);
    ASSERT_FALSE(r.ok()) << r->Cmd;
    EXPECT_TRUE(errors::HasCode(r.error(), "InvalidQuery")) << r.error().Message();
  }
}

TEST(WriteBuilderTest, Texts) {
  Statement ins = NewInsert("n", "t");
  EXPECT_EQ(ins.Cmd, "INSERT INTO \"n\".\"t\" (_user, _key, _doc)");
  EXPECT_EQ(ins.Operation, "insert");

  Statement cu = NewConditionalUpdate("n", "t", R"({"a":1})");
  EXPECT_EQ(cu.Cmd, "UPDATE \"n\".\"t\" SET _doc = _doc || $1::jsonb, _version = _version + 1");
  EXPECT_EQ(cu.Operation, "update");
  ASSERT_EQ(cu.Args.size(), 1u);
  EXPECT_EQ(*ArgText(cu.Args[0]).value(), R"({"a":1})");

  Statement del = NewDelete("n", "t");
  EXPECT_EQ(del.Cmd, "DELETE FROM \"n\".\"t\"");
  EXPECT_EQ(del.Operation, "delete");
  Statement tr = NewTruncate("n", "t");
  EXPECT_EQ(tr.Cmd, "TRUNCATE \"n\".\"t\"");
  EXPECT_EQ(tr.Operation, "truncate");
}

TEST(WriteBuilderTest, UpsertText) {
  // The document has no _user, so the owner has to come from the default passed to NewUpsert.
  std::vector<json::Value> docs = {*json::Parse(R"({"_key":"k1","a":1})")};
  auto up = NewUpsert("n", "t", "nobody", docs);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->statement.Operation, "upsert");
  // The alias t lets the update name the stored row's _version. PostgreSQL rejects an unqualified
  // column there as ambiguous, since EXCLUDED has a column of the same name.
  EXPECT_EQ(up->statement.Cmd,
            "INSERT INTO \"n\".\"t\" as t (_user, _key, _doc) VALUES ($1,$2,$3) ON CONFLICT (_user, _key) DO UPDATE "
            "SET _doc=EXCLUDED._doc, _version = t._version + 1");
  ASSERT_EQ(up->statement.Args.size(), 3u);
  // The count is the sum of the three bound texts: 6 for "nobody", 2 for "k1" and the document's
  // length. That length is read from the argument, so this test does not fix how the document is
  // serialised.
  EXPECT_EQ(up->bytes, std::string("nobody").size() + 2 + ArgText(up->statement.Args[2]).value()->size());

  // An array has no members to take a key from, and the builder reports an error instead of
  // producing a statement.
  std::vector<json::Value> bad = {*json::Parse(R"([1,2])")};
  auto r = NewUpsert("n", "t", "nobody", bad);
  EXPECT_FALSE(r.ok());
}

TEST(CommandBuilderTest, Texts) {
  namespace sqlx = lib::sql::sqlx;
  sqlx::Command up = NewUpdate("n", "t", "u", "k", R"({"a":1})");
  EXPECT_EQ(up.Operation, "update");
  EXPECT_EQ(up.Query,
            "UPDATE \"n\".\"t\" SET _doc = $3, _version = _version + 1 WHERE _user = $1 AND _key = $2 RETURNING _user, "
            "_key");
  ASSERT_EQ(up.Args.size(), 3u);
  EXPECT_EQ(up.Args[0], sqlx::Arg("u"));
  EXPECT_EQ(up.Args[1], sqlx::Arg("k"));
  EXPECT_EQ(up.Args[2].Param(), R"({"a":1})");
  EXPECT_FALSE(up.Truncate);

  sqlx::Command upv = NewUpdateWithVersion("n", "t", "u", "k", 7, "{}");
  EXPECT_EQ(upv.Operation, "update");
  // $4 serves twice, as the version to match and as the base of the new one. With 7 bound, only a
  // row at version 7 matches, and it becomes 8.
  EXPECT_EQ(upv.Query,
            "UPDATE \"n\".\"t\" SET _doc = $3, _version = $4 + 1 WHERE _version = $4 AND _user = $1 AND _key = $2 "
            "RETURNING _user, _key");
  ASSERT_EQ(upv.Args.size(), 4u);
  EXPECT_EQ(upv.Args[3], sqlx::Arg(int64_t{7}));

  sqlx::Command copy = NewCopyFrom("s\"x", "t");
  EXPECT_EQ(copy.Operation, "copyStatement");
  EXPECT_EQ(copy.Query, "COPY \"s\"\"x\".\"t\" (\"_user\", \"_key\", \"_doc\") FROM STDIN");
  EXPECT_TRUE(copy.Args.empty());

  Statement sel = *NewSelect("n", "t");
  // The placeholder text and its argument are added separately, so they must be added in the same
  // order. The select has no arguments yet, which makes this one $1.
  sel.Cmd += " WHERE _key = $1";
  const Arg key = std::string("k");
  sel.appendArg(key);
  sqlx::Command declare = NewDeclareCursor("c\"1", sel);
  EXPECT_EQ(declare.Operation, "declareCursor");
  EXPECT_EQ(declare.Query,
            "DECLARE \"c\"\"1\" CURSOR FOR SELECT _doc,_user,_key,_version FROM \"n\".\"t\" WHERE _key = $1");
  // The cursor command has to carry the select's arguments, because the select's $1 is now part of
  // the DECLARE text.
  EXPECT_EQ(declare.Args, sqlx::Args{sqlx::Arg("k")});

  sqlx::Command fetch = NewFetchCursor("c", 500);
  EXPECT_EQ(fetch.Operation, "fetchCursor");
  EXPECT_EQ(fetch.Query, "FETCH 500 FROM \"c\"");
  sqlx::Command close = NewCloseCursor("c");
  EXPECT_EQ(close.Operation, "closeCursor");
  EXPECT_EQ(close.Query, "CLOSE \"c\"");

  sqlx::Command converted = ToCommand(sel);
  EXPECT_EQ(converted.Operation, "select");
  EXPECT_EQ(converted.Query, sel.Cmd);
  // Commands converted from a statement have Truncate set, unlike the direct update command above.
  EXPECT_TRUE(converted.Truncate);
  // The flag in JsonParam picks the form of the same text: true sends it as bytes, false as a
  // string.
  EXPECT_EQ(ToCommandArg(JsonParam{"{}", true}), sqlx::Arg(sqlx::Bytes{"{}"}));
  EXPECT_EQ(ToCommandArg(JsonParam{"{}", false}), sqlx::Arg("{}"));
  EXPECT_EQ(ToCommandArg(ArrayParam{{"a", "b"}}), sqlx::Arg(sqlx::TextArray{{"a", "b"}}));
}

// The texts run on the server: every builder's statement executes (or is
// EXPLAINed) against a real collection table.
class CommandsOnPostgresTest : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    auto settings = pg::ParseConnString(ConnInfo());
    ASSERT_TRUE(settings.ok());
    pool_ = pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings));
    // Every test builds the schema again, so one left behind by an earlier test must go first or
    // the CREATE would fail.
    exec("DROP SCHEMA IF EXISTS \"ns\"\"x\" CASCADE");
    exec("CREATE SCHEMA \"ns\"\"x\"");
    // The primary key on (_user, _key) is what the upsert's ON CONFLICT clause refers to;
    // PostgreSQL rejects that clause without a matching unique constraint. The default of 0 makes
    // a newly inserted row version 0, which the expected versions below count from.
    exec(
        "CREATE TABLE \"ns\"\"x\".\"t\" (_id bigserial, _user varchar(1024) NOT NULL DEFAULT 'nobody', _key text, "
        "_doc jsonb, _version bigint DEFAULT 0, PRIMARY KEY (_user, _key))");
  }
  void TearDown() override { (void)pool_->Close(); }

  // A fatal assertion leaves only this function, so a caller goes on with its next line after a
  // failed command.
  void exec(const std::string& sql) {
    auto r = pool_->Exec(lib::Context(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  static pg::Params params(const std::vector<Arg>& args) {
    pg::Params out;
    // Removes one of the two wrappers around the text; the inner one is kept as the parameter.
    // Each argument passed here must therefore be one that ArgText can convert.
    for (const Arg& a : args) out.push_back(*ArgText(a));
    return out;
  }
  // Runs the statement and returns its rows, each row's columns joined by "|".
  std::vector<std::string> run(const std::string& sql, const std::vector<Arg>& args = {}) {
    std::vector<std::string> out;
    auto rows = pool_->Query(lib::Context(), sql, params(args));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string line;
      for (int i = 0; i < rows->ColumnCount(); ++i) {
        if (i > 0) line += '|';
        // SQL NULL is written as the word NULL. A jsonb string keeps its JSON quotes, so the two
        // cannot be confused in document columns.
        line += rows->IsNull(i) ? "NULL" : std::string(rows->Text(i));
      }
      out.push_back(line);
    }
    // The loop ends when Next returns false, which alone does not tell the end of the rows from a
    // failure midway, so the error is checked afterwards.
    EXPECT_TRUE(rows->Err().ok()) << sql << ": " << rows->Err().Message();
    return out;
  }
  std::vector<std::string> run(const Statement& s) { return run(s.String(), s.Args); }

  // The documents in these tests carry only a _key, so all rows belong to the default owner "u"
  // and a repeated key hits the same row.
  void upsert(const char* doc) {
    std::vector<json::Value> docs = {*json::Parse(doc)};
    auto up = NewUpsert("ns\"x", "t", "u", docs);
    ASSERT_TRUE(up.ok()) << up.error().Message();
    run(up->statement);
  }

  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(CommandsOnPostgresTest, UpsertBumpsVersion) {
  upsert(R"({"_key":"k","a":1})");
  upsert(R"({"_key":"k","a":2})");
  // The first upsert inserts version 0, and the second conflicts on ("u", "k"), replaces the
  // document and raises the version to 1.
  EXPECT_EQ(run("SELECT _version, _doc->>'a' FROM \"ns\"\"x\".t"), (std::vector<std::string>{"1|2"}));
}

TEST_F(CommandsOnPostgresTest, SelectsRun) {
  // The four rows cover the branches of the nested projection: an object with a null and an
  // unlisted member, an array of objects, an empty array, and a scalar. The last row also lacks
  // "d", which matters for the sort.
  upsert(R"({"_key":"k1","a":{"b":1,"c":null,"z":3},"d":"x"})");
  upsert(R"({"_key":"k2","a":[{"b":2,"z":1},{"z":2}],"d":"y"})");
  upsert(R"({"_key":"k3","a":[],"d":"z"})");
  upsert(R"({"_key":"k4","a":5})");

  EXPECT_EQ(run(mustSelect({{"order_by", std::vector<std::string>{"_key"}}})).size(), 4u);
  // PostgreSQL puts NULLs first in descending order, so k4, which has no "d", leads, followed by
  // z, y and x. The second sort field is a member that no row has, so it is NULL throughout and
  // changes nothing.
  EXPECT_EQ(run(mustSelect({{"order_by", std::vector<std::string>{"d:-1", "_key; DROP TABLE t --"}},
                            {"projections", std::set<std::string>{"_key"}}})),
            (std::vector<std::string>{"k4", "k3", "k2", "k1"}));
  // Plan text varies with the server, so it is enough that the EXPLAIN is accepted and returns
  // rows.
  EXPECT_FALSE(run(mustSelect({}, true)).empty());
  EXPECT_FALSE(
      run(mustSelect({{"isStructuredData", true}, {"projections", std::set<std::string>{"_key"}}}, true)).empty());
  // The set order gives _key, a.b, d and then the long name. Strings come back as JSON with their
  // quotes, and the 70-character member, which no document has, is NULL under its short alias.
  EXPECT_EQ(run(mustSelect({{"projections", std::set<std::string>{"_key", "d", "a.b", std::string(70, 'q')}},
                            {"order_by", std::vector<std::string>{"_key"}}}))
                .front(),
            "k1|1|\"x\"|NULL");

  Statement nested = mustSelect({{"firstLevelProjectionFieldsOptimizationEnabled", true},
                                 {"projections", std::set<std::string>{"_key", "a.b", "a.c"}},
                                 {"order_by", std::vector<std::string>{"_key"}}});
  // The nested column comes before _key. In k1 the null "c" is stripped and "z" is not listed; in
  // k2 the second element has no listed member and becomes {}. For k3 the aggregate over no
  // elements is NULL, which COALESCE turns into []; k4 keeps its scalar through ELSE.
  EXPECT_EQ(run(nested), (std::vector<std::string>{"{\"b\": 1}|k1", "[{\"b\": 2}, {}]|k2", "[]|k3", "5|k4"}));
}

TEST_F(CommandsOnPostgresTest, WritesRun) {
  upsert(R"({"_key":"k1","a":1})");
  Statement ins = NewInsert("ns\"x", "t");
  ins.Cmd += " VALUES ($1, $2, $3)";
  ins.appendArg(std::string("u"));
  ins.appendArg(std::string("k2"));
  ins.appendArg(jsonParam(R"({"a":2})"));
  // Must be called before running, as without it the INSERT would return no rows to compare.
  ins.ReturnKey();
  EXPECT_EQ(run(ins), (std::vector<std::string>{"u|k2"}));

  Statement cu = NewConditionalUpdate("ns\"x", "t", R"({"b":true})");
  // The builder has already bound the merged document as $1, so the condition starts at $2.
  cu.Cmd += " WHERE _key = $2";
  cu.appendArg(std::string("k1"));
  run(cu);
  // The merge is a new version of the record.
  EXPECT_EQ(run("SELECT _doc::text, _version FROM \"ns\"\"x\".t WHERE _key = 'k1'"),
            (std::vector<std::string>{"{\"a\": 1, \"b\": true}|1"}));

  Statement del = NewDelete("ns\"x", "t");
  del.Cmd += " WHERE _key = $1";
  del.appendArg(std::string("k2"));
  run(del);
  EXPECT_EQ(run("SELECT count(*) FROM \"ns\"\"x\".t"), (std::vector<std::string>{"1"}));
  run(NewTruncate("ns\"x", "t"));
  EXPECT_EQ(run("SELECT count(*) FROM \"ns\"\"x\".t"), (std::vector<std::string>{"0"}));
}

TEST_F(CommandsOnPostgresTest, UpdatesRun) {
  upsert(R"({"_key":"k","a":1})");
  auto cmd = NewUpdate("ns\"x", "t", "u", "k", R"({"a":2})");
  // The arguments are written out again because this helper takes the statement's argument type,
  // while the finished command holds another.
  EXPECT_EQ(run(cmd.Query, {std::string("u"), std::string("k"), std::string(R"({"a":2})")}),
            (std::vector<std::string>{"u|k"}));
  // Sets a known version so that the loop can try a stale number, 6, and then the current one.
  exec("UPDATE \"ns\"\"x\".t SET _version = 7");
  for (int64_t version : {int64_t{6}, int64_t{7}}) {
    auto v = NewUpdateWithVersion("ns\"x", "t", "u", "k", version, R"({"a":3})");
    pg::Params p;
    for (const auto& a : v.Args) p.push_back(a.Param());
    auto rows = pool_->Query(lib::Context(), v.Query, p);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    // A version mismatch is not a query error: the command succeeds and returns no row, so a
    // caller detects the conflict by the missing row. The final 8 shows that only the matching
    // attempt wrote.
    EXPECT_EQ(rows->Next(), version == 7);
  }
  EXPECT_EQ(run("SELECT _version, _doc->>'a' FROM \"ns\"\"x\".t"), (std::vector<std::string>{"8|3"}));
}

TEST_F(CommandsOnPostgresTest, CopyAndCursorsRun) {
  {
    auto lease = pool_->Acquire(lib::Context());
    ASSERT_TRUE(lease.ok());
    auto tx = pg::Tx::Begin(lib::Context(), lease->conn(), {});
    ASSERT_TRUE(tx.ok());
    auto copy = tx->Copy(lib::Context(), NewCopyFrom("ns\"x", "t").Query);
    ASSERT_TRUE(copy.ok()) << copy.error().Message();
    ASSERT_TRUE(copy->AddRow({"u", "k1", R"({"a":1})"}).ok());
    ASSERT_TRUE(copy->AddRow({"u", "k2", R"({"a":2})"}).ok());
    // The copy has to be finished before the commit, since the connection stays in copy mode until
    // the data stream is ended.
    ASSERT_TRUE(copy->Finish().ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto lease = pool_->Acquire(lib::Context());
  ASSERT_TRUE(lease.ok());
  // A cursor declared without WITH HOLD exists only inside its transaction, so DECLARE, every
  // FETCH and CLOSE must go through this one on the same connection.
  auto tx = pg::Tx::Begin(lib::Context(), lease->conn(), {});
  ASSERT_TRUE(tx.ok());
  SelectOptions options{{"order_by", std::vector<std::string>{"_key"}}};
  Statement sel = *NewSelect("ns\"x", "t", &options);
  auto declare = NewDeclareCursor("cur\"1", sel);
  ASSERT_TRUE(tx->Exec(lib::Context(), declare.Query, declare.Params()).ok());
  // One command is enough for both rows, because each FETCH 1 continues from where the cursor
  // stands.
  auto fetch = NewFetchCursor("cur\"1", 1);
  for (const char* key : {"k1", "k2"}) {
    auto rows = tx->Query(lib::Context(), fetch.Query);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_TRUE(rows->Next());
    // Index 2 is _key in the default column order _doc, _user, _key, _version.
    EXPECT_EQ(rows->Text(2), key);
    EXPECT_FALSE(rows->Next());
  }
  ASSERT_TRUE(tx->Exec(lib::Context(), NewCloseCursor("cur\"1").Query).ok());
  ASSERT_TRUE(tx->Commit().ok());
}

}  // namespace
}  // namespace ambry
