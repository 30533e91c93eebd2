/*
 * Sends requests through a RouterDriver and checks both ends: the parameters the stub handler
 * received and the answer that went out. The fixture's constructor registers one stub per
 * operation, and each stub records its calls and last parameters in a StubCalls member that the
 * tests read after Serve. The table tests clear that record before each row, so a count of one
 * belongs to that row alone. The last test needs no router and exercises the sync body's JSON
 * forms directly.
 */
#include "restapi/operations/collections_and_indexes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

constexpr const char* kSyncPath = "/t1/ambry/v1beta1/collections/c1/indexes/sync";

class CollectionsAndIndexesTest : public ::testing::Test {
 protected:
  CollectionsAndIndexesTest() {
    driver_.StubAnswer<ListCollections, ListCollectionsOK>(collections_);
    driver_.StubAnswer<ListIndexes, ListIndexesOK>(indexes_);
    // The handler reads migrating_ when it runs, not when it is registered, so a test may set the
    // flag after the constructor and before Serve.
    driver_.Stub<SyncIndexes>(sync_, [this](SyncIndexesParams&) -> ResponderPtr {
      if (migrating_) return SyncIndexesServiceUnavailable{};
      return SyncIndexesOK{};
    });
  }

  RouterDriver driver_;
  StubCalls<ListCollectionsParams> collections_;
  StubCalls<ListIndexesParams> indexes_;
  StubCalls<SyncIndexesParams> sync_;
  bool migrating_ = false;
};

// An absent and an empty regex both arrive as nullopt, so the handler has a single form of no
// filter. Values are percent-decoded, %5Ea.* becoming ^a.*, and of a repeated name the last wins:
// regex=a&regex=b gives b.
TEST_F(CollectionsAndIndexesTest, ListCollectionsRegex) {
  struct Case {
    const char* query;
    std::optional<std::string> regex;
  };
  const Case cases[] = {
      {"", std::nullopt}, {"?regex=", std::nullopt}, {"?regex=%5Ea.*", "^a.*"}, {"?regex=a&regex=b", "b"}};
  for (const Case& c : cases) {
    collections_ = {};
    TestAnswer a = driver_.Serve(NewRequest("GET", std::string("/t1/ambry/v1beta1/collections") + c.query));
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body, "[]\n") << c.query << ": no collection is the empty list, never null";
    ASSERT_EQ(collections_.calls, 1) << c.query;
    EXPECT_EQ(collections_.last->Regex, c.regex) << c.query;
    EXPECT_EQ(collections_.last->Tenant, "t1") << c.query;
  }
}

TEST_F(CollectionsAndIndexesTest, ListAnswers) {
  driver_.Stub<ListCollections>(collections_, [](ListCollectionsParams&) -> ResponderPtr {
    models::CollectionDefinition c;
    c.Collection = "c1";
    return ListCollectionsOK{}.WithPayload(std::vector<std::optional<models::CollectionDefinition>>{c});
  });
  TestAnswer a = driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/collections"));
  EXPECT_EQ(a.body, "[{\"collection\":\"c1\"}]\n");

  TestAnswer idx = driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/collections/c%201/indexes"));
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.body, "[]\n");
  ASSERT_EQ(indexes_.calls, 1);
  EXPECT_EQ(indexes_.last->Collection, "c 1");

  TestAnswer token =
      driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/collections/c1/indexes", std::nullopt, {{"Authorization", "x"}}));
  EXPECT_EQ(token.status, 422);
  EXPECT_EQ(token.message(), "Authorization in header should match '^Bearer .+'");
}

