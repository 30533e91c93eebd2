/*
 * Sends write and import requests through a RouterDriver with stub handlers and checks both the
 * answer and the parameters the handler was given. The stubs count their calls and keep the last
 * parameters in the fixture's records, which a test reads after Serve returns. A rejected request
 * must leave the count at zero, which shows that it stopped before the handler. Cases in one test
 * share a fixture, so the record is cleared before a new request whose count is compared with one
 * or zero.
 */
#include "restapi/operations/record_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

class RecordWritesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so stubs and counts do not carry over between
  // tests. ConditionalUpdateRecords is left without a handler here, and the first test relies on
  // that.
  RecordWritesTest() {
    driver_.Stub<InsertRecord>(insert_);
    // As the real handler: OK for an upsert, Created for a plain insert.
    driver_.Stub<InsertRecords>(batch_, [](InsertRecordsParams& p) -> ResponderPtr {
      // An absent AllowUpdates counts as a plain insert, so the status shows which way the flag
      // was bound.
      if (p.AllowUpdates.value_or(false)) return InsertRecordsOK{};
      return InsertRecordsCreated{};
    });
    driver_.StubAnswer<ImportCollection, ImportCollectionCreated>(import_);
  }

  RouterDriver driver_;
  StubCalls<InsertRecordParams> insert_;
  StubCalls<InsertRecordsParams> batch_;
  StubCalls<ImportCollectionParams> import_;
};

TEST_F(RecordWritesTest, OperationWithoutHandlerStillAnswersItsStub) {
  TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/collections/c1/conditional-update", "{}"));
  EXPECT_EQ(a.status, 501);
  // The body is a JSON string, so the quotes and the final newline are part of the expected bytes.
  EXPECT_EQ(a.body, "\"operation ConditionalUpdateRecords has not yet been implemented\"\n");
}

TEST_F(RecordWritesTest, InsertRecordBinding) {
  struct Case {
    const char* name;
    // nullopt sends no body at all, while "null" sends four bytes of JSON; both must end in the
    // same "required" answer.
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* code;     // of an error answer
    const char* message;  // of an error answer
  };
  // A record may be any JSON value except null, so an array and a string both get through. The
  // token row breaks two rules at once and expects the header's message, which fixes the order of
  // the checks: headers before body.
  const Case cases[] = {
      {"array reaches the handler", "[1,2]", {}, 201, "", ""},
      {"string reaches the handler", "\"x\"", {}, 201, "", ""},
      {"null record is missing", "null", {}, 422, "UnprocessableEntity", "record in body is required"},
      {"no body", std::nullopt, {}, 422, "UnprocessableEntity", "record in body is required"},
      {"bad token first, then no body",
       std::nullopt,
       {{"Authorization", "Basic x"}},
       422,
       "UnprocessableEntity",
       "Authorization in header should match '^Bearer .+'"},
      {"owner with a slash", "{}", {{"Ostrel-User-Id", "a/b"}}, 422, "UnprocessableEntity",
       "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"},
      {"undecodable body", "{", {}, 400, "InvalidJSON", nullptr},
  };
  for (const Case& c : cases) {
    // Without this reset, the second accepted row would find a count of 2 and fail.
    insert_ = {};
    // "t%201" is "t", an escaped space and "1", so the handler must see the decoded tenant "t 1".
    TestRequest t = PostRequest("/t%201/ambry/v1beta1/collections/c1", c.body);
    for (const auto& h : c.headers) t.headers.push_back(h);
    TestAnswer a = driver_.Serve(std::move(t));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 201) {
      // ASSERT leaves the test here on a wrong count, before the lines below dereference last.
      ASSERT_EQ(insert_.calls, 1) << c.name;
      EXPECT_EQ(insert_.last->Tenant, "t 1") << c.name;
      EXPECT_EQ(insert_.last->Collection, "c1") << c.name;
      EXPECT_EQ(insert_.last->OstrelUserID, "nobody") << c.name;
      EXPECT_EQ(insert_.last->UpdateLastModifiedTime, true) << c.name;
      std::string record;
      lib::json::Write(record, insert_.last->Record);
      // The record is written back to text and compared byte for byte, so the bodies of accepted
      // rows must be compact JSON without spaces.
      EXPECT_EQ(record, *c.body) << c.name;
      continue;
    }
    EXPECT_EQ(insert_.calls, 0) << c.name;
    ExpectCodeAndMessage(a, c.code, c.message, c.name);
  }
}

