/*
 * Drives putRecord and truncateRecords through a RouterDriver with stubbed handlers. The tests
 * check which requests are refused before the handler runs, with which code and message, and what
 * the handler receives otherwise. The put stub echoes bound parameters into its answer, so one
 * request exercises both binding and writing. The truncate stub switches between its two answers
 * on a fixture flag.
 */
#include "restapi/operations/record_changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

class RecordChangesTest : public ::testing::Test {
 protected:
  RecordChangesTest() {
    // As the real handler: the record's key and owner are the bound ones.
    driver_.Stub<PutRecord>(put_, [](PutRecordParams& p) -> ResponderPtr {
      models::Record r;
      r.Key = p.Key;
      r.User = p.OstrelUserID;
      return PutRecordOK{}.WithPayload(std::move(r));
    });
    // migrating_ is read on each call, so a test can change the answer between two requests to the
    // same driver.
    driver_.Stub<TruncateRecords>(truncate_, [this](TruncateRecordsParams&) -> ResponderPtr {
      if (migrating_) return TruncateRecordsServiceUnavailable{};
      return TruncateRecordsNoContent{};
    });
  }

  RouterDriver driver_;
  StubCalls<PutRecordParams> put_;
  StubCalls<TruncateRecordsParams> truncate_;
  bool migrating_ = false;
};

TEST_F(RecordChangesTest, PutRecordBinding) {
  const char* owner_failure = "Ostrel-User-Id in header should match '^[^\\/\\s]*$'";
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Headers headers;
    int status;
    const char* code;
    const char* message;  // nullptr: the decoder's wording
    // Rows that leave this out expect the default owner, including the row that sends an empty
    // owner header.
    const char* owner = "nobody";
  };
  // A body of "null" is a value and passes, while an absent, empty or blank body counts as missing
  // and gives 422. JSON that breaks off is a different failure, 400. The last two rows have
  // several faults at once and fix which one is reported: token, then owner, then body.
  const Case cases[] = {
      {"object", R"({"a":1.50})", {}, 200, "", ""},
      {"array", "[1,2]", {}, 200, "", ""},
      {"text", "\"x\"", {}, 200, "", ""},
      {"null passes", "null", {}, 200, "", ""},
      {"no body", std::nullopt, {}, 422, "UnprocessableEntity", "record in body is required"},
      {"empty body", "", {}, 422, "UnprocessableEntity", "record in body is required"},
      {"blank body", " \n\t", {}, 422, "UnprocessableEntity", "record in body is required"},
      {"cut off", R"({"a":)", {}, 400, "InvalidJSON", nullptr},
      {"empty owner", "{}", {{"Ostrel-User-Id", ""}}, 200, "", ""},
      {"owner given", "{}", {{"Ostrel-User-Id", "u1"}}, 200, "", "", "u1"},
      {"owner with a blank", "{}", {{"Ostrel-User-Id", "a b"}}, 422, "UnprocessableEntity", owner_failure},
      {"owner with a tab", "{}", {{"Ostrel-User-Id", "a\tb"}}, 422, "UnprocessableEntity", owner_failure},
      {"owner with a slash", "{}", {{"Ostrel-User-Id", "a/b"}}, 422, "UnprocessableEntity", owner_failure},
      {"token before owner and body",
       std::nullopt,
       {{"Authorization", "Basic x"}, {"Ostrel-User-Id", "a/b"}},
       422,
       "UnprocessableEntity",
       "Authorization in header should match '^Bearer .+'"},
      {"owner before body", std::nullopt, {{"Ostrel-User-Id", "a/b"}}, 422, "UnprocessableEntity", owner_failure},
  };
  for (const Case& c : cases) {
    // Cleared so that calls and last describe this row's request alone.
    put_ = {};
    TestAnswer a = driver_.Serve(PutRequest("/t1/ambry/v1beta1/collections/c1/records/k%2F1", c.body, c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      // A refused request must not reach the handler, or a record could be replaced by a call that
      // reports failure.
      EXPECT_EQ(put_.calls, 0) << c.name;
      ExpectCodeAndMessage(a, c.code, c.message, c.name);
      continue;
    }
    ASSERT_EQ(put_.calls, 1) << c.name;
    const PutRecordParams& p = *put_.last;
    EXPECT_EQ(p.Key, "k/1") << c.name;
    EXPECT_EQ(p.Collection, "c1") << c.name;
    EXPECT_EQ(p.OstrelUserID, c.owner) << c.name;
    // The bound value is written back and compared with the text that was sent, so {"a":1.50} has
    // to keep its trailing zero. Only rows with status 200 get here, and each of those has a body,
    // so dereferencing c.body is valid.
    std::string record;
    lib::json::Write(record, p.Record);
    EXPECT_EQ(record, *c.body) << c.name;
    // The whole body is compared, including the final line feed, so a further member in the answer
    // would fail here. The slash of the decoded key is written unescaped.
    EXPECT_EQ(a.body, std::string(R"({"_key":"k/1","_user":")") + c.owner + "\"}\n") << c.name;
  }
}

