/*
 * Sends requests through a router with stubbed handlers and checks both the answer and the
 * parameters that the handler received. The fixture registers one stub per operation, and each
 * stub records its number of calls and its last parameters in a member of the fixture. The tests
 * are tables run in a loop over one driver, so a loop clears the records it reads before each
 * request; otherwise counts would add up from row to row. A refused request must leave the count
 * at 0, and an accepted one must bring it to exactly 1.
 */
#include "restapi/operations/record_deletes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// GoogleTest builds a new fixture for each test, so nothing carries over between tests. The rows
// of one table do share it.
class RecordDeletesTest : public ::testing::Test {
 protected:
  // Three operations have one fixed answer, for which StubAnswer is enough. Deletion by key needs
  // a handler of its own, because its answer depends on maintenance_.
  RecordDeletesTest() {
    driver_.StubAnswer<ConditionalDeleteRecords, ConditionalDeleteRecordsOK>(cond_delete_);
    driver_.StubAnswer<ConditionalUpdateRecords, ConditionalUpdateRecordsOK>(cond_update_);
    // Captures this, not a copy of the flag, so the flag is read when the request runs and a row
    // can change it after the stub is registered.
    driver_.Stub<DeleteRecordByKey>(by_key_, [this](DeleteRecordByKeyParams&) -> ResponderPtr {
      if (maintenance_) return DeleteRecordByKeyServiceUnavailable{};
      return DeleteRecordByKeyNoContent{};
    });
    driver_.StubAnswer<DeleteRecords, DeleteRecordsNoContent>(by_query_);
  }

  RouterDriver driver_;
  // The stubs write to these four members on each call, and the tests reset them by assignment.
  // They must therefore stay the same objects for as long as the driver serves requests.
  StubCalls<ConditionalDeleteRecordsParams> cond_delete_;
  StubCalls<ConditionalUpdateRecordsParams> cond_update_;
  StubCalls<DeleteRecordByKeyParams> by_key_;
  StubCalls<DeleteRecordsParams> by_query_;
  // Makes the by-key stub answer 503 instead of 204; the other stubs do not look at it.
  bool maintenance_ = false;
};

// Both operations fit in one table because they share a path and differ in the HTTP method. Rows
// that combine an oversized list with a bad token show where they part: the delete reports the
// token with 422, the update reports the list with 400.
TEST_F(RecordDeletesTest, ConditionalBodies) {
  // Lacks the "Bearer " prefix, so it adds a second failure to a request whose body is already
  // wrong. The message that comes back shows which of the two was reported.
  const Headers bad_token = {{"Authorization", "x"}};
  const char* const token_failure = "Authorization in header should match '^Bearer .+'";
  struct Case {
    const char* name;
    bool update;  // else delete
    // Without a value no body is sent, which is not the same request as one with an empty text.
    // For the update both end as "body in body is required".
    std::optional<std::string> body;
    Headers headers;
    int status;
    const char* code;
    const char* message;  // nullptr: any
    size_t elements;      // of a bound request
  };
  // A body of null binds like [], with 0 elements, and is not taken as missing. In the row with
  // three updates, the first lacks "update" and the third lacks "condition"; the answer names
  // "update", as checking stops at the first failing element. A member set to null counts as
  // missing.
  const Case cases[] = {
      {"delete empty list", false, "[]", {}, 200, "", "", 0},
      {"delete null list", false, "null", {}, 200, "", "", 0},
      {"delete elements of any kind", false, R"([null,1,"x",{}])", {}, 200, "", "", 4},
      {"delete at the limit", false, JSONList(10000, "{}"), {}, 200, "", "", 10000},
      {"delete beyond the limit collected", false, JSONList(10001, "{}"), bad_token, 422, "UnprocessableEntity",
       token_failure, 0},
      {"delete beyond the limit", false, JSONList(10001, "{}"), {}, 400, "BeyondAPILimits",
       "body in body should have at most 10000 items", 0},
      {"delete object body", false, "{}", {}, 400, "InvalidJSON", nullptr, 0},
      {"delete no body", false, std::nullopt, {}, 422, "UnprocessableEntity", "body in body is required", 0},
      {"update empty list", true, "[]", {}, 200, "", "", 0},
      {"update null list", true, "null", {}, 200, "", "", 0},
      {"update plain numbers", true, R"([{"condition":1,"update":2}])", {}, 200, "", "", 1},
      {"update at the limit, bad token", true, JSONList(100, R"({"condition":1,"update":2})"), bad_token, 422,
       "UnprocessableEntity", token_failure, 0},
      {"update beyond the limit answered alone", true, JSONList(101, R"({"condition":1,"update":2})"), bad_token, 400,
       "BeyondAPILimits", "body in body should have at most 100 items", 0},
      {"update null skipped, then no condition", true, R"([null,{"update":1}])", {}, 422, "UnprocessableEntity",
       "condition in body is required", 0},
      {"update first failing element only", true, R"([{"condition":1},{"condition":1,"update":1},{"update":1}])", {},
       422, "UnprocessableEntity", "update in body is required", 0},
      {"update null members", true, R"([{"condition":null,"update":null}])", {}, 422, "UnprocessableEntity",
       "condition in body is required", 0},
      {"update number element", true, "[1]", {}, 400, "InvalidJSON", nullptr, 0},
      {"update no body", true, std::nullopt, {}, 422, "UnprocessableEntity", "body in body is required", 0},
      {"update empty body", true, "", {}, 422, "UnprocessableEntity", "body in body is required", 0},
  };
  for (const Case& c : cases) {
    // Both records are cleared although a row uses one of them, so the count read below belongs to
    // this request alone.
    cond_delete_ = {};
    cond_update_ = {};
    TestAnswer a = driver_.Serve(NewRequest(c.update ? "POST" : "DELETE",
                                         "/t1/ambry/v1beta1/collections/c1/conditional-update", c.body, c.headers));
    // The delete at its limit may leave a long answer on failure, so at most 200 characters are
    // printed; substr accepts a shorter body.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    const int calls = c.update ? cond_update_.calls : cond_delete_.calls;
    // The refusal has to come before the handler, hence 0 calls. The row ends here because there
    // are no bound parameters to look at.
    if (c.status != 200) {
      EXPECT_EQ(calls, 0) << c.name;
      ExpectCodeAndMessage(a, c.code, c.message, c.name);
      continue;
    }
    // Must stop the test on failure: the lines below dereference last, which is filled by a call.
    ASSERT_EQ(calls, 1) << c.name;
    EXPECT_EQ(a.body, "[]\n") << c.name << ": an absent result list is written as []";
    size_t n = 0;
    if (c.update) {
      // Body itself may be unset after a null list, so it is tested before size() and counted as 0
      // elements.
      n = cond_update_.last->Body ? cond_update_.last->Body->size() : 0;
      // No row gives these two query keys, so their defaults are checked here: false for
      // EnableMvl, true for UpdateLastModifiedTime.
      EXPECT_EQ(cond_update_.last->EnableMvl, false) << c.name;
      EXPECT_EQ(cond_update_.last->UpdateLastModifiedTime, true) << c.name;
    } else {
      n = cond_delete_.last->Body ? cond_delete_.last->Body->size() : 0;
      EXPECT_EQ(cond_delete_.last->EnableMvl, false) << c.name;
      EXPECT_EQ(cond_delete_.last->UpdateLastModifiedTime, true) << c.name;
    }
    EXPECT_EQ(n, c.elements) << c.name;
  }
}

