/*
 * Sends POST requests for the lookup and output-lookup operations through a RouterDriver and
 * checks both ends: the answer that comes back and the parameters the handler received. The
 * fixture ties one StubCalls recorder to each operation. The table tests clear their recorder,
 * serve a request, compare the answer through ExpectAnswer, and then either demand zero calls for
 * a refusal or inspect the bound values. CreateBodyJSONForms leaves the router aside and exercises
 * the JSON coding of the create body directly.
 */
#include "restapi/operations/lookups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// Carries the fields that the binding asks for, so a case using it succeeds or fails by its
// headers or query alone.
constexpr const char* kLookupBody = R"({"sid":"s1","lookupFields":["a"],"lookupValues":[[1]],"outputFields":["b"]})";

class LookupsTest : public ::testing::Test {
 protected:
  // Tests later assign {} to these recorders and still read fresh counts from them, so the driver
  // has to write into the members themselves, not into copies.
  LookupsTest() {
    driver_.StubAnswer<Lookup, LookupOK>(lookup_);
    driver_.StubAnswer<OutputLookupCreateJob, OutputLookupCreateJobOK>(create_);
    driver_.StubAnswer<OutputLookupInsertRecords, OutputLookupInsertRecordsCreated>(insert_);
    driver_.StubAnswer<OutputLookupCommitJob, OutputLookupCommitJobOK>(commit_);
  }

  RouterDriver driver_;
  StubCalls<LookupParams> lookup_;
  StubCalls<OutputLookupCreateJobParams> create_;
  StubCalls<OutputLookupInsertRecordsParams> insert_;
  StubCalls<OutputLookupCommitJobParams> commit_;
};

// An answer expected of a request: a status, and for a refusal its code and
// message (nullptr: the decoder's wording, not checked).
struct Want {
  int status;
  // Stays empty in success cases such as {200}, because ExpectAnswer returns before comparing code
  // and message when the status is below 300.
  const char* code = "";
  const char* message = "";
};

void ExpectAnswer(const TestAnswer& a, const Want& w, const std::string& name) {
  EXPECT_EQ(a.status, w.status) << name << ": " << a.body.substr(0, 200);
  if (w.status < 300) return;
  EXPECT_EQ(a.code(), w.code) << name;
  if (w.message != nullptr) {
    EXPECT_EQ(a.message(), w.message) << name;
  }
}

TEST_F(LookupsTest, LookupBinding) {
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> body;
    Headers headers;
    Want want;
    const char* owner = "nobody";
    bool mvl = false;
  };
  // Doubled backslashes are C++ escapes, so the expected pattern reads ^[^\/\s]*$. For enable_mvl,
  // Yes and on give true, while an empty value, off, 2 and maybe give false. The final row has
  // neither a body nor a Bearer token and expects the header message, which fixes that the header
  // is checked before the body.
  const Case cases[] = {
      {"defaults", "", kLookupBody, {}, {200}},
      {"empty owner keeps nobody", "", kLookupBody, {{"Ostrel-User-Id", ""}}, {200}},
      {"owner given", "", kLookupBody, {{"Ostrel-User-Id", "u1"}}, {200}, "u1"},
      {"owner with a blank",
       "",
       kLookupBody,
       {{"Ostrel-User-Id", "a b"}},
       {422, "UnprocessableEntity", "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"}},
      {"owner with a tab",
       "",
       kLookupBody,
       {{"Ostrel-User-Id", "a\tb"}},
       {422, "UnprocessableEntity", "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"}},
      {"owner with a slash",
       "",
       kLookupBody,
       {{"Ostrel-User-Id", "a/b"}},
       {422, "UnprocessableEntity", "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"}},
      {"mvl empty", "?enable_mvl=", kLookupBody, {}, {200}},
      {"mvl Yes", "?enable_mvl=Yes", kLookupBody, {}, {200}, "nobody", true},
      {"mvl off", "?enable_mvl=off", kLookupBody, {}, {200}},
      {"mvl 2", "?enable_mvl=2", kLookupBody, {}, {200}},
      {"mvl maybe", "?enable_mvl=maybe", kLookupBody, {}, {200}},
      {"mvl last value counts", "?enable_mvl=no&enable_mvl=on", kLookupBody, {}, {200}, "nobody", true},
      {"empty object", "", "{}", {}, {422, "UnprocessableEntity", "lookupFields in body is required"}},
      {"null like empty object", "", "null", {}, {422, "UnprocessableEntity", "lookupFields in body is required"}},
      {"empty field list is present",
       "",
       R"({"sid":"s","lookupFields":[],"lookupValues":[],"outputFields":[]})",
       {},
       {200}},
      {"sid missing",
       "",
       R"({"lookupFields":[],"lookupValues":[],"outputFields":[]})",
       {},
       {422, "UnprocessableEntity", "sid in body is required"}},
      {"array", "", "[]", {}, {400, "InvalidJSON", nullptr}},
      {"no body", "", std::nullopt, {}, {422, "UnprocessableEntity", "lookup in body is required"}},
      {"token before body",
       "",
       std::nullopt,
       {{"Authorization", "Basic x"}},
       {422, "UnprocessableEntity", "Authorization in header should match '^Bearer .+'"}},
  };
  for (const Case& c : cases) {
    // Without this reset a refused case would still see the call count of an earlier success.
    lookup_ = {};
    TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/lookups/c1/lookup" + c.query, c.body, c.headers));
    ExpectAnswer(a, c.want, c.name);
    if (c.want.status != 200) {
      EXPECT_EQ(lookup_.calls, 0) << c.name;
      continue;
    }
    // Has to be fatal: the next line dereferences last, which holds nothing unless the handler
    // ran.
    ASSERT_EQ(lookup_.calls, 1) << c.name;
    const LookupParams& p = *lookup_.last;
    EXPECT_EQ(p.OstrelUserID, c.owner) << c.name;
    EXPECT_EQ(p.EnableMvl, c.mvl) << c.name;
    EXPECT_EQ(p.Collection, "c1") << c.name;
    ASSERT_TRUE(p.Lookup.has_value()) << c.name;
    EXPECT_TRUE(p.Lookup->Sid.has_value()) << c.name;
    EXPECT_EQ(a.body, "[]\n") << c.name;
  }
}