TEST_F(CollectionsAndIndexesTest, SyncIndexesBinding) {
  // The defaults describe a plain success: no error code or message, dropMissingIndexes false and
  // no index. A refused row fills in code and message, and its drop and indexes are not looked at.
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int status;
    const char* code = "";
    const char* message = "";  // nullptr: the decoder's wording
    bool drop = false;
    size_t indexes = 0;
  };
  // Rows with two faults pin down which one is answered: a null field wins over the empty name of
  // the same index, yet a bad field at position 0 wins over a null at position 1. An empty text
  // counts as no body and passes, while blanks alone are a body and fail to decode with 400.
  const Case cases[] = {
      {"no body", std::nullopt, 200},
      {"empty body is no body", "", 200},
      {"empty list passes", R"({"indexes":[]})", 200},
      {"drop given", R"({"dropMissingIndexes":true,"indexes":[]})", 200, "", "", true},
      {"one index", R"({"indexes":[{"name":"i","fields":[{"field":"a","direction":-1}]}]})", 200, "", "", false, 1},
      {"index with no fields", R"({"indexes":[{"name":"i","fields":[]}]})", 200, "", "", false, 1},
      {"empty object", "{}", 422, "UnprocessableEntity", "syncIndexes.indexes in body is required"},
      {"null indexes", R"({"indexes":null})", 422, "UnprocessableEntity", "syncIndexes.indexes in body is required"},
      {"element without fields", R"({"indexes":[{}]})", 422, "UnprocessableEntity", "fields in body is required"},
      {"empty name", R"({"indexes":[{"name":"","fields":[]}]})", 400, "InvalidName", nullptr},
      {"field without direction", R"({"indexes":[{"name":"i","fields":[{"field":"a"}]}]})", 422, "UnprocessableEntity",
       "direction in body is required"},
      {"second element answered, not the third", R"({"indexes":[{"name":"i","fields":[]},{"name":"j"},{"fields":[]}]})",
       422, "UnprocessableEntity", "fields in body is required"},
      {"null index", R"({"indexes":[{"name":"i","fields":[]},null]})", 422, "UnprocessableEntity",
       "syncIndexes.indexes.1 in body is required"},
      {"null field", R"({"indexes":[{"name":"i","fields":[{"field":"a","direction":1},null]}]})", 422,
       "UnprocessableEntity", "fields.1 in body is required"},
      {"null field before a bad name", R"({"indexes":[{"name":"","fields":[null]}]})", 422, "UnprocessableEntity",
       "fields.0 in body is required"},
      {"bad field before a null one", R"({"indexes":[{"name":"i","fields":[{"direction":1},null]}]})", 422,
       "UnprocessableEntity", "field in body is required"},
      {"blanks only", "  \n", 400, "InvalidJSON", nullptr},
      {"not JSON", "{indexes", 400, "InvalidJSON", nullptr},
      {"list", "[]", 400, "InvalidJSON", nullptr},
      {"fractional direction", R"({"indexes":[{"name":"i","fields":[{"field":"a","direction":1.5}]}]})", 400,
       "InvalidJSON", nullptr},
  };
  for (const Case& c : cases) {
    sync_ = {};
    TestAnswer a = driver_.Serve(NewRequest("PUT", kSyncPath, c.body));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(sync_.calls, 0) << c.name;
      ExpectCodeAndMessage(a, c.code, c.message, c.name);
      continue;
    }
    ASSERT_EQ(sync_.calls, 1) << c.name;
    const SyncIndexesBody& body = sync_.last->SyncIndexes;
    // Compares an optional with a bool, and nullopt never equals false: the row without a body
    // therefore proves that the handler gets an explicit false.
    EXPECT_EQ(body.DropMissingIndexes, c.drop) << c.name;
    EXPECT_EQ(body.Indexes ? body.Indexes->size() : 0, c.indexes) << c.name;
    EXPECT_EQ(a.body, "[]\n") << c.name;
  }
}

// The body {} would be refused by itself for its missing indexes. Expecting exactly the token's
// message shows that the first failure is answered and the body's is not added to it.
TEST_F(CollectionsAndIndexesTest, TokenFailureComesFirstAndKeepsTheBodyOut) {
  TestAnswer a = driver_.Serve(NewRequest("PUT", kSyncPath, "{}", {{"Authorization", "Basic x"}}));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.message(), "Authorization in header should match '^Bearer .+'");
  EXPECT_EQ(sync_.calls, 0);
}

TEST_F(CollectionsAndIndexesTest, MigratingTenantAnswersEmpty503) {
  migrating_ = true;
  TestAnswer a = driver_.Serve(NewRequest("PUT", kSyncPath, R"({"indexes":[]})"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "");
}

// Decoding and validating are separate steps: a null index decodes and is written back as null,
// though a request holding one is refused. Writing leaves out an absent dropMissingIndexes but
// writes absent indexes as null, and an index's fields come before its name although the input has
// them the other way round.
TEST(SyncIndexesBody, JSONForms) {
  SyncIndexesBody b;
  EXPECT_EQ(b.MarshalBinary(), R"({"indexes":null})");
  ASSERT_TRUE(b.UnmarshalBinary(R"({"dropMissingIndexes":false,"indexes":[null,{"name":"i","fields":[]}]})").ok());
  EXPECT_EQ(b.MarshalBinary(), R"({"dropMissingIndexes":false,"indexes":[null,{"fields":[],"name":"i"}]})");
  SyncIndexesBody before = b;
  EXPECT_FALSE(b.UnmarshalBinary(R"({"indexes":{}})").ok());
  EXPECT_EQ(b, before) << "a failed decoding leaves the body unchanged";
}

}  // namespace
}  // namespace restapi::operations
