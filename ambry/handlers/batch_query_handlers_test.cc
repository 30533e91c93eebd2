/*
 * Sends both batch operations through the fixture's server against a small seeded collection, and
 * calls sortTexts directly. Besides status and body, the tests read lease_.taken, which adds up
 * over the requests of one test and so shows how many queries really ran. The large documents
 * serve two ends: outgrowing a chunk of a streamed answer, and overrunning the batch budget.
 */
#include "ambry/handlers/batch_query_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/handlers/handler_fixture_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using Doc = testing::HandlerTest::SeedDoc;
using Keys = std::vector<std::string>;

// Seeds k1 to k5, all with g "x" and with n from 1 to 5, so a filter on g matches five records and
// one on n can pick a single record.
class BatchQueryHandlersTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    tenant_ = newTenant("b");
    createCollection(tenant_, "c1");
    std::vector<Doc> docs;
    // The raw string stops after "n": and the number and closing brace are appended, so i = 3
    // gives {"g":"x","n":3}.
    for (int i = 1; i <= 5; ++i) docs.push_back({"nobody", "k" + std::to_string(i), R"({"g":"x","n":)" + std::to_string(i) + "}"});
    insert(tenant_, "c1", docs);
  }
  ops::TestAnswer v1(const std::string& body, const std::string& query = "") {
    return serve(ops::PostRequest("/" + tenant_ + "/ambry/v1beta1/collections/c1/batch-find" + query, body));
  }
  // Takes the same bare list as v1() and wraps it in an object, so a test can send one text to
  // both operations.
  ops::TestAnswer v2(const std::string& body, const std::string& query = "") {
    return serve(ops::PostRequest("/" + tenant_ + "/ambry/v2beta1/collections/c1/batch-find" + query,
                                  R"({"queries":)" + body + "}"));
  }
  // A value that is no list gives a marker key, so the comparison fails with a readable text. Each
  // record must carry "_key", as the lookup is dereferenced unchecked.
  static Keys keys(const json::Value& list) {
    Keys out;
    if (!list.is_array()) return {"<not a list>"};
    for (const json::Value& r : list.as_array()) out.push_back(std::string(r.Find("_key")->as_string()));
    return out;
  }
  std::string tenant_;
};

TEST_F(BatchQueryHandlersTest, AnswersOneResultPerQueryInOrder) {
  const std::string body =
      R"([{"query":{"n":{"$lt":3}},"sort":[{"_key":1}]},{"query":{"n":5}},{"query":{"g":"x"},"limit":2,"sort":[{"n":-1}]}])";
  ops::TestAnswer a = v1(body);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value r = a.json();
  ASSERT_EQ(r.as_array().size(), 3u);
  EXPECT_EQ(keys(r.as_array()[0]), (Keys{"k1", "k2"}));
  EXPECT_EQ(keys(r.as_array()[1]), (Keys{"k5"}));
  EXPECT_EQ(keys(r.as_array()[2]), (Keys{"k5", "k4"}));
  EXPECT_EQ(lease_.taken, 3);  // one lease per query

  // Both queries match five records and return two. The first stops at its own limit and reports
  // no truncation; the second is cut by maxRowsPerQuery, so 5 - 2 = 3 records are reported as
  // truncated.
  a = v2(R"([{"query":{"g":"x"},"limit":2},{"query":{"g":"x"},"sort":[{"_key":1}]}])", "?maxRowsPerQuery=2");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value answer = a.json();
  const json::Array& results = answer.as_array();
  EXPECT_EQ(keys(*results[0].Find("records")).size(), 2u);
  EXPECT_EQ(results[0].Find("recordsTruncated"), nullptr);  // the limit is part of the statement
  EXPECT_EQ(keys(*results[1].Find("records")), (Keys{"k1", "k2"}));
  EXPECT_EQ(results[1].Find("recordsTruncated")->AsInt64(), 3);

  a = v1("[]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]\n");
  // Three leases from the first request and two from the second; the empty batch adds none.
  EXPECT_EQ(lease_.taken, 5);
}

