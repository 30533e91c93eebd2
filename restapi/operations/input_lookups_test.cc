/*
 * Sends requests for the two input-lookup operations through a router with stubbed handlers and
 * checks what a handler receives, or which 422 answer goes out in its place. Each table row is one
 * request: a failure text means that the handler must not run, nullptr that it runs once and its
 * last parameters are compared. Rows of a test share the stubs' call records, so the tests that
 * expect a call clear the record before each request. The last test leaves the router out and
 * gives the OK responders a producer that keeps its payload.
 */
#include "restapi/operations/input_lookups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

class InputLookupsTest : public ::testing::Test {
 protected:
  // Registration happens in the constructor body, when the driver and both call records exist.
  // Assigning {} to a record later resets its count and last parameters without registering the
  // stub again.
  InputLookupsTest() {
    driver_.StubAnswer<InputLookup, InputLookupOK>(lookup_);
    driver_.StubAnswer<InputLookupCursor, InputLookupCursorOK>(cursor_);
  }

  RouterDriver driver_;
  StubCalls<InputLookupParams> lookup_;
  StubCalls<InputLookupCursorParams> cursor_;
};

TEST_F(InputLookupsTest, CursorBinding) {
  // Holds the two required texts but no batchNumber, so a row fails only through what it appends.
  // The question mark is already here, which is why rows start with "&".
  const std::string base = "/t1/ambry/v1beta1/inputlookups/c1/cursor?cursorId=k&lookup=l";
  struct Case {
    std::string query;
    const char* failure;  // nullptr: reaches the handler
    int64_t batch;
  };
  // An empty batchNumber counts as missing, not as a bad number. -1 is a readable int64 and fails
  // only at the minimum, while 99999999999999999999 exceeds the int64 maximum of
  // 9223372036854775807 and is reported as a type failure. The last row shows that an optional
  // parameter, though it may be left out, is still refused when malformed.
  const Case cases[] = {
      {"&batchNumber=0", nullptr, 0},
      {"&batchNumber=7", nullptr, 7},
      {"&batchNumber=-1", "batchNumber in query should be greater than or equal to 0", 0},
      {"", "batchNumber in query is required", 0},
      {"&batchNumber=", "batchNumber in query is required", 0},
      {"&batchNumber=2.5", "batchNumber in query must be of type int64: \"2.5\"", 0},
      {"&batchNumber=99999999999999999999", "batchNumber in query must be of type int64: \"99999999999999999999\"",
       0},
      {"&batchNumber=1&count=12abc", "count in query must be of type int64: \"12abc\"", 0},
  };
  for (const Case& c : cases) {
    // Without the reset the second accepted row would see two calls, and a refused row would still
    // see those of the rows before it.
    cursor_ = {};
    TestAnswer a = driver_.Serve(GetRequest(base + c.query));
    if (c.failure != nullptr) {
      EXPECT_EQ(a.status, 422) << c.query;
      EXPECT_EQ(a.code(), "UnprocessableEntity") << c.query;
      EXPECT_EQ(a.message(), c.failure) << c.query;
      EXPECT_EQ(cursor_.calls, 0) << c.query;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.body, "[]\n") << c.query;
    // Asserted, not just expected: the lines below dereference the last parameters, which are
    // there only after a call.
    ASSERT_EQ(cursor_.calls, 1) << c.query;
    EXPECT_EQ(cursor_.last->BatchNumber, c.batch) << c.query;
    EXPECT_EQ(cursor_.last->CursorID, "k") << c.query;
    EXPECT_EQ(cursor_.last->Lookup, "l") << c.query;
  }
}

TEST_F(InputLookupsTest, RequiredTexts) {
  struct Case {
    const char* target;
    const char* failure;
  };
  // Each row lacks exactly one required text and is otherwise valid, so the message can name only
  // that one. A text given as "lookup=" is treated like one left out.
  const Case cases[] = {
      {"/t1/ambry/v1beta1/inputlookups/c1/records", "lookup in query is required"},
      {"/t1/ambry/v1beta1/inputlookups/c1/records?lookup=", "lookup in query is required"},
      {"/t1/ambry/v1beta1/inputlookups/c1/cursor?batchNumber=0&cursorId=k", "lookup in query is required"},
      {"/t1/ambry/v1beta1/inputlookups/c1/cursor?batchNumber=0&lookup=l", "cursorId in query is required"},
  };
  for (const Case& c : cases) {
    TestAnswer a = driver_.Serve(GetRequest(c.target));
    EXPECT_EQ(a.status, 422) << c.target;
    EXPECT_EQ(a.message(), c.failure) << c.target;
  }
  // The records are not reset in this test, so a sum of zero covers all four requests and both
  // operations.
  EXPECT_EQ(lookup_.calls + cursor_.calls, 0);
}

