// Generated WHERE clauses run on the real server: which records each matches.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/query/statement.h"
#include "lib/json/value.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace json = lib::json;

// Loads five small documents into a table and checks which of them each query selects under
// different statement modes. The suite setup writes the documents through Statement::Values for
// two owners, u1 with k1 to k3 and u2 with k4 and k5. keys then builds a SELECT for a mode,
// translates the query and hands the statement to run, which binds the arguments and collects the
// first column. A failed translation or a refused statement comes back as a single text in place
// of the keys, so it shows up as a mismatch. The tests only read the table and therefore share it.
struct Mode {
  bool caseInsensitive = false;
  bool mvl = false;
  // Sets both the translation switch and the last argument of EnableArrayPathFiltering, so the two
  // agree in each run.
  bool unfold = false;
};

class QueryOnPostgresTest : public testing::PostgresTest {
 protected:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    conn_ = PQconnectdb(ConnInfo().c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    exec("CREATE TABLE records (_id bigserial PRIMARY KEY, _user text NOT NULL, _key text NOT NULL, "
         "_doc jsonb NOT NULL, _version bigint NOT NULL DEFAULT 1, UNIQUE (_user, _key))");
    // Written through the VALUES writer, so stored documents are what the store writes.
    Statement insert("insert");
    insert.Cmd = "INSERT INTO records (_user, _key, _doc)";
    // The documents differ in the ways the cases probe: a is the number 5 in k2 but the text "5"
    // in k3, tags is a list in k1 and a plain text in k2, and n.b is null in k3.
    std::vector<json::Value> u1 = {
        doc(R"j({"_key": "k1", "a": 1, "s": "Hello", "tags": ["x", "y"], "n": {"b": 1},
                "arr": [{"b": 1}, {"b": 5}], "time": 10})j"),
        doc(R"j({"_key": "k2", "a": 5, "s": "world", "tags": "x", "n": {"b": 2}, "time": 20})j"),
        doc(R"j({"_key": "k3", "a": "5", "s": null, "n": {"b": null}, "obj": {"x": 1}})j"),
    };
    ASSERT_TRUE(insert.Values("u1", u1).ok());
    run(insert);
    Statement insert2("insert");
    insert2.Cmd = "INSERT INTO records (_user, _key, _doc)";
    // k4 carries member names with a backslash and with quotes, which have to survive quoting in
    // SQL and JSONPath. k5 has nothing but its key, so any other field is missing there.
    std::vector<json::Value> u2 = {
        doc(R"j({"_key": "k4", "b\\": 7, "n": {"q\"'": 3, "b\\": 9}, "tags": ["X"]})j"),
        doc(R"j({"_key": "k5"})j"),
    };
    ASSERT_TRUE(insert2.Values("u2", u2).ok());
    run(insert2);
  }

  static void TearDownTestSuite() {
    PQfinish(conn_);
    conn_ = nullptr;
    PostgresTest::TearDownTestSuite();
  }

  static json::Value doc(std::string_view text) {
    auto v = json::Parse(text);
    // ASSERT needs a function returning void, so a parse failure is recorded with EXPECT and a
    // default value is returned.
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
  }

  static void exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }

  // Runs the statement; returns the first column of each row, or the error
  // text as the only element prefixed with "error: ".
  static std::vector<std::string> run(const Statement& s) {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<bool> nulls;
    texts.reserve(s.Args.size());
    for (const Arg& a : s.Args) {
      auto t = ArgText(a);
      EXPECT_TRUE(t.ok());
      // nulls keeps an SQL NULL apart from an empty text, as both leave an empty string in texts.
      nulls.push_back(!t.ok() || !t->has_value());
      texts.push_back(t.ok() && t->has_value() ? **t : std::string());
    }
    // The pointers are taken in a second pass, when texts no longer changes, so they stay valid
    // for the call.
    for (size_t i = 0; i < texts.size(); ++i) values.push_back(nulls[i] ? nullptr : texts[i].c_str());
    const std::string sql = s.String();
    // No parameter types are passed, so the server infers each from the SQL around its
    // placeholder. Values and results travel as text.
    PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    std::vector<std::string> out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      out.push_back(std::string("error: ") + PQresultErrorMessage(r) + " in " + sql);
    }
    PQclear(r);
    return out;
  }

  static std::vector<std::string> keys(const Mode& m, std::string_view query) {
    Statement s("select");
    TranslationSwitches sw;
    sw.UseJsonpathToUnfoldArrays = m.unfold;
    s.setSwitches(sw);
    s.Cmd = "SELECT _key FROM records";
    s.EnableArrayPathFiltering("public", "records", m.unfold);
    if (m.mvl) s.setJsonContainmentOp();
    if (m.caseInsensitive) s.CaseInsensitive();
    lib::Error err = s.ParseWhere(doc(query));
    if (err) return {"translation: " + err.Message()};
    // Appended last, since ParseWhere adds the WHERE at the end of Cmd. The fixed order lets the
    // expected lists be written in key order and compared directly.
    s.Cmd += " ORDER BY _key";
    return run(s);
  }

  static PGconn* conn_;
};

PGconn* QueryOnPostgresTest::conn_ = nullptr;

using Keys = std::vector<std::string>;
const Keys kAll = {"k1", "k2", "k3", "k4", "k5"};
constexpr Mode kDefault{};
constexpr Mode kCI{.caseInsensitive = true};
constexpr Mode kMvl{.mvl = true};
constexpr Mode kMvlUnfold{.mvl = true, .unfold = true};
constexpr Mode kUnfold{.unfold = true};

