/*
 * Serves requests through a RouterDriver whose query operations are stubbed, then compares what
 * the client got with what the stub recorded. Tables of cases drive the tests, and a case that
 * must not bind has to give the expected message and leave its stub uncalled. The records live in
 * the fixture and are cleared before each request whose calls are counted, so the cases of a loop
 * stay independent.
 */
#include "restapi/operations/batch_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// What binding handed the handler: the query count and the three limits.
struct Bound {
  // An unset V1 list also counts as 0, so this number does not tell a null body from an empty
  // list.
  size_t queries;
  std::optional<int64_t> max_rows;
  std::optional<int64_t> max_result_mb;
  std::optional<int64_t> max_batch_mb;
};

class BatchQueriesTest : public ::testing::Test {
 protected:
  // The constructor body runs once all members exist, so the driver can be handed records declared
  // after it. The last stub is spelled out because its answer depends on a member that a test
  // changes.
  BatchQueriesTest() {
    driver_.StubAnswer<BatchQueryRecords, BatchQueryRecordsOK>(batch_);
    driver_.StubAnswer<BatchQueryRecordsV1, BatchQueryRecordsV1OK>(batch_v1_);
    driver_.StubAnswer<DebugQuery, DebugQueryOK>(debug_);
    driver_.Stub<GetCollectionFieldStats>(field_stats_, [this](GetCollectionFieldStatsParams&) -> ResponderPtr {
      // Reads encoding_ when a request is served, not when the stub is installed, so a test sets
      // the member before calling Serve.
      return GetCollectionFieldStatsOK{}.WithContentEncoding(encoding_);
    });
  }

  // Serves one batch request to either form; the bound values when the
  // handler ran.
  std::optional<Bound> serveBatch(bool v1, TestRequest t, TestAnswer& answer) {
    // Both records are cleared, whichever form is used, so calls and last describe this request
    // alone. A request that reached the other form's handler would come back as not bound.
    batch_ = {};
    batch_v1_ = {};
    answer = driver_.Serve(std::move(t));
    if (v1) {
      // last is dereferenced only after a call is known to have happened.
      if (batch_v1_.calls == 0) return std::nullopt;
      const BatchQueryRecordsV1Params& p = *batch_v1_.last;
      return Bound{p.Queries ? p.Queries->size() : 0, p.MaxRowsPerQuery, p.MaxSizePerResultMb,
                   p.MaxSizePerBatchResultMb};
    }
    if (batch_.calls == 0) return std::nullopt;
    const BatchQueryRecordsParams& p = *batch_.last;
    // Unlike V1, this form must not reach the handler without a list, so that is a test failure
    // and not a count of 0.
    if (!p.Body || !p.Body->Queries) {
      // ADD_FAILURE records the failure and carries on, which suits a function that returns a
      // value; the ASSERT macros need one returning void.
      ADD_FAILURE() << "body not stored";
      return std::nullopt;
    }
    // The three limits share one type, so swapping two of them would still compile; their order
    // must follow Bound.
    return Bound{p.Body->Queries->size(), p.MaxRowsPerQuery, p.MaxSizePerResultMb, p.MaxSizePerBatchResultMb};
  }

  RouterDriver driver_;
  StubCalls<BatchQueryRecordsParams> batch_;
  StubCalls<BatchQueryRecordsV1Params> batch_v1_;
  StubCalls<DebugQueryParams> debug_;
  StubCalls<GetCollectionFieldStatsParams> field_stats_;
  std::string encoding_;
};

