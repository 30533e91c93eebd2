// Data-driven query cases run on the real server. The case file (default
// testdata/query_cases.json, or the file named by AMBRY_QUERY_CASES) holds
// documents, loaded into a collection table as the store writes them, and
// cases: a query, optional switches, and the keys it selects or the error
// code it fails with.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/query/document.h"
#include "ambry/query/exec_fixture_test.h"
#include "ambry/query/statement.h"
#include "lib/json/value.h"
#include "testing/postgres.h"

#ifndef AMBRY_TESTDATA_DIR
#error "AMBRY_TESTDATA_DIR must name the folder of the test data"
#endif

namespace ambry {
namespace {

namespace json = lib::json;

// Runs queries read from a JSON file against a PostgreSQL table and compares the selected keys or
// the error code with what the file expects. The first test creates the schema and table, loads
// the documents and passes each case to runCase, which builds one statement, translates the query
// and executes it. runCase answers with a text that is empty on success, so a failing case is
// reported and the rest still run. Both tests use one static connection; the second needs no
// table, because its cases are refused before a statement is built.
constexpr std::string_view kSchema = "corpus";
constexpr std::string_view kTable = "records";

std::string casesPath() {
  const char* env = std::getenv("AMBRY_QUERY_CASES");
  // A variable that is set but empty counts as unset and gives the default file.
  if (env != nullptr && *env != '\0') return env;
  return std::string(AMBRY_TESTDATA_DIR) + "/query_cases.json";
}

const json::Value* member(const json::Value& object, std::string_view name) {
  // Anything but an object reads as having no members, so callers may look up a name in unchecked
  // input and test only for null. The returned pointer leads into the object and is valid only
  // while that lives.
  if (!object.is_object()) return nullptr;
  for (const auto& m : object.as_object()) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

// What a failed statement gives the client: the translation's own code, or
// the server's refusal as the store maps it.
std::string serverErrorCode(const std::string& sqlstate) {
  // rfind with position 0 is a prefix test: 22012 starts with 22 and gives InvalidQuery, while
  // 42883 gives ServerError.
  if (sqlstate.rfind("22", 0) == 0) return "InvalidQuery";  // 2201B and the rest of class 22
  return "ServerError";
}

// The statement switches of a case; absent ones keep the configuration
// defaults and the request defaults (case-sensitive, single-value).
struct CaseSwitches {
  bool caseSensitive = true;
  bool multiValue = false;
  TranslationSwitches translation = TranslationSwitchesFromFeature();
};

// An unknown switch or a non-boolean value is a fault of the case file.
std::string readSwitches(const json::Value* value, CaseSwitches& out) {
  // An empty text means success. Switches read before a bad one stay set in out, so a caller must
  // drop it on failure, as runCase does.
  if (value == nullptr) return {};
  if (!value->is_object()) return "switches must be an object";
  for (const auto& [name, v] : value->as_object()) {
    if (!v.is_bool()) return "switch " + name + " must be true or false";
    const bool on = v.as_bool();
    if (name == "caseSensitive") {
      out.caseSensitive = on;
    } else if (name == "multiValue") {
      out.multiValue = on;
    } else if (name == "unfoldArrays") {
      out.translation.UseJsonpathToUnfoldArrays = on;
    } else if (name == "knownScalarFieldOptimization") {
      out.translation.UseKnownScalarFieldOptimization = on;
    } else if (name == "assumeLowerCaseForCaseInsensitive") {
      out.translation.AssumeLowerCaseForCaseInsensitive = on;
    } else {
      return "unknown switch " + name;
    }
  }
  return {};
}

class QueryCorpusTest : public testing::PostgresTest {
 protected:
  static void SetUpTestSuite() {
    // The base suite goes up first and comes down last, so the connection exists only inside its
    // lifetime.
    PostgresTest::SetUpTestSuite();
    conn_ = PQconnectdb(ConnInfo().c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  static void TearDownTestSuite() {
    PQfinish(conn_);
    conn_ = nullptr;
    PostgresTest::TearDownTestSuite();
  }

  static void exec(const std::string& sql, const std::vector<Arg>& args = {}) {
    QueryRows r = ExecWithArgs(conn_, sql, args);
    ASSERT_EQ(r.error, "") << sql;
  }

  static std::string tableName() { return QuoteIdentifier(kSchema) + "." + QuoteIdentifier(kTable); }

  static void loadDocuments(const json::Value& documents) {
    ASSERT_TRUE(documents.is_array()) << "documents must be a list";
    for (const json::Value& entry : documents.as_array()) {
      const json::Value* key = member(entry, "_key");
      const json::Value* owner = member(entry, "_user");
      const json::Value* doc = member(entry, "doc");
      ASSERT_TRUE(key != nullptr && key->is_string()) << json::Serialize(entry);
      ASSERT_TRUE(owner == nullptr || owner->is_string()) << json::Serialize(entry);
      ASSERT_TRUE(doc != nullptr && doc->is_object()) << json::Serialize(entry);
      auto text = marshalDocument(*doc);
      ASSERT_TRUE(text.ok()) << text.error().Message();
      // The key and owner columns are filled from the entry itself, not from inside doc; an entry
      // without _user gets the default owner.
      exec("INSERT INTO " + tableName() + " (_user, _key, _doc) VALUES ($1, $2, $3)",
           {owner ? owner->as_string() : std::string(kDefaultUser), key->as_string(), jsonParam(std::move(*text))});
    }
  }

  // Runs one case; returns what went wrong, empty when it passed.
  static std::string runCase(const json::Value& c) {
    const json::Value* query = member(c, "query");
    const json::Value* keys = member(c, "keys");
    const json::Value* error = member(c, "error");
    if (query == nullptr) return "no query";
    // Both null or both set is refused: with neither there is nothing to compare, with both the
    // expected outcome is ambiguous.
    if ((keys == nullptr) == (error == nullptr)) return "a case names either keys or error";
    if (error != nullptr && !error->is_string()) return "error must be a code";
    std::vector<std::string> want;
    if (keys != nullptr) {
      if (!keys->is_array()) return "keys must be a list";
      for (const json::Value& k : keys->as_array()) {
        if (!k.is_string()) return "keys must be texts";
        want.push_back(k.as_string());
      }
    }
    CaseSwitches sw;
    if (std::string bad = readSwitches(member(c, "switches"), sw); !bad.empty()) return bad;

    Statement s("select");
    // The switches and the SELECT text come before ParseWhere, which reads the modes while
    // translating and appends its WHERE to Cmd. An empty query appends nothing and selects every
    // record.
    s.setSwitches(sw.translation);
    s.Cmd = "SELECT _key FROM " + tableName();
    s.EnableArrayPathFiltering(kSchema, kTable, sw.translation.UseJsonpathToUnfoldArrays);
    if (sw.multiValue) s.setJsonContainmentOp();
    if (!sw.caseSensitive) s.CaseInsensitive();

    std::string got;
    if (lib::Error err = s.ParseWhere(*query)) {
      const auto* ae = errors::AsAmbryError(err);
      got = ae ? std::string(ae->Code().String()) : "not a service error: " + err.Message();
      if (error == nullptr) return "translation failed: " + err.Message();
    } else {
      QueryRows rows = ExecWithArgs(conn_, s.String(), s.Args);
      // 42601 is the server's syntax error. It is tested before the expected error, so broken SQL
      // fails the case even where a refusal is wanted.
      if (rows.sqlstate == "42601") return "malformed SQL: " + rows.error + " in: " + s.String();
      if (!rows.error.empty()) {
        if (error == nullptr) return "statement failed: " + rows.error + " in: " + s.String();
        got = serverErrorCode(rows.sqlstate);
      } else if (error != nullptr) {
        return "expected " + std::string(error->as_string()) + ", the statement ran: " + s.String();
      } else {
        // The SELECT has no ORDER BY, so both lists are sorted first. Repeated keys still count:
        // k1,k1 does not equal k1.
        std::sort(want.begin(), want.end());
        std::sort(rows.values.begin(), rows.values.end());
        if (rows.values == want) return {};
        std::string text = "selected [";
        for (size_t i = 0; i < rows.values.size(); ++i) text += (i ? "," : "") + rows.values[i];
        return text + "] with: " + s.String();
      }
    }
    // error is not null here: each path above returns when the case names keys.
    if (got != error->as_string()) return "failed with " + got + ", expected " + std::string(error->as_string());
    return {};
  }

  static PGconn* conn_;
};

PGconn* QueryCorpusTest::conn_ = nullptr;

TEST_F(QueryCorpusTest, EveryCaseSelectsItsKeys) {
  const std::string path = casesPath();
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  auto file = json::Parse(text.str());
  ASSERT_TRUE(file.ok()) << path << ": " << file.error().Message();
  // These pointers lead into file, which has to stay alive until the last case is done.
  const json::Value* documents = member(*file, "documents");
  const json::Value* cases = member(*file, "cases");
  ASSERT_NE(documents, nullptr) << path << ": no documents";
  ASSERT_TRUE(cases != nullptr && cases->is_array()) << path << ": no list of cases";

  exec("CREATE SCHEMA " + QuoteIdentifier(kSchema));
  exec(CreateCollectionTableSql(kSchema, kTable));
  loadDocuments(*documents);
  // A failed ASSERT inside exec or loadDocuments leaves only that function; without this line the
  // cases would run on an absent or half-filled table.
  if (HasFatalFailure()) return;

  std::vector<std::string> names;
  for (const json::Value& c : cases->as_array()) {
    const json::Value* name = member(c, "name");
    const std::string label = name && name->is_string() ? name->as_string() : json::Serialize(c);
    EXPECT_EQ(std::count(names.begin(), names.end(), label), 0) << "repeated case name " << label;
    names.push_back(label);
    EXPECT_EQ(runCase(c), "") << "case: " << label;
  }
}

// Shows that a faulty case cannot pass unnoticed. The three texts are refused in turn for an
// unknown switch name, a switch value that is not boolean, and naming both keys and error.
TEST_F(QueryCorpusTest, ACaseWithAnUnknownSwitchFails) {
  for (std::string_view text : {R"j({"query": {}, "switches": {"caseSensitiv": true}, "keys": []})j",
                                R"j({"query": {}, "switches": {"multiValue": 1}, "keys": []})j",
                                R"j({"query": {}, "keys": [], "error": "InvalidQuery"})j"}) {
    auto c = json::Parse(text);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(runCase(*c), "") << text;
  }
}

}  // namespace
}  // namespace ambry