// Shows that the query text reaches the handler decoded but unparsed, and how the words for
// enable_mvl are read.
TEST_F(RecordDeletesTest, DeleteRecordsQuery) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
    std::optional<bool> enable_mvl;
  };
  // The repeated key decodes to {"a":1} and then {"b":2}, and the second is kept. TRUE and Yes are
  // read as true whatever their capitals; "nah" is false and not an error. An absent enable_mvl is
  // false as well, never unset.
  const Case cases[] = {
      {"", std::nullopt, false},
      {"?query=", std::nullopt, false},
      {"?query=%7B%22a%22:1%7D&query=%7B%22b%22:2%7D", R"({"b":2})", false},
      {"?query=not-json&enable_mvl=TRUE", "not-json", true},
      {"?enable_mvl=Yes", std::nullopt, true},
      {"?enable_mvl=nah", std::nullopt, false},
  };
  for (const Case& c : cases) {
    by_query_ = {};
    TestAnswer a =
        driver_.Serve(NewRequest("DELETE", std::string("/t1/ambry/v1beta1/collections/c1/query") + c.query, std::nullopt));
    EXPECT_EQ(a.status, 204) << c.query << ": " << a.body;
    // A 204 answer has no content, so it must not announce a type for it.
    EXPECT_FALSE(a.headers.Has("Content-Type")) << c.query;
    EXPECT_EQ(a.body, "") << c.query;
    ASSERT_EQ(by_query_.calls, 1) << c.query;
    EXPECT_EQ(by_query_.last->Query, c.want) << c.query;
    EXPECT_EQ(by_query_.last->EnableMvl, c.enable_mvl) << c.query;
  }
}

TEST_F(RecordDeletesTest, DeleteRecordByKey) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    const char* media_type;
    bool maintenance;
    int status;
  };
  // The malformed JSON and the text/plain row differ in one point that matters: the declared media
  // type. The first is let through unread, the second is refused.
  const Case cases[] = {
      {"no body", std::nullopt, "application/json", false, 204},
      {"JSON body ignored", "{not json", "application/json", false, 204},
      {"other media type refused", "x", "text/plain", false, 415},
      {"maintenance", std::nullopt, "application/json", true, 503},
  };
  for (const Case& c : cases) {
    by_key_ = {};
    // Set before Serve, since the stub reads it during the request, and set for each row so that
    // no row inherits it from the one before.
    maintenance_ = c.maintenance;
    // Two conversions are tested at once: a%20b must arrive as "a b", and "no" must turn into
    // false. As the default is true, false proves that the query value was read.
    const char* target = "/t1/ambry/v1beta1/collections/c1/records/a%20b?updateLastModifiedTime=no";
    TestAnswer a = driver_.Serve(NewRequest("DELETE", target, c.body, {}, c.media_type));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // The media type is refused before the handler, so there is no call to inspect. The answer is
    // not an empty one either, which is why the row skips the checks below.
    if (c.status == 415) {
      EXPECT_EQ(by_key_.calls, 0) << c.name;
      continue;
    }
    EXPECT_EQ(a.body, "") << c.name;
    if (c.status == 204) {
      EXPECT_FALSE(a.headers.Has("Content-Type")) << c.name;
    }
    ASSERT_EQ(by_key_.calls, 1) << c.name;
    EXPECT_EQ(by_key_.last->Key, "a b") << c.name;
    EXPECT_EQ(by_key_.last->UpdateLastModifiedTime, false) << c.name;
  }
}

}  // namespace
}  // namespace restapi::operations