TEST_F(RecordChangesTest, IfMatchAndQueryWords) {
  struct Case {
    const char* query;
    bool want;
  };
  // Absent and empty both give true. Words are read without regard to case, as FALSE and Yes show,
  // and "2" gives false. Of repeated keys the last one counts: "no" followed by "on" gives true.
  const Case cases[] = {{"", true},
                        {"?updateLastModifiedTime=", true},
                        {"?updateLastModifiedTime=FALSE", false},
                        {"?updateLastModifiedTime=Yes", true},
                        {"?updateLastModifiedTime=2", false},
                        {"?updateLastModifiedTime=no&updateLastModifiedTime=on", true}};
  for (const Case& c : cases) {
    put_ = {}, truncate_ = {};
    // The If-Match text is not a version, yet the request succeeds: binding passes it on unparsed
    // and leaves its meaning to the handler.
    ASSERT_EQ(driver_
                  .Serve(PutRequest(std::string("/t1/ambry/v1beta1/collections/c1/records/k") + c.query, "{}",
                             {{"If-Match", "not-a-number"}}))
                  .status,
              200)
        << c.query;
    EXPECT_EQ(put_.last->UpdateLastModifiedTime, c.want) << c.query;
    EXPECT_EQ(put_.last->IfMatch, "not-a-number") << c.query;
    // The same query is sent to truncate, since both operations take updateLastModifiedTime and
    // must read it alike.
    TestRequest del;
    del.method = "DELETE";
    del.target = std::string("/t1/ambry/v1beta1/collections/c1/truncate") + c.query;
    ASSERT_EQ(driver_.Serve(std::move(del)).status, 204) << c.query;
    EXPECT_EQ(truncate_.last->UpdateLastModifiedTime, c.want) << c.query;
  }
}

TEST_F(RecordChangesTest, TruncateAnswers) {
  TestRequest del;
  del.method = "DELETE";
  del.target = "/t1/ambry/v1beta1/collections/c1/truncate";
  // Passed as a copy, because del is the base for the two later requests.
  TestAnswer ok = driver_.Serve(del);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_FALSE(ok.headers.Has("Content-Type"));
  // An ASSERT, because last is dereferenced next.
  ASSERT_EQ(truncate_.calls, 1);
  EXPECT_EQ(truncate_.last->Collection, "c1");
  EXPECT_EQ(truncate_.last->Tenant, "t1");

  // Differs from the accepted request only in its token, so the 422 can come from nothing else.
  TestRequest bad_token = del;
  bad_token.headers = {{"Authorization", "Token x"}};
  TestAnswer refused = driver_.Serve(std::move(bad_token));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.message(), "Authorization in header should match '^Bearer .+'");

  // Set only now, so the first request above was answered with 204 by the same stub.
  migrating_ = true;
  TestAnswer migrating = driver_.Serve(std::move(del));
  EXPECT_EQ(migrating.status, 503);
  // Unlike the refusals, which carry a message, this 503 has no body at all.
  EXPECT_EQ(migrating.body, "");
}

}  // namespace
}  // namespace restapi::operations