TEST_F(LookupsTest, CreateJobBinding) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Want want;
  };
  // Presence is what counts: an empty text satisfies the check, while null is treated like a
  // missing field. With {} three fields are missing and the answer names collection. A wrong JSON
  // type gives 400, a missing field 422, and text after the first JSON value causes no refusal.
  const Case cases[] = {
      {"all three", R"({"collection":"c","lookup":"l","sid":"s","other":1})", {200}},
      {"empty texts count as given", R"({"collection":"","lookup":"","sid":""})", {200}},
      {"text after the body", R"({"collection":"c","lookup":"l","sid":"s"} trailing)", {200}},
      {"sid missing",
       R"({"collection":"c","lookup":"l"})",
       {422, "UnprocessableEntity", "query.sid in body is required"}},
      {"sid null",
       R"({"collection":"c","lookup":"l","sid":null})",
       {422, "UnprocessableEntity", "query.sid in body is required"}},
      {"first missing field answered", "{}", {422, "UnprocessableEntity", "query.collection in body is required"}},
      {"no body", std::nullopt, {422, "UnprocessableEntity", "query in body is required"}},
      {"blanks only", "  \n ", {422, "UnprocessableEntity", "query in body is required"}},
      {"sid a number", R"({"collection":"c","lookup":"l","sid":5})", {400, "InvalidJSON", nullptr}},
      {"list", "[]", {400, "InvalidJSON", nullptr}},
  };
  for (const Case& c : cases) {
    create_ = {};
    TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/outputlookups", c.body));
    ExpectAnswer(a, c.want, c.name);
    if (c.want.status != 200) {
      EXPECT_EQ(create_.calls, 0) << c.name;
      continue;
    }
    ASSERT_EQ(create_.calls, 1) << c.name;
    ASSERT_TRUE(create_.last->Query.has_value()) << c.name;
    const OutputLookupCreateJobBody& q = *create_.last->Query;
    EXPECT_TRUE(q.Collection && q.Lookup && q.Sid) << c.name;
    EXPECT_EQ(create_.last->Tenant, "t1");
    EXPECT_EQ(a.body, "") << c.name << ": an absent job id writes no body";
  }
  // The loop checked presence alone; this request pins the values. The last row was refused after
  // a reset, so create_.last is filled by this call.
  ASSERT_EQ(
      driver_.Serve(PostRequest("/t1/ambry/v1beta1/outputlookups", R"({"collection":"c","lookup":"l","sid":"s"})")).status,
      200);
  EXPECT_EQ(create_.last->Query->Collection, "c");
  EXPECT_EQ(create_.last->Query->Sid, "s");
}

TEST_F(LookupsTest, CreateBodyJSONForms) {
  OutputLookupCreateJobBody b;
  EXPECT_EQ(b.MarshalBinary(), R"({"collection":null,"lookup":null,"sid":null})");
  // Decoding accepts a body without lookup; the requirement is checked separately, as the 422
  // answers in CreateJobBinding show.
  ASSERT_TRUE(b.UnmarshalBinary(R"({"collection":"c","sid":""})").ok());
  EXPECT_EQ(b.Collection, "c");
  EXPECT_EQ(b.Sid, "");
  EXPECT_FALSE(b.UnmarshalBinary(R"({"lookup":7})").ok());
  EXPECT_EQ(b.Collection, "c") << "a failed decoding leaves the body unchanged";
  EXPECT_FALSE(b.UnmarshalBinary("{").ok());
  // Neither failed call may set the field: the first carried a lookup of the wrong type, the
  // second ended before any field.
  EXPECT_EQ(b.Lookup, std::nullopt);
}