TEST_F(BatchQueryHandlersTest, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    int status;
    const char* code;
    const char* message;  // nullptr: not checked
  };
  // Positions in the messages are zero-based: the 7 is the second sort element of the second
  // query, hence body[1].Sort[1].
  const std::vector<Case> cases = {
      {"query is a text", R"([{"query":"x"}])", "", 422, "UnprocessableEntity", "body[0].Query should be JSON, not a text"},
      {"second sort element a number", R"([{"query":{}},{"sort":[{"a":1},7]}])", "", 422, "UnprocessableEntity",
       "body[1].Sort[1] should be JSON, not a number"},
      {"negative batch budget", "[{}]", "?maxSizePerBatchResultMb=-1", 400, "InvalidMaxSizePerBatchResultMb",
       "maxSizePerBatchResultMb field cannot be negative"},
      {"large batch option", "[{}]", "?large_batch_opt=maybe", 400, "InvalidQuery", nullptr},
      {"fields in no supported form", R"([{"fields":7}])", "", 400, "InvalidFields", nullptr},
      {"store failure in the third query", R"([{"query":{}},{"query":{}},{"query":{"a":{"$nope":1}}}])", "", 400,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const ops::TestAnswer a = v1(c.body, c.query);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.code != nullptr) {
      EXPECT_EQ(a.code(), c.code) << c.name;
    }
    if (c.message != nullptr) {
      EXPECT_EQ(a.message(), c.message) << c.name;
    }
  }
  // rfind with position 0 tests for a prefix, so the store's own wording after the dash is not
  // pinned.
  const ops::TestAnswer a = v1(R"([{"query":{}},{"query":{}},{"query":{"a":{"$nope":1}}}])");
  EXPECT_EQ(a.message().rfind(R"(Error processing query {"a":{"$nope":1}} at index 2 - )", 0), 0u) << a.message();
}

TEST_F(BatchQueryHandlersTest, ALaterQuerysFailureIsAnsweredBeforeTheFirstByte) {
  // The first query alone fills more than one chunk of the answer.
  const std::string big(200 * 1024, 'x');
  insert(tenant_, "c1", {{"nobody", "big1", R"({"g":"big","f":")" + big + "\"}"}});
  for (const bool v2Form : {false, true}) {
    SCOPED_TRACE(v2Form ? "batchQueryRecords" : "batchQueryRecordsV1");
    const std::string queries = R"([{"query":{"g":"big"}},{"query":{"a":{"$nope":1}}}])";
    const ops::TestAnswer a = v2Form ? v2(queries) : v1(queries);
    EXPECT_FALSE(a.aborted);
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
    EXPECT_EQ(a.message().rfind(R"(Error processing query {"a":{"$nope":1}} at index 1 - )", 0), 0u) << a.message();
  }
  // The first query is valid, so running it before checking the second would have raised the
  // count. Zero after both forms shows that the checks come first.
  EXPECT_EQ(lease_.taken, 0) << "nothing ran";
}

TEST_F(BatchQueryHandlersTest, BudgetOverrunIsAFailureNotAnEmptySuccess) {
  // Each query matches both documents, about 614,400 bytes of filler. One query stays below 1 MB,
  // while the two together reach 1,228,800 bytes, so the overrun needs the budget to be shared.
  const std::string big(300 * 1024, 'x');
  insert(tenant_, "c1", {{"nobody", "big1", R"({"g":"big","f":")" + big + "\"}"},
                         {"nobody", "big2", R"({"g":"big","f":")" + big + "\"}"}});
  const std::string two = R"([{"query":{"g":"big"}},{"query":{"g":"big"}}])";
  ops::TestAnswer a = v2(two, "?maxSizePerBatchResultMb=1");
  EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
  EXPECT_EQ(a.code(), "ExceededMaxBatchSizeLimit");
  // Zero sets no budget, so the same two queries succeed.
  a = v2(two, "?maxSizePerBatchResultMb=0");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json().as_array().size(), 2u);
  // One query within the budget is answered.
  a = v2(R"([{"query":{"g":"big"},"limit":1}])", "?maxSizePerBatchResultMb=1");
  EXPECT_EQ(a.status, 200);
}

TEST(SortTextsTest, MembersInBodyOrderNumbersAsSent) {
  // b before a shows that members are not sorted, and -1.50 keeping its last zero shows that
  // numbers are not reformatted.
  auto sort = json::Parse(R"([{"name":1},{"age":-1},{"b":1,"a":-1.50},{"t":"asc"}])");
  ASSERT_TRUE(sort.ok());
  lib::Result<std::vector<std::string>> texts = sortTexts(std::vector<json::Value>(sort->as_array().begin(), sort->as_array().end()), 0);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{"name:1", "age:-1", "b:1", "a:-1.50", "t:asc"}));
}

}  // namespace
}  // namespace ambry::handlers