TEST_F(RecordWritesTest, InsertRecordsCountsAndQuery) {
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> body;
    int status;
    const char* code;
    const char* message;
    bool allow_updates;
  };
  // Both ends of the length range are covered: 10000 items pass and 10001 give 400, while an empty
  // or null list gives 422. The query rows show that true words are matched without regard to
  // case, and that unknown text means false and is no error.
  const Case cases[] = {
      {"one record", "", "[{}]", 201, "", "", false},
      {"exactly the limit", "", JSONList(10000, "1"), 201, "", "", false},
      {"beyond the limit", "", JSONList(10001, "1"), 400, "BeyondAPILimits",
       "records in body should have at most 10000 items", false},
      {"empty list", "", "[]", 422, "UnprocessableEntity", "records in body should have at least 1 items", false},
      {"null list", "", "null", 422, "UnprocessableEntity", "records in body should have at least 1 items", false},
      {"object", "", "{}", 400, "InvalidJSON", nullptr, false},
      {"no body", "", std::nullopt, 422, "UnprocessableEntity", "records in body is required", false},
      {"true word in capitals", "?allow_updates=YES", "[1]", 200, "", "", true},
      {"on", "?allow_updates=on", "[1]", 200, "", "", true},
      {"one", "?allow_updates=1", "[1]", 200, "", "", true},
      {"other text is false", "?allow_updates=maybe", "[1]", 201, "", "", false},
      {"empty keeps the default", "?allow_updates=", "[1]", 201, "", "", false},
  };
  for (const Case& c : cases) {
    batch_ = {};
    TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/collections/c1/batch" + c.query, c.body));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    // Accepted rows answer 200 or 201 depending on allow_updates, so the test is on the range and
    // not on one status.
    if (c.status < 300) {
      ASSERT_EQ(batch_.calls, 1) << c.name;
      // An empty optional does not equal false, so rows without the query also prove that binding
      // filled in the default.
      EXPECT_EQ(batch_.last->AllowUpdates, c.allow_updates) << c.name;
      EXPECT_EQ(a.body, "[]\n") << c.name << ": an absent key list is written as []";
      continue;
    }
    EXPECT_EQ(batch_.calls, 0) << c.name;
    ExpectCodeAndMessage(a, c.code, c.message, c.name);
  }
}

TEST_F(RecordWritesTest, UpdateLastModifiedTimeWords) {
  // The default here is true, the opposite of allow_updates, so the rows that matter most are the
  // words that turn it off.
  const std::pair<const char*, bool> cases[] = {{"", true}, {"?updateLastModifiedTime=false", false},
                                                {"?updateLastModifiedTime=0", false},
                                                {"?updateLastModifiedTime=off", false},
                                                {"?updateLastModifiedTime=t", true}};
  for (const auto& [query, want] : cases) {
    insert_ = {};
    ASSERT_EQ(driver_.Serve(PostRequest(std::string("/t1/ambry/v1beta1/collections/c1") + query, "{}")).status, 201) << query;
    EXPECT_EQ(insert_.last->UpdateLastModifiedTime, want) << query;
  }
}

TEST_F(RecordWritesTest, ImportCollectionHandsOnTheUnreadBody) {
  TestRequest csv = PostRequest("/t1/ambry/v1beta1/internal/collections/c1/import", "a,b\n1,2\n");
  // Assigning replaces the whole header list, so text/csv is the one Content-Type sent.
  csv.headers = {{"Content-Type", "text/csv"}};
  TestAnswer a = driver_.Serve(std::move(csv));
  EXPECT_EQ(a.status, 201);
  EXPECT_FALSE(a.headers.Has("Content-Type"));
  EXPECT_EQ(a.body, "");
  ASSERT_EQ(import_.calls, 1);
  ASSERT_NE(import_.last->Records, nullptr);
  // The body is read here for the first time, after Serve has returned, so whatever Records holds
  // must outlive the request.
  lib::Result<std::string> text = lib::http::ReadAll(*import_.last->Records);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "a,b\n1,2\n");

  import_ = {};
  EXPECT_EQ(driver_.Serve(PostRequest("/t1/ambry/v1beta1/internal/collections/c1/import", std::nullopt)).status, 201);
  ASSERT_EQ(import_.calls, 1);
  // An import without a body is accepted, and the handler sees a null Records, not an empty
  // reader.
  EXPECT_EQ(import_.last->Records, nullptr);

  import_ = {};
  TestRequest xml = PostRequest("/t1/ambry/v1beta1/internal/collections/c1/import", "<a/>");
  xml.headers = {{"Content-Type", "application/xml"}};
  // The media type alone decides this: 415 comes back and the handler is not called.
  EXPECT_EQ(driver_.Serve(std::move(xml)).status, 415);
  EXPECT_EQ(import_.calls, 0);
}

}  // namespace
}  // namespace restapi::operations