// Each case gives a mode, a query and the keys it selects. For example {"a": {"$ne": 5}} drops
// only k2: k3 holds the text "5", and k4 and k5 have no a. Where nothing should match the list is
// empty, and an error text would differ from that too.
TEST_F(QueryOnPostgresTest, MatchesTheRightRecords) {
  struct Case {
    const char* name;
    Mode mode;
    const char* query;
    Keys want;
  };
  const std::vector<Case> cases = {
      {"number", kDefault, R"j({"a": 5})j", {"k2"}},
      {"text is not a number", kDefault, R"j({"a": "5"})j", {"k3"}},
      {"range", kDefault, R"j({"a": {"$gt": 1}})j", {"k2"}},
      {"$ne keeps other types and missing fields", kDefault, R"j({"a": {"$ne": 5}})j", {"k1", "k3", "k4", "k5"}},
      {"null matches missing fields", kDefault, R"j({"a": null})j", {"k4", "k5"}},
      {"null stays inside the owner filter", kDefault, R"j({"_user": "u1", "missing": null})j", {"k1", "k2", "k3"}},
      {"regex", kDefault, R"j({"s": {"$regex": "^h", "$options": "i"}})j", {"k1"}},
      {"case-insensitive text", kCI, R"j({"s": "hELLO"})j", {"k1"}},
      {"case-insensitive $in", kCI, R"j({"s": {"$in": ["WORLD"]}})j", {"k2"}},
      {"$in", kDefault, R"j({"a": {"$in": [1, 5]}})j", {"k1", "k2"}},
      {"$or", kDefault, R"j({"$or": [{"a": 1}, {"s": "world"}]})j", {"k1", "k2"}},
      {"$and", kDefault, R"j({"$and": [{"_user": "u1"}, {"a": {"$gte": 1}}]})j", {"k1", "k2"}},
      {"dotted path", kDefault, R"j({"n.b": 2})j", {"k2"}},
      {"dotted null", kDefault, R"j({"n.b": null})j", {"k3", "k4", "k5"}},
      {"path through an array", kDefault, R"j({"arr.b": 5})j", {"k1"}},
      {"$not on a member", kDefault, R"j({"a": {"$not": {"$eq": 1}}})j", {"k2", "k3", "k4", "k5"}},
      {"$not on a dotted path excludes the matching record", kDefault, R"j({"n.b": {"$not": {"$eq": 1}}})j",
       {"k2", "k3", "k4", "k5"}},
      {"$not on a dotted path with unfolding", kUnfold, R"j({"n.b": {"$not": {"$gte": 2}}})j",
       {"k1", "k3", "k4", "k5"}},
      {"$not on the owner", kDefault, R"j({"_user": {"$not": {"$eq": "u1"}}})j", {"k4", "k5"}},
      {"key distinct from a number", kDefault, R"j({"_key": {"$ne": 5}})j", kAll},
      {"containment", kMvl, R"j({"tags": "x"})j", {"k1", "k2"}},
      {"$in with typeof", kMvl, R"j({"tags": {"$in": ["y"]}})j", {"k1"}},
      {"multi-value distinct", kMvl, R"j({"s": {"$ne": "world"}})j", {"k1", "k3", "k4", "k5"}},
      {"known scalar field", kMvlUnfold, R"j({"time": {"$gt": 15}})j", {"k2"}},
      {"JSONPath range", kMvlUnfold, R"j({"a": {"$gte": 5}})j", {"k2"}},
      {"JSONPath object equality", kMvlUnfold, R"j({"obj": {"x": 1}})j", {"k3"}},
      {"JSONPath array element", kMvlUnfold, R"j({"arr": {"$eq": {"b": 5}}})j", {"k1"}},
      {"backslash in a top-level member", kMvlUnfold, R"j({"b\\": 7})j", {"k4"}},
      {"backslash ending a nested member", kMvlUnfold, R"j({"n.b\\": 9})j", {"k4"}},
      {"quotes in a nested member", kMvlUnfold, R"j({"n.q\"'": 3})j", {"k4"}},
      {"backslash member under $not", kMvlUnfold, R"j({"n.b\\": {"$not": {"$eq": 9}}})j",
       {"k1", "k2", "k3", "k5"}},
      // Under identifier quoting the backslash would end the member and the
      // rest would be JSONPath code that holds for every record.
      {"JSONPath injection through a member name", kMvlUnfold, R"j({"n.b\\\" == 9 || $ == $ || $.\"x": 1})j", {}},
      {"JSONPath injection in the exists check", kUnfold, R"j({"n.x\\\" || $ == $ || \"": null})j", kAll},
      {"JSONPath injection in the EXISTS form", kUnfold, R"j({"n.x\\\" || $ == $ || \"": [1]})j", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(c.mode, c.query), c.want);
  }
}

// Sorts on a in descending order under unfolding, limited to the owner u1, so k4 and k5 stay out.
TEST_F(QueryOnPostgresTest, SortsByTheUnfoldedPath) {
  Statement s("select");
  TranslationSwitches sw;
  sw.UseJsonpathToUnfoldArrays = true;
  s.setSwitches(sw);
  s.Cmd = "SELECT _key FROM records";
  s.EnableArrayPathFiltering("public", "records", true);
  // ParseWhere returns an error that tests true on failure, hence ASSERT_FALSE. The sort is parsed
  // second because ORDER BY follows the WHERE in the SQL.
  ASSERT_FALSE(s.ParseWhere(doc(R"j({"_user": "u1"})j")));
  std::vector<std::string> sorts = {"a:-1", "_key"};
  ASSERT_FALSE(s.ParseOrderBy(sorts));
  // jsonb orders strings before numbers: ["5"] < [1] < [5].
  EXPECT_EQ(run(s), (Keys{"k2", "k1", "k3"}));
}

}  // namespace
}  // namespace ambry
