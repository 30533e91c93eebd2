/*
 * Checks how the list operation and the three query operations bind their query strings, which
 * failure is reported first, and what is written when a handler sets no payload. Requests pass
 * through a router whose stubs record the number of calls and the last parameters. The three query
 * operations have separate parameter types, so View copies each into a Bound, and one expected
 * value serves for all of them. Filters of the list operation are not bound at all; its stub saves
 * the raw query during the call so that a test can look for them afterwards.
 */
#include "restapi/operations/record_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// One record per operation, so that a request routed to the wrong handler shows up in the counts.
class RecordQueriesTest : public ::testing::Test {
 protected:
  RecordQueriesTest() {
    // As the real handlers: each answers its OK responder.
    driver_.Stub<ListRecords>(list_, [this](ListRecordsParams& p) -> ResponderPtr {
      raw_query_ = std::string(p.HTTPRequest->RawQuery());  // the request ends with Serve
      return ListRecordsOK{};
    });
    driver_.StubAnswer<QueryRecordsV1, QueryRecordsV1OK>(v1_);
    driver_.StubAnswer<QueryRecordsV1Consistent, QueryRecordsV1ConsistentOK>(consistent_);
    driver_.StubAnswer<QueryRecords, QueryRecordsOK>(v2_);
  }

  RouterDriver driver_;
  StubCalls<ListRecordsParams> list_;
  StubCalls<QueryRecordsV1Params> v1_;
  StubCalls<QueryRecordsV1ConsistentParams> consistent_;
  StubCalls<QueryRecordsParams> v2_;
  // Filled by the list stub. Filters have no field in ListRecordsParams, so this text is where a
  // test can find them.
  std::string raw_query_;
};

// The query parameters as one comparable view, whichever of the three
// records bound them.
struct Bound {
  // View and the defaults below fill this struct by position. The four integers share one type, so
  // swapping two of them would still compile and compare the wrong fields; keep the order the same
  // in all three places.
  std::optional<int64_t> count, offset, max_rows, max_size;
  std::optional<bool> enable_mvl, shared;
  std::vector<std::string> fields, orderby;
  std::optional<std::string> query, large_batch_opt;
  // Compares all members, so a new field is included without a change here. It still has to be
  // filled in View.
  bool operator==(const Bound&) const = default;
};

// A template because the three parameter types are unrelated and have just their field names in
// common.
template <class P>
Bound View(const P& p) {
  return Bound{p.Count,  p.Offset,  p.MaxRowsPerQuery, p.MaxSizePerResultMb, p.EnableMvl, p.Shared,
               p.Fields, p.Orderby, p.Query,           p.LargeBatchOpt};
}