TEST_F(BatchQueriesTest, BatchBinding) {
  // A scheme other than Bearer breaks the header's pattern, which gives a second failure to set
  // against one in the body.
  const Headers bad_token = {{"Authorization", "Basic x"}};
  const char* const token_failure = "Authorization in header should match '^Bearer .+'";
  const char* const rows_failure = "maxRowsPerQuery in query must be of type int64: \"x\"";
  struct Case {
    const char* name;
    bool v1;
    std::string query;
    std::optional<std::string> body;
    Headers headers;
    int status;
    const char* code;     // of an error answer
    const char* message;  // of an error answer; nullptr: any
    size_t queries;       // of a bound request
  };
  // The sizes sit on both sides of 10000. With a bad token and 10001 queries, the newer form
  // reports the token with 422, while V1 drops the token failure and answers 400 for the list
  // alone. With a bad maxRowsPerQuery and no body, the newer form names the body and V1 names the
  // query parameter, because "body" sorts before "maxRowsPerQuery" and "queries" after it.
  const Case cases[] = {
      {"empty list", false, "", R"({"queries":[]})", {}, 200, "", "", 0},
      {"other members ignored", false, "", R"({"queries":[{}],"x":1})", {}, 200, "", "", 1},
      {"no queries member", false, "", "{}", {}, 422, "UnprocessableEntity", "body.queries in body is required", 0},
      {"null queries", false, "", R"({"queries":null})", {}, 422, "UnprocessableEntity",
       "body.queries in body is required", 0},
      {"null body", false, "", "null", {}, 422, "UnprocessableEntity", "body.queries in body is required", 0},
      {"at the limit", false, "", R"({"queries":)" + JSONList(10000, "{}") + "}", {}, 200, "", "", 10000},
      {"beyond the limit", false, "", R"({"queries":)" + JSONList(10001, "{}") + "}", {}, 400, "BeyondAPILimits",
       "body.queries in body should have at most 10000 items", 0},
      {"array body", false, "", "[]", {}, 400, "InvalidJSON", nullptr, 0},
      {"no body", false, "", std::nullopt, {}, 422, "UnprocessableEntity", "body in body is required", 0},
      {"bad token before too many", false, "", R"({"queries":)" + JSONList(10001, "{}") + "}", bad_token, 422,
       "UnprocessableEntity", token_failure, 0},
      {"body before the query", false, "?maxRowsPerQuery=x", std::nullopt, {}, 422, "UnprocessableEntity",
       "body in body is required", 0},
      {"v1 empty list", true, "", "[]", {}, 200, "", "", 0},
      {"v1 null list", true, "", "null", {}, 200, "", "", 0},
      {"v1 at the limit", true, "", JSONList(10000, "{}"), {}, 200, "", "", 10000},
      {"v1 object body", true, "", R"({"queries":[]})", {}, 400, "InvalidJSON", nullptr, 0},
      {"v1 no body", true, "", std::nullopt, {}, 422, "UnprocessableEntity", "queries in body is required", 0},
      {"v1 too many answered alone", true, "", JSONList(10001, "{}"), bad_token, 400, "BeyondAPILimits",
       "queries in body should have at most 10000 items", 0},
      {"v1 query before the body", true, "?maxRowsPerQuery=x", std::nullopt, {}, 422, "UnprocessableEntity",
       rows_failure, 0},
  };
  for (const Case& c : cases) {
    const std::string path = c.v1 ? "/t1/ambry/v1beta1/collections/c1/batch-find"
                                  : "/t1/ambry/v2beta1/collections/c1/batch-find";
    TestAnswer a;
    std::optional<Bound> bound = serveBatch(c.v1, NewRequest("POST", path + c.query, c.body, c.headers), a);
    // The body is cut to 200 characters to keep a failed check readable.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    if (c.status == 200) {
      // Must be an ASSERT, as the next line dereferences bound; a failure here ends the whole
      // test, later cases included.
      ASSERT_TRUE(bound) << c.name;
      EXPECT_EQ(bound->queries, c.queries) << c.name;
      EXPECT_EQ(a.body, "[]\n") << c.name << ": an absent result list is written as []";
      continue;
    }
    // Checks that a rejected request never got to the handler.
    EXPECT_FALSE(bound) << c.name;
    ExpectCodeAndMessage(a, c.code, c.message, c.name);
  }
}

TEST_F(BatchQueriesTest, BatchLimitsDefaults) {
  struct Case {
    std::string query;
    Bound want;
  };
  // The count in want is 0 because an empty list is sent, and it is not compared. A parameter sent
  // with no value takes its default like a missing one, and -1 is kept.
  const Case cases[] = {
      {"", {0, 50000, 50, 0}},
      {"?maxSizePerBatchResultMb=", {0, 50000, 50, 0}},
      {"?maxRowsPerQuery=7&maxSizePerResultMb=-1&maxSizePerBatchResultMb=3", {0, 7, -1, 3}},
  };
  // Both forms run through the same cases, since they take their limits from one macro.
  for (bool v1 : {false, true}) {
    for (const Case& c : cases) {
      const std::string path = v1 ? "/t1/ambry/v1beta1/collections/c1/batch-find"
                                  : "/t1/ambry/v2beta1/collections/c1/batch-find";
      TestAnswer a;
      std::optional<Bound> b =
          serveBatch(v1, NewRequest("POST", path + c.query, v1 ? "[]" : R"({"queries":[]})"), a);
      ASSERT_TRUE(b) << v1 << c.query << ": " << a.body;
      EXPECT_EQ(b->max_rows, c.want.max_rows) << v1 << c.query;
      EXPECT_EQ(b->max_result_mb, c.want.max_result_mb) << v1 << c.query;
      EXPECT_EQ(b->max_batch_mb, c.want.max_batch_mb) << v1 << c.query;
    }
  }
  TestAnswer a;
  const std::string target = "/t1/ambry/v2beta1/collections/c1/batch-find?maxSizePerBatchResultMb=1.5";
  // The value fails as a whole; it is not cut to 1 at the decimal point.
  EXPECT_FALSE(serveBatch(false, NewRequest("POST", target, R"({"queries":[]})"), a));
  EXPECT_EQ(a.message(), "maxSizePerBatchResultMb in query must be of type int64: \"1.5\"");
}