TEST_F(InputLookupsTest, InputLookupBinding) {
  struct Case {
    const char* name;
    std::string query;
    Headers headers;
    const char* failure;  // nullptr: reaches the handler
    // Compared only in rows that reach the handler; refused rows carry fillers from here on.
    const char* owner;
    std::optional<bool> case_sensitive;
    std::vector<std::string> fields;
    std::optional<int64_t> count;
  };
  // A missing or empty owner header becomes "nobody", whereas a slash or a space breaks the
  // pattern. Fields are split at commas, trimmed, and emptied of blank entries: " a:1 ,,b:0, c"
  // gives a:1, b:0 and c. When fields is repeated the last one replaces the earlier ones. An empty
  // count leaves the optional unset, unlike the empty batchNumber of the cursor test, because
  // count is not required.
  const Case cases[] = {
      {"defaults", "", {}, nullptr, "nobody", true, {}, std::nullopt},
      {"empty owner", "", {{"Ostrel-User-Id", ""}}, nullptr, "nobody", true, {}, std::nullopt},
      {"owner with a slash", "", {{"Ostrel-User-Id", "a/b"}}, "Ostrel-User-Id in header should match '^[^\\/\\s]*$'",
       "", true, {}, std::nullopt},
      {"owner with a space", "", {{"Ostrel-User-Id", "a b"}}, "Ostrel-User-Id in header should match '^[^\\/\\s]*$'",
       "", true, {}, std::nullopt},
      {"insensitive false", "&caseSensitiveMatch=false", {}, nullptr, "nobody", false, {}, std::nullopt},
      {"insensitive 0", "&caseSensitiveMatch=0", {}, nullptr, "nobody", false, {}, std::nullopt},
      {"insensitive no", "&caseSensitiveMatch=no", {}, nullptr, "nobody", false, {}, std::nullopt},
      {"sensitive TRUE", "&caseSensitiveMatch=TRUE", {}, nullptr, "nobody", true, {}, std::nullopt},
      {"fields of commas and spaces", "&fields=,%20,,%20", {}, nullptr, "nobody", true, {}, std::nullopt},
      {"fields trimmed", "&fields=%20a:1%20,,b:0,%20c", {}, nullptr, "nobody", true, {"a:1", "b:0", "c"},
       std::nullopt},
      {"last fields counts", "&fields=a&fields=b", {}, nullptr, "nobody", true, {"b"}, std::nullopt},
      {"empty count", "&count=", {}, nullptr, "nobody", true, {}, std::nullopt},
      {"count", "&count=5", {}, nullptr, "nobody", true, {}, 5},
  };
  for (const Case& c : cases) {
    lookup_ = {};
    TestAnswer a = driver_.Serve(GetRequest("/t1/ambry/v1beta1/inputlookups/c1/records?lookup=l" + c.query, c.headers));
    if (c.failure != nullptr) {
      EXPECT_EQ(a.status, 422) << c.name;
      EXPECT_EQ(a.message(), c.failure) << c.name;
      EXPECT_EQ(lookup_.calls, 0) << c.name;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    ASSERT_EQ(lookup_.calls, 1) << c.name;
    const InputLookupParams& p = *lookup_.last;
    EXPECT_EQ(p.OstrelUserID, c.owner) << c.name;
    EXPECT_EQ(p.CaseSensitiveMatch, c.case_sensitive) << c.name;
    // No row sends this parameter, so the check pins its default.
    EXPECT_EQ(p.EnableMvl, false) << c.name;
    EXPECT_EQ(p.Fields, c.fields) << c.name;
    EXPECT_EQ(p.Count, c.count) << c.name;
    EXPECT_EQ(p.Collection, "c1") << c.name;
  }
}

// A producer standing in for the handlers' streaming one: it keeps what it
// was handed and can fail.
class KeepingProducer : public Producer {
 public:
  explicit KeepingProducer(bool fail) : fail_(fail) {}
  // The payload is kept before the failure is returned, and the writer is left untouched, so bytes
  // in the recorder could come only from the responder.
  lib::Error Produce(ambry::errors::ResponseWriter&, const lib::json::Value& payload) const override {
    got = payload;
    if (fail_) return lib::errors::Errorf("stream closed");
    return {};
  }
  // Mutable because Produce is const; optional so that a producer never called differs from one
  // that was handed null.
  mutable std::optional<lib::json::Value> got;

 private:
  bool fail_;
};

TEST(InputLookupOKTest, HandsTheListToTheGivenProducer) {
  lib::json::Array rows;
  rows.emplace_back(int64_t{1});
  rows.emplace_back("two");
  struct Case {
    const char* name;
    std::optional<std::vector<lib::json::Value>> payload;
    std::string encoding;
    std::string want;
  };
  // A list that was never set must reach the producer as an empty array, not as null.
  const Case cases[] = {
      {"absent list", std::nullopt, "", "[]"},
      {"rows", std::vector<lib::json::Value>(rows.begin(), rows.end()), "gzip", "[1,\"two\"]"},
  };
  for (const Case& c : cases) {
    InputLookupOK ok;
    if (c.payload) ok.SetPayload(*c.payload);
    ok.SetContentEncoding(c.encoding);
    KeepingProducer producer(false);
    lib::http::ResponseRecorder w;
    ok.WriteResponse(w, producer);
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(w.body(), "") << c.name << ": the responder writes no bytes itself";
    EXPECT_EQ(w.headers().Get("Content-Encoding"), c.encoding) << c.name;
    ASSERT_TRUE(producer.got) << c.name;
    ASSERT_TRUE(producer.got->is_array()) << c.name;
    std::string text;
    lib::json::Write(text, *producer.got);
    EXPECT_EQ(text, c.want) << c.name;
  }

  // The status is already 200 when the producer fails, so the failure surfaces as a thrown
  // ProducerAbort and not as an error answer.
  InputLookupCursorOK ok;
  KeepingProducer failing(true);
  lib::http::ResponseRecorder w;
  EXPECT_THROW(ok.WriteResponse(w, failing), ProducerAbort);
  EXPECT_EQ(w.status(), 200);
}

}  // namespace
}  // namespace restapi::operations