TEST_F(LookupsTest, InsertRecordsBinding) {
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> body;
    Want want;
    // Both flags default to true, so a row spells them out when the query turns one off.
    bool allow_updates = true;
    bool update_time = true;
  };
  // A list must hold 1 to 10000 records: 10001 is refused with 400, an empty list with 422. A null
  // body counts as an empty list, not as a missing body. An empty flag value keeps true, yet an
  // unknown word such as sure turns the flag off.
  const Case cases[] = {
      {"texts and numbers pass", "", R"(["a",2,{"x":1}])", {201}},
      {"exactly the limit", "", JSONList(10000, "1"), {201}},
      {"beyond the limit",
       "",
       JSONList(10001, "1"),
       {400, "BeyondAPILimits", "records in body should have at most 10000 items"}},
      {"empty list", "", "[]", {422, "UnprocessableEntity", "records in body should have at least 1 items"}},
      {"null list", "", "null", {422, "UnprocessableEntity", "records in body should have at least 1 items"}},
      {"object", "", "{}", {400, "InvalidJSON", nullptr}},
      {"no body", "", std::nullopt, {422, "UnprocessableEntity", "records in body is required"}},
      {"empty words keep true", "?allow_updates=&updateLastModifiedTime=", "[1]", {201}},
      {"FALSE", "?allow_updates=FALSE&updateLastModifiedTime=FALSE", "[1]", {201}, false, false},
      {"other word is false", "?allow_updates=sure", "[1]", {201}, false, true},
      {"true word", "?allow_updates=checked&updateLastModifiedTime=enabled", "[1]", {201}},
  };
  for (const Case& c : cases) {
    insert_ = {};
    // The job id is sent as job%2F1 and must arrive as job/1, so the escaped slash may not split
    // the path into a further segment.
    TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/outputlookups/job%2F1/records" + c.query, c.body));
    ExpectAnswer(a, c.want, c.name);
    if (c.want.status != 201) {
      EXPECT_EQ(insert_.calls, 0) << c.name;
      continue;
    }
    ASSERT_EQ(insert_.calls, 1) << c.name;
    const OutputLookupInsertRecordsParams& p = *insert_.last;
    EXPECT_EQ(p.AllowUpdates, c.allow_updates) << c.name;
    EXPECT_EQ(p.UpdateLastModifiedTime, c.update_time) << c.name;
    EXPECT_EQ(p.OutputLookupJobID, "job/1") << c.name;
    EXPECT_EQ(p.OstrelUserID, "nobody") << c.name;
    EXPECT_EQ(a.body, "[]\n") << c.name;
  }
}

TEST_F(LookupsTest, CommitReadsNoBody) {
  TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/outputlookups/j1/commit", "{not json"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(a.headers.Has("Content-Type"));
  ASSERT_EQ(commit_.calls, 1);
  EXPECT_EQ(commit_.last->OutputLookupJobID, "j1");

  TestRequest plain = PostRequest("/t1/ambry/v1beta1/outputlookups/j1/commit", "x");
  // Replaces the whole header list, so text/plain is the sole header; the media type is checked
  // even though the operation ignores the body.
  plain.headers = {{"Content-Type", "text/plain"}};
  TestAnswer text = driver_.Serve(std::move(plain));
  EXPECT_EQ(text.status, 415);
  TestAnswer token =
      driver_.Serve(PostRequest("/t1/ambry/v1beta1/outputlookups/j1/commit", std::nullopt, {{"Authorization", "x"}}));
  EXPECT_EQ(token.status, 422);
  EXPECT_EQ(token.message(), "Authorization in header should match '^Bearer .+'");
  // Still one call, from the first request: neither the 415 nor the 422 reached the handler.
  EXPECT_EQ(commit_.calls, 1);
}

TEST_F(LookupsTest, MigratingTenantAnswersEmpty503) {
  // Stubs the commit operation a second time, over the 200 answer from the fixture; the expected
  // 503 depends on the later stub taking effect.
  driver_.StubAnswer<OutputLookupCommitJob, OutputLookupCommitJobServiceUnavailable>(commit_);
  TestAnswer a = driver_.Serve(PostRequest("/t1/ambry/v1beta1/outputlookups/j1/commit", std::nullopt));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "");
}

}  // namespace
}  // namespace restapi::operations