TEST_F(BatchQueriesTest, DebugQueryBinding) {
  struct Case {
    const char* query;
    const char* failure;  // nullptr: reaches the handler
    std::vector<std::string> orderby;
    std::optional<int64_t> count;
    std::optional<int64_t> offset;
    std::optional<bool> shared;
  };
  // The %20 decodes to a space, which list splitting trims, so the second item is "age:-1". From
  // "a,,b," the empty items are dropped, leaving two. "1e3" fails because an integer may hold only
  // a sign and digits. With both count and maxRowsPerQuery malformed, the message names count,
  // which sorts first.
  const Case cases[] = {
      {"", nullptr, {}, std::nullopt, std::nullopt, std::nullopt},
      {"?orderby=name:1,%20age:-1", nullptr, {"name:1", "age:-1"}, std::nullopt, std::nullopt, std::nullopt},
      {"?orderby=a,,b,&shared=yes", nullptr, {"a", "b"}, std::nullopt, std::nullopt, true},
      {"?count=3&offset=0&shared=no", nullptr, {}, 3, 0, false},
      {"?count=three", "count in query must be of type int64: \"three\"", {}, std::nullopt, std::nullopt,
       std::nullopt},
      {"?offset=1e3", "offset in query must be of type int64: \"1e3\"", {}, std::nullopt, std::nullopt,
       std::nullopt},
      {"?maxSizePerResultMb=", nullptr, {}, std::nullopt, std::nullopt, std::nullopt},
      {"?count=x&maxRowsPerQuery=y", "count in query must be of type int64: \"x\"", {}, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Without this reset the exact call counts below would add up over the cases.
    debug_ = {};
    TestAnswer a = driver_.Serve(
        NewRequest("GET", std::string("/t1/ambry/v2beta1/collections/c1/debug_query") + c.query, std::nullopt));
    if (c.failure != nullptr) {
      EXPECT_EQ(a.status, 422) << c.query;
      EXPECT_EQ(a.message(), c.failure) << c.query;
      EXPECT_EQ(debug_.calls, 0) << c.query;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.body, "") << c.query << ": no payload, no body";
    ASSERT_EQ(debug_.calls, 1) << c.query;
    const DebugQueryParams& p = *debug_.last;
    EXPECT_EQ(p.Orderby, c.orderby) << c.query;
    EXPECT_EQ(p.Count, c.count) << c.query;
    EXPECT_EQ(p.Offset, c.offset) << c.query;
    EXPECT_EQ(p.Shared, c.shared) << c.query;
    // No case that gets this far gives these limits a usable value, so the defaults must show each
    // time, also when maxSizePerResultMb is sent empty.
    EXPECT_EQ(p.EnableMvl, false) << c.query;
    EXPECT_EQ(p.MaxRowsPerQuery, 50000) << c.query;
    EXPECT_EQ(p.MaxSizePerResultMb, 50) << c.query;
    EXPECT_EQ(p.OstrelUserID, "nobody") << c.query;
  }
}

TEST_F(BatchQueriesTest, FieldStatsBinding) {
  struct Case {
    const char* query;
    bool bound;
    const char* agg;
    std::optional<std::string> fields;
    std::optional<bool> read_last_modified;
  };
  // In the last case filter is sent twice and the final value counts; it is empty, so the request
  // fails although the first one was not. A list such as "sum,max" must arrive unsplit. The other
  // columns of an unbound case are not compared.
  const Case cases[] = {
      {"", false, "", std::nullopt, std::nullopt},
      {"?filter=", false, "", std::nullopt, std::nullopt},
      {"?filter={}", true, "count", std::nullopt, true},
      {"?filter={}&agg=", true, "count", std::nullopt, true},
      {"?filter={}&agg=sum,max&fields=a,b&readLastModifiedTime=no", true, "sum,max", "a,b", false},
      {"?filter=x&filter=", false, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    field_stats_ = {};
    TestAnswer a = driver_.Serve(
        NewRequest("GET", std::string("/t1/ambry/v1beta1/collections/c1/stats/fields") + c.query, std::nullopt));
    if (!c.bound) {
      EXPECT_EQ(a.status, 422) << c.query;
      EXPECT_EQ(a.message(), "filter in query is required") << c.query;
      EXPECT_EQ(field_stats_.calls, 0) << c.query;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    ASSERT_EQ(field_stats_.calls, 1) << c.query;
    const GetCollectionFieldStatsParams& p = *field_stats_.last;
    // Every case that binds sends {} as its filter, so one fixed value serves them all.
    EXPECT_EQ(p.Filter, "{}") << c.query;
    EXPECT_EQ(p.Agg, c.agg) << c.query;
    EXPECT_EQ(p.Fields, c.fields) << c.query;
    EXPECT_EQ(p.ReadLastModifiedTime, c.read_last_modified) << c.query;
  }
}

TEST_F(BatchQueriesTest, FieldStatsContentEncoding) {
  // The flag says whether the header must be present; where it is false, the header has to be
  // missing, not just empty.
  const std::pair<const char*, bool> cases[] = {{"", false}, {"gzip", true}};
  for (const auto& [encoding, present] : cases) {
    encoding_ = encoding;
    TestAnswer a =
        driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/collections/c1/stats/fields?filter={}", std::nullopt));
    EXPECT_EQ(a.status, 200) << encoding;
    EXPECT_EQ(a.headers.Has("Content-Encoding"), present) << encoding;
    if (present) {
      EXPECT_EQ(a.headers.Get("Content-Encoding"), "gzip");
    }
  }
}

}  // namespace
}  // namespace restapi::operations
