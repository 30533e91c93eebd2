// JSON and CSV imports into a real tenant database: streamed bodies, all or
// nothing, exact numbers, owners from the documents, and what happens after
// the commit.
#include "ambry/record_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/bodies_fixture_test.h"
#include "ambry/collection_fixture_test.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using testing::GeneratedBody;
using testing::LogCapture;
using testing::PieceBody;

// Each test gets a new collection and imports with "me" as the request's owner, so "me" in an
// expected row means that the document named no usable owner of its own. The text forms wrap the
// body for tests that need nothing from it afterwards; tests that look at closing or read failures
// build the body themselves.
class RecordImportTest : public testing::CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    c_ = newCollection("import");
  }

  lib::Error importJSON(lib::http::BodyReader& body, bool lastModified = false, const lib::Context& ctx = {}) {
    return ImportRecordsJSON(ctx, tenant(), "tenant", c_, lastModified, "me", body);
  }
  lib::Error importJSON(std::string text) {
    PieceBody body(std::move(text), 5);
    return importJSON(body);
  }
  lib::Error importCSV(lib::http::BodyReader& body, bool lastModified = false, const lib::Context& ctx = {}) {
    return ImportRecordsCSV(ctx, tenant(), "tenant", c_, lastModified, "me", body);
  }
  lib::Error importCSV(std::string text) {
    PieceBody body(std::move(text), 5);
    return importCSV(body);
  }
  // Makes the database refuse updates of this collection's catalog row. The WHEN condition leaves
  // other collections' rows alone, and the trigger's name carries the hashed collection name so
  // that it differs between collections.
  void breakLastModifiedUpdate() {
    ASSERT_TRUE(exec("CREATE OR REPLACE FUNCTION refuse_catalog_update() RETURNS trigger AS $$ BEGIN RAISE "
                     "EXCEPTION 'catalog is read-only'; END $$ LANGUAGE plpgsql")
                    .ok());
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_" + HashedCollectionName(c_) +
                     " BEFORE UPDATE ON collections FOR EACH ROW WHEN (OLD.name = '" + c_ +
                     "') EXECUTE FUNCTION refuse_catalog_update()")
                    .ok());
  }

  std::string c_;
};

// Element i of a generated array; all but the first start with the comma that parts them from the
// one before. For i = 1 it is ,{"_key":"k1","n":1,"s":"text \"quoted\"\n"} with the escapes still
// in the JSON text.
std::string jsonDoc(size_t i) {
  return (i ? "," : "") + std::string(R"({"_key":"k)") + std::to_string(i) + R"(","n":)" + std::to_string(i) +
         R"(,"s":"text \"quoted\"\n"})";
}