TEST_F(RecordQueriesTest, QueryOperationsBindTheSameWay) {
  // What a request without a query string must bind to: 50000 rows, 50 for the size, and false for
  // enable_mvl. The shared flag has no default, so its absence stays visible as an unset value.
  Bound defaults{std::nullopt, std::nullopt, 50000, 50, false, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::string query;
    Bound want;
  };
  // Changes a copy of the defaults, so a row states just what differs and still checks that the
  // other fields are untouched.
  auto with = [&](auto change) {
    Bound b = defaults;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"nothing given", "", defaults},
      {"empty limits keep the defaults", "?maxRowsPerQuery=&maxSizePerResultMb=", defaults},
      {"zero and negative limits pass", "?maxRowsPerQuery=0&maxSizePerResultMb=-3",
       with([](Bound& b) { b.max_rows = 0, b.max_size = -3; })},
      {"negative count and offset pass", "?count=-1&offset=-5", with([](Bound& b) { b.count = -1, b.offset = -5; })},
      {"projection list", "?fields=a:1,b:0", with([](Bound& b) {
         // The list is split at the comma, and the part after the colon stays in the element as
         // text.
         b.fields = {"a:1", "b:0"};
       })},
      {"last fields value counts", "?fields=a&fields=b", with([](Bound& b) { b.fields = {"b"}; })},
      {"sort order", "?orderby=a:-1,%20b:1", with([](Bound& b) {
         // The %20 decodes to a space in front of b, which is trimmed; the result is "b:1", not "
         // b:1".
         b.orderby = {"a:-1", "b:1"};
       })},
      {"Count in capitals is not the count", "?Count=3", defaults},
      {"mvl and shared", "?enable_mvl=true&shared=on", with([](Bound& b) { b.enable_mvl = true, b.shared = true; })},
      {"shared other word is false", "?shared=no", with([](Bound& b) { b.shared = false; })},
      {"texts unparsed", "?query=%7Bbad&large_batch_opt=whatever",
       with([](Bound& b) { b.query = "{bad", b.large_batch_opt = "whatever"; })},
  };
  const char* routes[] = {"/t1/ambry/v1beta1/collections/c1/query", "/t1/ambry/v1beta1/collections/c1/query/consistent",
                          "/t1/ambry/v2beta1/collections/c1/query"};
  for (const Case& c : cases) {
    v1_ = {}, consistent_ = {}, v2_ = {};
    // Each route is requested once per row, so each record must then hold exactly one call. Two
    // routes ending at one handler would show as 2 and 0.
    for (const char* route : routes) {
      TestAnswer a = driver_.Serve(GetRequest(route + c.query));
      EXPECT_EQ(a.status, 200) << c.name << " " << route << ": " << a.body;
    }
    ASSERT_EQ(v1_.calls, 1) << c.name;
    ASSERT_EQ(consistent_.calls, 1) << c.name;
    ASSERT_EQ(v2_.calls, 1) << c.name;
    EXPECT_EQ(View(*v1_.last), c.want) << c.name;
    EXPECT_EQ(View(*consistent_.last), c.want) << c.name;
    EXPECT_EQ(View(*v2_.last), c.want) << c.name;
    EXPECT_EQ(v2_.last->Tenant, "t1");
    EXPECT_EQ(v2_.last->Collection, "c1");
    // This request sets no user header, and the field is then bound as "nobody" rather than left
    // empty.
    EXPECT_EQ(v2_.last->OstrelUserID, "nobody");
  }
}

// Several rows hold two faults, to fix which one is answered. The order follows the parameter
// lists, with the caller headers first, and not the order in the query string.
TEST_F(RecordQueriesTest, BindingFailures) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* message;
  };
  // With "offset=x&maxRowsPerQuery=y" the row limit is named, because it stands before the offset
  // in the list. "Bearer" alone fails its pattern, which asks for a space and at least one more
  // character. "a b" fails because the user id may not contain white space.
  const Case cases[] = {
      {"count not a number",
       "/t1/ambry/v2beta1/collections/c1/query?count=ten",
       {},
       "count in query must be of type int64: \"ten\""},
      {"row limit before offset",
       "/t1/ambry/v1beta1/collections/c1/query?offset=x&maxRowsPerQuery=y",
       {},
       "maxRowsPerQuery in query must be of type int64: \"y\""},
      {"size limit before offset",
       "/t1/ambry/v1beta1/collections/c1/query/consistent?offset=x&maxSizePerResultMb=1.5",
       {},
       "maxSizePerResultMb in query must be of type int64: \"1.5\""},
      {"owner before count",
       "/t1/ambry/v2beta1/collections/c1/query?count=x",
       {{"Ostrel-User-Id", "a b"}},
       "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"},
      {"token first",
       "/t1/ambry/v1beta1/collections/c1?count=x",
       {{"Authorization", "Bearer"}},
       "Authorization in header should match '^Bearer .+'"},
      {"list count before offset",
       "/t1/ambry/v1beta1/collections/c1?offset=1x&count=2x",
       {},
       "count in query must be of type int64: \"2x\""},
      {"list offset",
       "/t1/ambry/v1beta1/collections/c1?offset=1x",
       {},
       "offset in query must be of type int64: \"1x\""},
  };
  for (const Case& c : cases) {
    TestRequest t = GetRequest(c.target);
    t.headers = c.headers;
    TestAnswer a = driver_.Serve(std::move(t));
    EXPECT_EQ(a.status, 422) << c.name << ": " << a.body;
    EXPECT_EQ(a.code(), "UnprocessableEntity") << c.name;
    EXPECT_EQ(a.message(), c.message) << c.name;
  }
  // The counts are not reset between rows, so this one sum covers the whole table: a single
  // refused request that reached a handler would make it more than 0.
  EXPECT_EQ(list_.calls + v1_.calls + consistent_.calls + v2_.calls, 0);
}