// Reads back the last of the documents, so the whole stream must have arrived. The newline after
// "]" shows that blank text may follow the array. "_key" is absent from the expected document
// because it is stored in its own column.
TEST_F(RecordImportTest, JSONImportOfManyRows) {
  GeneratedBody body("[", 100000, jsonDoc, "]\n");
  ASSERT_EQ(codeOf(importJSON(body, true)), "");
  EXPECT_EQ(countRecords(c_), 100000);
  EXPECT_EQ(query("SELECT _user, _doc::text FROM tenant." + quoted(HashedCollectionName(c_)) +
                  " WHERE _key = 'k99999'"),
            (std::vector<std::string>{R"(me|{"n": 99999, "s": "text \"quoted\"\n"})"}));
  EXPECT_NE(lastModified(c_), "NULL");
}

// Each row has four cells: a text key, a number, a quoted text with a comma and doubled quotes,
// and an object. The number and the object are stored as JSON values; a, "b" is no JSON and stays
// text.
TEST_F(RecordImportTest, CSVImportOfManyRows) {
  GeneratedBody body(
      "_key,n,s,obj\r\n", 100000,
      [](size_t i) {
        return "k" + std::to_string(i) + "," + std::to_string(i) + ",\"a, \"\"b\"\"\",\"{\"\"x\"\":[1,2]}\"\r\n";
      },
      "");
  ASSERT_EQ(codeOf(importCSV(body, true)), "");
  EXPECT_EQ(countRecords(c_), 100000);
  EXPECT_EQ(query("SELECT _user, _doc::text FROM tenant." + quoted(HashedCollectionName(c_)) +
                  " WHERE _key = 'k4242'"),
            (std::vector<std::string>{R"(me|{"n": 4242, "s": "a, \"b\"", "obj": {"x": [1, 2]}})"}));
  EXPECT_NE(lastModified(c_), "NULL");
}

TEST_F(RecordImportTest, BadRowRollsBackEverything) {
  // The bad row comes long after the first COPY batches were sent.
  GeneratedBody json("[", 20000, [](size_t i) { return i == 15000 ? std::string(R"(,{"_id":1})") : jsonDoc(i); },
                     "]");
  lib::Error err = importJSON(json);
  EXPECT_EQ(codeOf(err), "InvalidJSON");
  EXPECT_EQ(err.Message(), "Invalid JSON Object with error:Field '_id' is reserved and not allowed");
  EXPECT_EQ(countRecords(c_), 0);

  // Row 15000 has three cells under a header of two names, which the CSV reader refuses.
  GeneratedBody csv("_key,n\n", 20000,
                    [](size_t i) { return i == 15000 ? std::string("x,1,2\n") : "k" + std::to_string(i) + ",1\n"; },
                    "");
  err = importCSV(csv);
  EXPECT_EQ(codeOf(err), "InvalidFields");
  EXPECT_EQ(err.Message(), "Invalid Body. Failed to parse CSV.");
  EXPECT_EQ(countRecords(c_), 0);
}

// Only a complete array is imported; anything else stores nothing.
TEST_F(RecordImportTest, JSONBodiesThatAreNotOneArray) {
  struct Case {
    const char* name;
    std::string body;
    size_t failAt;
    const char* code;
    const char* message;  // checked when not empty
  };
  // The first body is 13 bytes long, hence offset 13 in its message. Offset 14 is the first byte
  // after the comma, so that read fails with one element already complete. The last two bodies,
  // which give no first token, are the only InvalidFields cases.
  const Case cases[] = {
      {"cut after a complete element", R"([{"_key":"a"})", std::string::npos, "InvalidJSON",
       "Failed to decode JSON object with errorinvalid JSON: unexpected end of input before the closing ']' at offset "
       "13"},
      {"cut inside an element", R"([{"_key":"a"},{"_key")", std::string::npos, "InvalidJSON", ""},
      {"stray closing brace", R"([{"_key":"a"}})", std::string::npos, "InvalidJSON", ""},
      {"read failure after an element", R"([{"_key":"a"},{"_key":"b"}])", 14, "InvalidJSON",
       "Failed to decode JSON object with errorconnection reset by peer"},
      {"text after the array", R"([{"_key":"a"}] [{"_key":"b"}])", std::string::npos, "InvalidJSON", ""},
      {"trailing comma", R"([{"_key":"a"},])", std::string::npos, "InvalidJSON", ""},
      {"object body", R"({"_key":"a"})", std::string::npos, "InvalidJSON", ""},
      {"empty object body", "{}", std::string::npos, "InvalidJSON", ""},
      {"scalar body", "5", std::string::npos, "InvalidJSON", ""},
      {"invalid element", R"([{"_key":"a"},{"b":tru}])", std::string::npos, "InvalidJSON", ""},
      {"element that is no object", R"([{"_key":"a"},[1]])", std::string::npos, "InvalidJSON",
       "Invalid JSON Object with error:No JSON object could be decoded"},
      {"key that is no text", R"([{"_key":1}])", std::string::npos, "InvalidJSON",
       "Invalid JSON Object with error:Expected string for '_key' but received number(1)"},
      {"blank body", " \n", std::string::npos, "InvalidFields", "Invalid Body. Failed to parse JSON with error:EOF"},
      {"read failure at the first token", "[]", 0, "InvalidFields",
       "Invalid Body. Failed to parse JSON with error:connection reset by peer"},
  };
  for (const Case& c : cases) {
    PieceBody body(c.body, 3, c.failAt);
    LogCapture logs;
    lib::Error err = importJSON(body, false, logs.context());
    EXPECT_EQ(codeOf(err), c.code) << c.name;
    if (*c.message != '\0') {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
    EXPECT_EQ(countRecords(c_), 0) << c.name;
    EXPECT_EQ(body.closed, 0) << c.name;
    // A parse failure logs the first message and a refused document the second, so the sum shows
    // that a failed import is logged exactly once.
    EXPECT_EQ(logs.count("Invalid Body. Failed to parse JSON") + logs.count("Invalid JSON Object"), 1u) << c.name;
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold: it would come back as
// 9007199254740992. The 23 decimals of dec are likewise more than a double keeps, so the check
// fails if a number ever passes through one.
TEST_F(RecordImportTest, JSONDocumentsAsStored) {
  // Numbers keep their exact text, as on the API path.
  ASSERT_EQ(codeOf(importJSON(R"([{"_key":"n","big":9007199254740993,"dec":0.12345678901234567890123,"e":1E+2}])")),
            "");
  EXPECT_EQ(query("SELECT _doc->>'big', _doc->>'dec' FROM tenant." + quoted(HashedCollectionName(c_))),
            (std::vector<std::string>{"9007199254740993|0.12345678901234567890123"}));

  // A document's own owner is used, whatever the request's owner is.
  cfg::Feature.KeepUserFieldFromDocument = false;
  // An empty or null "_user" counts as none, so d and z go to "me" while o keeps "other". The
  // feature flag is off to show that an import does not depend on it.
  ASSERT_EQ(codeOf(importJSON(R"([{"_key":"o","_user":"other"},{"_key":"d","_user":""},{"_key":"z","_user":null}])")),
            "");
  // A document without a key is stored under the empty key.
  ASSERT_EQ(codeOf(importJSON(R"([{"a":1}])")), "");
  EXPECT_EQ(query("SELECT _user, _key FROM tenant." + quoted(HashedCollectionName(c_)) + " ORDER BY _key"),
            (std::vector<std::string>{"me|", "me|d", "me|n", "other|o", "me|z"}));

  // Two documents of one owner without a key collide.
  EXPECT_EQ(codeOf(importJSON(R"([{"a":2},{"a":3}])")), "KeyConflict");
  // So does a key already stored; nothing of the import stays.
  EXPECT_EQ(codeOf(importJSON(R"([{"_key":"new"},{"_key":"n"}])")), "KeyConflict");
  // The five are n, o, d, z and the record with the empty key. "new" came before the colliding "n"
  // and was dropped with it.
  EXPECT_EQ(countRecords(c_), 5);
}

// A document's own owner is held to the owner header's rules; one that
// breaks them fails the whole import (JSON documents with the import's
// wrapping of a document's failure) and nothing is stored.
TEST_F(RecordImportTest, ImportedOwnersFollowTheHeaderRules) {
  const std::string pattern = "_user in body should match '^[^\\/\\s]*$'";
  // An empty csv skips the CSV half of a case, and code is for CSV alone because the JSON road
  // reports each of these as InvalidJSON.
  const struct {
    const char* name;
    std::string json;
    std::string csv;
    const char* code;  // of the CSV import
    std::string message;
  } cases[] = {
      {"slash", R"([{"_key":"a","_user":"x/y"}])", "_key,_user\na,x/y\n", "UnprocessableEntity", pattern},
      {"blank", R"([{"_key":"a","_user":"x y"}])", "_key,_user\na,x y\n", "UnprocessableEntity", pattern},
      {"tab", R"([{"_key":"a","_user":"x\ty"}])", "_key,_user\na,\"x\ty\"\n", "UnprocessableEntity", pattern},
      {"newline", R"([{"_key":"a","_user":"x\ny"}])", "_key,_user\na,\"x\ny\"\n", "UnprocessableEntity", pattern},
      {"NUL", R"([{"_key":"a","_user":"x\u0000y"}])", "", "", "'_user' cannot contain a null character"},
      {"too large", R"([{"_key":"a","_user":")" + std::string(1025, 'u') + R"("}])",
       "_key,_user\na," + std::string(1025, 'u') + "\n", "UserTooLarge", "Invalid '_user' size: 1025"},
      {"second document", R"([{"_key":"a","_user":"ok"},{"_key":"b","_user":"x/y"}])", "", "", pattern},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error err = importJSON(c.json);
    EXPECT_EQ(codeOf(err), "InvalidJSON");
    EXPECT_EQ(err.Message(), "Invalid JSON Object with error:" + c.message);
    if (!c.csv.empty()) {
      lib::Error csv = importCSV(c.csv);
      EXPECT_EQ(codeOf(csv), c.code);
      EXPECT_EQ(csv.Message(), c.message);
    }
    // In the last case the first document was fine by itself and still must not stay.
    EXPECT_EQ(countRecords(c_), 0);
  }
  // Owners that pass are stored as sent.
  ASSERT_EQ(codeOf(importJSON(R"([{"_key":"a","_user":"u@x.example:1+~"}])")), "");
  EXPECT_EQ(query("SELECT _user FROM tenant." + quoted(HashedCollectionName(c_))),
            (std::vector<std::string>{"u@x.example:1+~"}));
}

// An array without elements is a complete import: the body is closed and the last modified time is
// set though no row was sent.
TEST_F(RecordImportTest, EmptyImports) {
  PieceBody empty("[ ]");
  ASSERT_EQ(codeOf(importJSON(empty, true)), "");
  EXPECT_EQ(empty.closed, 1);
  EXPECT_NE(lastModified(c_), "NULL");

  PieceBody header("_key,a\n");
  EXPECT_EQ(codeOf(importCSV(header)), "");
  EXPECT_EQ(countRecords(c_), 0);
  // None of these yields a header: no bytes, only blank lines, and a quote that is never closed.
  for (const char* body : {"", "\n\n", "\"_key\n"}) {
    lib::Error err = importCSV(body);
    EXPECT_EQ(codeOf(err), "InvalidFields") << body;
    EXPECT_EQ(err.Message(), "Invalid Body. Failed to parse CSV.") << body;
  }
}

// In the first row the obj cell becomes an object, 7 and " 42" become numbers, and true a boolean.
// abc and the empty cell stay text. Once the CSV quoting is undone, the q cell is "quoted" with
// its quotes, which is a JSON string, so the stored value loses them.
TEST_F(RecordImportTest, CSVCells) {
  ASSERT_EQ(codeOf(importCSV("_key,_user,obj,n,t,b,e,q,s\n"
                             "7,,\"{\"\"x\"\":1}\",7,abc,true,,\"\"\"quoted\"\"\", 42\n"
                             ",someone,1,2,3,4,5,6,7\n")),
            "");
  // Ordering by owner puts "me" before "someone". PostgreSQL's jsonb keeps shorter member names
  // first, so obj comes last whatever the column order was.
  auto rows = query("SELECT _user, _key, _doc::text FROM tenant." + quoted(HashedCollectionName(c_)) +
                    " ORDER BY _user");
  ASSERT_EQ(rows.size(), 2u);
  // The "_key" cell 7 stays the text 7; an empty owner cell is the request's.
  EXPECT_EQ(rows[0], R"(me|7|{"b": true, "e": "", "n": 7, "q": "quoted", "s": 42, "t": "abc", "obj": {"x": 1}})");
  // An empty key cell gets a generated key.
  EXPECT_EQ(rows[1].substr(0, 8), "someone|");
  // "someone|" takes 8 characters, so the next bar at 8 + 24 = 32 means a generated key of 24
  // characters.
  EXPECT_EQ(rows[1].find('|', 8), 8u + 24u);

  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  // The first case has a good row before the short one, so it also shows the rollback. The codes
  // of refused documents come through unwrapped, such as ReservedFieldNotAllowed.
  const Case cases[] = {
      {"fewer cells than the header", "_key,a\nk1,1\nk2\n", "InvalidFields"},
      {"bad quoting", "_key,a\nk1,x\"y\n", "InvalidFields"},
      {"reserved member", "_key,_id\nk1,1\n", "ReservedFieldNotAllowed"},
      {"empty member name", "_key,\nk1,1\n", "InvalidJSON"},
      {"owner too large", "_user\n" + std::string(1025, 'u') + "\n", "UserTooLarge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codeOf(importCSV(c.body)), c.code) << c.name;
    EXPECT_EQ(countRecords(c_), 2) << c.name;
  }
}

// Once the rows are committed the import is done: a failure to close the
// body or to update the catalog is logged and the import answered as done.
TEST_F(RecordImportTest, FailuresAfterTheCommit) {
  // Both steps after the commit are made to fail, the catalog update by the trigger and the close
  // by closeError, and the imports must still answer without an error.
  breakLastModifiedUpdate();
  PieceBody json(R"([{"_key":"a"}])");
  json.closeError = lib::errors::New("close failed");
  LogCapture logs;
  ASSERT_EQ(codeOf(importJSON(json, true, logs.context())), "");
  EXPECT_EQ(json.closed, 1);
  PieceBody csv("_key\nb\n");
  csv.closeError = lib::errors::New("close failed");
  ASSERT_EQ(codeOf(importCSV(csv, true, logs.context())), "");
  EXPECT_EQ(countRecords(c_), 2);

  auto closing = logs.withMessage("Failed to close the reader in copy.");
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(LogCapture::text(closing[0], "Collection"), c_);
  EXPECT_EQ(LogCapture::text(closing[0], "error"), "close failed");
  EXPECT_EQ(logs.count("Failed to update the collection's last modified time after a write"), 2u);
}

// Allows the first rows, then refuses the write budget; notes the checks.
class BudgetLimiter : public sTenantLimiter {
 public:
  explicit BudgetLimiter(int rows) : rows_(rows) {}
  lib::Error CheckIfStorageLimiterAllows(std::string_view, const lib::Context&) override {
    checks.push_back("storage");
    return {};
  }
  lib::Error CheckIfWriteLimiterAllowsOrWait(std::string_view, const lib::Context&, int64_t size) override {
    checks.push_back("write:" + std::to_string(size));
    // With 2 rows the counter goes 1, 0, -1, so the third check is refused.
    return --rows_ < 0 ? errors::ErrExceededWriteIOLimit : lib::Error();
  }
  std::vector<std::string> checks;

 private:
  int rows_;
};

TEST_F(RecordImportTest, RowsWaitForTheWriteBudget) {
  auto limiter = std::make_shared<BudgetLimiter>(2);
  setTenantLimiterStrategy(limiter);
  // Each row counts owner, key and stored document: "me" + "k1" + {"a":1}.
  EXPECT_EQ(codeOf(importJSON(R"([{"_key":"k1","a":1},{"_key":"k2","a":2},{"_key":"k3","a":3}])")),
            "ExceededWriteIOLimit");
  // 2 bytes of owner, 2 of key and 7 of {"a":1} make 11; "_key" is no longer in the document. The
  // storage check precedes the write check for each row, and the import stops at the first
  // refusal.
  EXPECT_EQ(limiter->checks,
            (std::vector<std::string>{"storage", "write:11", "storage", "write:11", "storage", "write:11"}));
  EXPECT_EQ(countRecords(c_), 0);
}

// The first two calls can share one body because the tenant check returns before anything is read
// from it.
TEST_F(RecordImportTest, TenantWithoutDatabase) {
  PieceBody body("[]");
  EXPECT_TRUE(ImportRecordsJSON(lib::Context(), "nodb-import", "tenant", "c", false, "me", body)
                  .Is(errors::ErrNoSuchCollection));
  EXPECT_TRUE(ImportRecordsCSV(lib::Context(), "nodb-import", "tenant", "c", false, "me", body)
                  .Is(errors::ErrNoSuchCollection));
  // Here the tenant exists and the table does not: the copy itself fails, even with no rows to
  // send.
  EXPECT_EQ(codeOf(ImportRecordsJSON(lib::Context(), tenant(), "tenant", "no-such-table", false, "me", body)),
            "NoSuchCollection");
}

}  // namespace
}  // namespace ambry