// The key "color" is no declared parameter, yet it must neither fail the request nor get lost: it
// stays readable in the raw query while count, fields and orderby are bound beside it.
TEST_F(RecordQueriesTest, ListRecordsLeavesFiltersInTheRequest) {
  TestAnswer a = driver_.Serve(GetRequest("/t1/ambry/v1beta1/collections/c1?color=red&count=2&fields=a&orderby=b:-1"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "[]\n");
  ASSERT_EQ(list_.calls, 1);
  const ListRecordsParams& p = *list_.last;
  EXPECT_EQ(p.Count, 2);
  EXPECT_EQ(p.Offset, std::nullopt);
  EXPECT_EQ(p.Fields, std::vector<std::string>{"a"});
  EXPECT_EQ(p.Orderby, std::vector<std::string>{"b:-1"});
  EXPECT_NE(raw_query_.find("color=red"), std::string::npos);
  lib::json::Value json = p.ToJSON();
  // The JSON form holds declared parameters, so a filter must not turn up there. Find gives a null
  // pointer for a key that is not present.
  EXPECT_EQ(json.Find("color"), nullptr);
}

// The stubs return their OK responders without a payload. The operation that answers with a model
// then writes nothing, while the three that answer with a list write [] and a newline.
TEST_F(RecordQueriesTest, AbsentPayloads) {
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/t1/ambry/v2beta1/collections/c1/query", ""},
      {"/t1/ambry/v1beta1/collections/c1/query", "[]\n"},
      {"/t1/ambry/v1beta1/collections/c1/query/consistent", "[]\n"},
      {"/t1/ambry/v1beta1/collections/c1", "[]\n"},
  };
  for (const Case& c : cases) {
    TestAnswer a = driver_.Serve(GetRequest(c.target));
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST_F(RecordQueriesTest, QueryResultsCarryTheTruncatedCount) {
  // Takes the place of the stub from the constructor, which sets no payload, for the rest of this
  // test.
  driver_.Stub<QueryRecords>(v2_, [](QueryRecordsParams&) -> ResponderPtr {
    models::QueryResultsDefinition r;
    r.Records = std::vector<lib::json::Value>{lib::json::Value(1)};
    r.RecordsTruncated = 4;
    return QueryRecordsOK{}.WithPayload(std::move(r));
  });
  TestAnswer a = driver_.Serve(GetRequest("/t1/ambry/v2beta1/collections/c1/query"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"records\":[1],\"recordsTruncated\":4}\n");
}

TEST_F(RecordQueriesTest, MediaTypes) {
  // This operation binds no body, but one that is sent must still have an accepted media type, so
  // text/plain gives 415. The Accept header is a separate check with its own status, 406.
  TestRequest body = GetRequest("/t1/ambry/v1beta1/collections/c1/query?query=%7B%7D");
  body.body = "x";
  body.headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(driver_.Serve(std::move(body)).status, 415);
  TestRequest accept = GetRequest("/t1/ambry/v1beta1/collections/c1");
  accept.headers = {{"Accept", "text/csv"}};
  EXPECT_EQ(driver_.Serve(std::move(accept)).status, 406);
  // Both requests must be refused before a handler runs; the two records are those of the routes
  // used above.
  EXPECT_EQ(list_.calls + v1_.calls, 0);
}

}  // namespace
}  // namespace restapi::operations
