// The request cycle end to end, through synthetic operations declared the way
// the API's operations are, served in memory by the request driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/errors/runtime_failures.h"
#include "ambry/errors/serve.h"
#include "models/collections.h"
#include "restapi/operations/failures.h"
#include "restapi/operations/operation.h"
#include "restapi/operations/request_driver.h"
#include "testing/log_capture.h"

namespace restapi::operations {
namespace {

// The caret and the ".+" make the match strict: "xBearer abc" fails at the anchor, "Bearer " has
// nothing after the blank, and "Bearer \n" fails because "." does not match a newline. The failure
// message quotes this text, so FailureAnswers and the record order test, which spell it out,
// change with it.
constexpr std::string_view kBearer = "^Bearer .+";
// A run of characters without a slash or white space, and the empty text matches too. The
// backslashes are part of what clients see, since the message quotes the pattern as written here.
constexpr std::string_view kOwner = "^[^\\/\\s]*$";

// Listed out of record order on purpose: the table puts headers first, then
// the others in byte order of their names.
#define FIND_THINGS_PARAMETERS(P)                                                               \
  P(Tenant, Text, Path("tenant"))                                                               \
  P(Count, OptionalInt64, Query("count").Minimum(0))                                            \
  P(Body, ModelListBody<models::IndexDefinition>, Body("body").Required().MaxItems(3))          \
  P(OstrelUserID, OptionalText, Header("Ostrel-User-Id").DefaultText("nobody").Pattern(kOwner)) \
  P(Authorization, OptionalText, Header("Authorization").Pattern(kBearer))                      \
  P(Collection, Text, Path("collection"))                                                       \
  P(EnableMvl, OptionalBool, Query("enable_mvl").DefaultBool(false))                            \
  P(Fields, TextList, Query("fields"))                                                          \
  P(MaxRowsPerQuery, OptionalInt64, Query("maxRowsPerQuery").DefaultInt(50000))                 \
  P(Name, OptionalText, Query("name").MinLength(2).MaxLength(5))                                \
  P(Shared, OptionalBool, Query("shared"))
// Yields FindThingsParams with its Table() and NewFindThingsParams(), which the tests below use
// directly. The mix of fields is deliberate cover: defaults, optionals without a default, limits,
// patterns, a list and a required body of models.
AMBRY_PARAMETERS(FindThings, FIND_THINGS_PARAMETERS)
struct FindThingsOK : ListResponse<FindThingsOK, 200, lib::json::Value> {};
// Carries no status of its own; an answer gets one from WithStatusCode or from
// ambry::errors::Serve.
struct FindThingsDefault : DefaultResponse<FindThingsDefault> {};
// The first media type list is what a request body may carry, the second what an answer may be
// written in. The responders follow, and the one with the lowest 2xx status is what a null
// responder falls back to.
AMBRY_OPERATION(FindThings, "findThings", "POST", "/{tenant}/things/{collection}/find", MediaTypes("application/json"),
                MediaTypes("application/json"), FindThingsOK, FindThingsDefault)

#define GET_THING_PARAMETERS(P)    \
  P(Filter, Text, Query("filter")) \
  P(Key, Text, Path("key"))        \
  P(Limit, Int64, Query("limit"))  \
  P(Strict, Bool, Query("strict")) \
  P(Tenant, Text, Path("tenant"))
AMBRY_PARAMETERS(GetThing, GET_THING_PARAMETERS)
struct GetThingOK : ValueResponse<GetThingOK, 200, kContentEncoding | kETag> {};
struct GetThingDefault : DefaultResponse<GetThingDefault> {};
// The query fields use the plain Text, Int64 and Bool kinds, so a missing or empty value fails as
// required without a Required() mark. No body is declared either, yet a body that is sent still
// has its media type checked.
AMBRY_OPERATION(GetThing, "getThing", "GET", "/{tenant}/things/{key}", MediaTypes("application/json"),
                MediaTypes("application/json"), GetThingOK, GetThingDefault)

#define STORE_VALUE_PARAMETERS(P) P(Value, ValueBody, Body("value"))
AMBRY_PARAMETERS(StoreValue, STORE_VALUE_PARAMETERS)
struct StoreValueCreated : NoPayloadResponse<StoreValueCreated, 201> {};
// The body carries no Required() mark, so a request without one reaches the handler with a null
// value. This is the counterpart to StoreRecord, whose body must be there.
AMBRY_OPERATION(StoreValue, "storeValue", "POST", "/values", MediaTypes("application/json"),
                MediaTypes("application/json"), StoreValueCreated)

#define STORE_LIST_PARAMETERS(P)          \
  P(Count, OptionalInt64, Query("count")) \
  P(Records, ValueListBody, Body("records").Required().MinItems(1).MaxItems(2))
AMBRY_PARAMETERS(StoreList, STORE_LIST_PARAMETERS)
struct StoreListOK : ListResponse<StoreListOK, 200, std::string> {};
// Item limits on both sides let the tests tell the two failures apart: "[]" is below the minimum
// of 1 and answers 422, while "[1,2,3]" is above the maximum of 2 and answers 400.
AMBRY_OPERATION(StoreList, "storeList", "POST", "/lists", MediaTypes("application/json"),
                MediaTypes("application/json"), StoreListOK)

#define STORE_RECORD_PARAMETERS(P)                                         \
  P(Authorization, OptionalText, Header("Authorization").Pattern(kBearer)) \
  P(Lookup, ModelBody<models::CollectionDefinition>, Body("lookup").Required())
AMBRY_PARAMETERS(StoreRecord, STORE_RECORD_PARAMETERS)
struct StoreRecordCreated : ModelResponse<StoreRecordCreated, 201, models::CollectionDefinition> {};
AMBRY_OPERATION(StoreRecord, "storeRecord", "POST", "/records", MediaTypes("application/json"),
                MediaTypes("application/json"), StoreRecordCreated)

#define IMPORT_STREAM_PARAMETERS(P) P(Body, StreamBody, Body("body"))
AMBRY_PARAMETERS(ImportStream, IMPORT_STREAM_PARAMETERS)
struct ImportStreamCreated : NoPayloadResponse<ImportStreamCreated, 201> {};
// Declares text/csv although the fixture's driver has no consumer for it. The media type check
// therefore passes and the lookup of the consumer fails, which is the 500 row in FailureAnswers.
AMBRY_OPERATION(ImportStream, "importStream", "POST", "/import", MediaTypes("application/json", "text/csv"),
                MediaTypes("application/json"), ImportStreamCreated)

#define DROP_THING_PARAMETERS(P) P(Key, Text, Path("key"))
AMBRY_PARAMETERS(DropThing, DROP_THING_PARAMETERS)
struct DropThingNoContent : NoPayloadResponse<DropThingNoContent, 204> {};
struct DropThingServiceUnavailable : ServiceUnavailableResponse<DropThingServiceUnavailable> {};
struct DropThingDefault : DefaultResponse<DropThingDefault> {};
// Has a 204, a 503 and a default answer, so one operation covers the payload-less fallback, a
// fixed failure status and a status chosen at run time.
AMBRY_OPERATION(DropThing, "dropThing", "DELETE", "/things/{key}", MediaTypes("application/json"),
                MediaTypes("application/json"), DropThingNoContent, DropThingServiceUnavailable, DropThingDefault)

#define NO_PARAMETERS(P)
AMBRY_PARAMETERS(Liveness, NO_PARAMETERS)
struct LivenessOK : NoPayloadResponse<LivenessOK, 200, kContentEncoding> {};
AMBRY_OPERATION(Liveness, "liveness", "GET", "/service/liveness", MediaTypes("application/json"),
                MediaTypes("application/json"), LivenessOK)

AMBRY_PARAMETERS(Failing, STORE_VALUE_PARAMETERS)
struct FailingDefault : DefaultResponse<FailingDefault> {};
// Declares no 2xx answer on purpose: with a null responder there is nothing to fall back to, and
// the cycle has to answer 500 "can't produce response".
AMBRY_OPERATION(Failing, "failing", "GET", "/failing", MediaTypes("application/json"), MediaTypes("application/json"),
                FailingDefault)

// Keeps the last record a handler was given, and answers with what the test
// set (nothing: the operation's first 2xx responder, empty).
template <class Params>
struct Capture {
  // Empty until a handler has run once; later runs overwrite it, so a test sees the latest record.
  std::optional<Params> params;
  // Called with a reference to the copy kept in params, so it reads the same record the test
  // inspects afterwards. A null responder returned from here is passed on as it is, which is how
  // the fallback answers are reached.
  std::function<ResponderPtr(Params&)> answer;
  // Counts handler runs, which lets a test show that a refused request did not get as far as the
  // handler.
  int calls = 0;
};

// Default is the responder to send when the test sets no answer. The handler holds the capture by
// reference, so the capture has to outlive the operation returned here.
template <class Op, class Default>
Op makeOp(RuntimeContext& ctx, Capture<typename Op::Params>& capture) {
  using Params = typename Op::Params;
  return Op(ctx, std::make_shared<OperationHandlerFunc<Params>>([&capture](Params p) -> ResponderPtr {
              ++capture.calls;
              // The record is stored before answer runs, because answer is handed the stored copy.
              // Its HTTPRequest member is a pointer to the request, so it is good only while that
              // request lives.
              capture.params = p;
              if (capture.answer) return capture.answer(*capture.params);
              return Default{};
            }));
}

// No router runs in these tests, so the values it would take from the path are given by hand. They
// agree with the target that findRequest builds.
std::vector<PathParam> findPath() { return {{"tenant", "t1"}, {"collection", "c1"}}; }

// Builds a request that binds without failures when the query is empty: the body is required, and
// "[]" meets that while staying within its limit of 3 items. A test then spoils one thing at a
// time.
TestRequest findRequest(std::string query, std::string body = "[]") {
  TestRequest t;
  t.method = "POST";
  // The question mark is added just for a non-empty query, so "count=5" gives
  // "/t1/things/c1/find?count=5" and "" gives the bare path.
  t.target = "/t1/things/c1/find" + (query.empty() ? "" : "?" + query);
  t.headers = {{"Content-Type", "application/json"}};
  t.body = std::move(body);
  t.params = findPath();
  return t;
}

// Holds one driver, one capture for each operation and the operations themselves. The order of the
// members matters: they are initialised from top to bottom, the operations use driver.context()
// and bind to the captures, and destruction runs the other way round.
class CycleTest : public ::testing::Test {
 protected:
  // Has to stay the first member, since the initialisers of the operations below call context() on
  // it.
  RequestDriver driver;
  Capture<FindThingsParams> found;
  Capture<GetThingParams> got;
  Capture<StoreValueParams> stored;
  Capture<StoreListParams> listed;
  Capture<StoreRecordParams> recorded;
  Capture<ImportStreamParams> imported;
  Capture<DropThingParams> dropped;
  Capture<FailingParams> failing;
  Capture<LivenessParams> alive;
  // The explicit FindThingsOK is what the handler sends while found.answer is unset; with no
  // payload it comes out as an empty list with status 200.
  FindThings find = makeOp<FindThings, FindThingsOK>(driver.context(), found);
  GetThing get = makeOp<GetThing, GetThingOK>(driver.context(), got);
  StoreValue storeValue = makeOp<StoreValue, StoreValueCreated>(driver.context(), stored);
  StoreList storeList = makeOp<StoreList, StoreListOK>(driver.context(), listed);
  StoreRecord storeRecord = makeOp<StoreRecord, StoreRecordCreated>(driver.context(), recorded);
  ImportStream importStream = makeOp<ImportStream, ImportStreamCreated>(driver.context(), imported);
  DropThing drop = makeOp<DropThing, DropThingNoContent>(driver.context(), dropped);
  // Its usual answer is a default responder whose status is not set, because the operation has no
  // success answer to use.
  Failing fail = makeOp<Failing, FailingDefault>(driver.context(), failing);
  Liveness liveness = makeOp<Liveness, LivenessOK>(driver.context(), alive);

  // The operations are of different types and cannot share a table column, so the case tables name
  // them by these values and serve() picks the member. A new operation needs an entry here and a
  // branch there.
  enum class Target { kFind, kGet, kStoreValue, kStoreList, kStoreRecord, kImport, kDrop, kFailing, kLiveness };

  TestAnswer serve(Target op, TestRequest t) {
    switch (op) {
      case Target::kFind:
        return driver.Serve(find, std::move(t));
      case Target::kGet:
        return driver.Serve(get, std::move(t));
      case Target::kStoreValue:
        return driver.Serve(storeValue, std::move(t));
      case Target::kStoreList:
        return driver.Serve(storeList, std::move(t));
      case Target::kStoreRecord:
        return driver.Serve(storeRecord, std::move(t));
      case Target::kImport:
        return driver.Serve(importStream, std::move(t));
      case Target::kDrop:
        return driver.Serve(drop, std::move(t));
      case Target::kFailing:
        return driver.Serve(fail, std::move(t));
      case Target::kLiveness:
        return driver.Serve(liveness, std::move(t));
    }
    // Reached only for a value outside the enumerators, as each of them returns from the switch.
    return {};
  }

  // Runs a full request and gives back the record the handler received. The status check does not
  // stop the test; after a refused request the result is the record of an earlier run, or an empty
  // one when no handler has run, so the reported status is the thing to look at first.
  FindThingsParams bindFind(std::string query, std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest t = findRequest(std::move(query));
    for (auto& h : headers) t.headers.push_back(std::move(h));
    TestAnswer a = driver.Serve(find, std::move(t));
    EXPECT_EQ(a.status, 200) << a.body;
    return found.params.value_or(FindThingsParams{});
  }
};

TestRequest post(std::string target, std::string body, std::string content_type = "application/json") {
  TestRequest t;
  t.method = "POST";
  t.target = std::move(target);
  // An empty content_type leaves the header out altogether, which is a different case from a
  // header with an empty value.
  if (!content_type.empty()) t.headers.emplace_back("Content-Type", std::move(content_type));
  // The body is set even when the text is empty. A test that wants no body has to call
  // body.reset() on the result.
  t.body = std::move(body);
  return t;
}

// Sends no body and no Content-Type, so the Accept headers given here decide the negotiation by
// themselves. The method stays at the default of TestRequest.
TestRequest getThing(std::string query, std::vector<std::pair<std::string, std::string>> headers = {}) {
  TestRequest t;
  t.target = "/t1/things/k1" + (query.empty() ? "" : "?" + query);
  t.headers = std::move(headers);
  t.params = {{"tenant", "t1"}, {"key", "k1"}};
  return t;
}

// Every failure kind the cycle raises, and the answer a client sees for it.
TEST_F(CycleTest, FailureAnswers) {
  struct Case {
    const char* name;
    Target op;
    TestRequest request;
    int status;
    const char* code;
    std::string message;  // ending in "..." : a prefix
  };
  // Takes the request by value and returns it, so a row of the table can add a header inside its
  // initialiser.
  auto withHeader = [](TestRequest t, std::string name, std::string value) {
    t.headers.emplace_back(std::move(name), std::move(value));
    return t;
  };
  // Each row breaks one rule and keeps the rest valid, so the failure it names is the one
  // answered. Limits do not share a status: too few items is 422 "UnprocessableEntity", too many
  // is 400 "BeyondAPILimits", and a text length broken on either side is 400 "InvalidName".
  // "name=a" has 1 character against a minimum of 2, "abcdef" has 6 against a maximum of 5.
  const Case cases[] = {
      {"required query key absent", Target::kGet, getThing("limit=1&strict=1"), 422, "UnprocessableEntity",
       "filter in query is required"},
      {"required query value empty", Target::kGet, getThing("filter=&limit=1&strict=1"), 422, "UnprocessableEntity",
       "filter in query is required"},
      {"required integer absent", Target::kGet, getThing("filter=f&strict=1"), 422, "UnprocessableEntity",
       "limit in query is required"},
      {"required boolean empty", Target::kGet, getThing("filter=f&limit=1&strict="), 422, "UnprocessableEntity",
       "strict in query is required"},
      {"invalid type", Target::kFind, findRequest("count=abc"), 422, "UnprocessableEntity",
       "count in query must be of type int64: \"abc\""},
      {"pattern", Target::kFind, withHeader(findRequest(""), "Ostrel-User-Id", "a/b"), 422, "UnprocessableEntity",
       "Ostrel-User-Id in header should match '^[^\\/\\s]*$'"},
      {"below minimum", Target::kFind, findRequest("count=-1"), 422, "UnprocessableEntity",
       "count in query should be greater than or equal to 0"},
      {"too few items", Target::kStoreList, post("/lists", "[]"), 422, "UnprocessableEntity",
       "records in body should have at least 1 items"},
      {"too short", Target::kFind, findRequest("name=a"), 400, "InvalidName",
       "name in query should be at least 2 chars long"},
      {"too long", Target::kFind, findRequest("name=abcdef"), 400, "InvalidName",
       "name in query should be at most 5 chars long"},
      {"too many items of a list of values", Target::kStoreList, post("/lists", "[1,2,3]"), 400, "BeyondAPILimits",
       "records in body should have at most 2 items"},
      {"too many items of a list of models", Target::kFind, findRequest("", "[null,null,null,null]"), 400,
       "BeyondAPILimits", "body in body should have at most 3 items"},
      {"body that is not JSON", Target::kFind, findRequest("", "[{"), 400, "InvalidJSON",
       "parsing body body from \"\" failed, because ..."},
      {"lone opening brace", Target::kStoreRecord, post("/records", "{"), 400, "InvalidJSON",
       "parsing lookup body from \"\" failed, because ..."},
      {"body of the wrong JSON type", Target::kStoreRecord, post("/records", "[]"), 400, "InvalidJSON",
       "parsing lookup body from \"\" failed, because json: cannot unmarshal array into ..."},
      {"Content-Type that does not parse", Target::kStoreValue, post("/values", "{}", "application/json; charset"), 400,
       "InvalidJSON", "parsing Content-Type header from \"application/json; charset\" failed, because ..."},
      {"unsupported media type", Target::kStoreValue, post("/values", "{}", "text/plain"), 415, "UnsupportedMediaType",
       "unsupported media type \"text/plain\", only [application/json] are allowed"},
      {"body without Content-Type", Target::kGet,
       [] {
         // The query is complete, so the 415 can come only from the body. Without a Content-Type
         // the body counts as application/octet-stream, which the operation does not list.
         TestRequest t = getThing("filter=f&limit=1&strict=1");
         t.body = "{}";
         return t;
       }(),
       415, "UnsupportedMediaType",
       "unsupported media type \"application/octet-stream\", only [application/json] are allowed"},
      {"not acceptable", Target::kGet, getThing("filter=f&limit=1&strict=1", {{"Accept", "text/html"}}), 406,
       "NotAcceptable", "unsupported media type requested, only [application/json] are available"},
      {"not acceptable at quality 0", Target::kGet,
       getThing("filter=f&limit=1&strict=1", {{"Accept", "application/json;q=0"}}), 406, "NotAcceptable",
       "unsupported media type requested, only [application/json] are available"},
      {"empty required body", Target::kStoreRecord, post("/records", ""), 422, "UnprocessableEntity",
       "lookup in body is required"},
      {"blank required body", Target::kStoreRecord, post("/records", " \n\t "), 422, "UnprocessableEntity",
       "lookup in body is required"},
      {"required body absent", Target::kFind,
       [] {
         TestRequest t = findRequest("");
         // The Content-Type header stays, but with no body there is no media type to refuse, so
         // the request gets as far as binding and fails there as required.
         t.body.reset();
         return t;
       }(),
       422, "UnprocessableEntity", "body in body is required"},
      {"model validation", Target::kStoreRecord, post("/records", "{}"), 422, "UnprocessableEntity",
       "collection in body is required"},
      {"model validation of a text limit", Target::kStoreRecord, post("/records", "{\"collection\":\"\"}"), 400,
       "InvalidName", "collection in body should be at least 1 chars long"},
      {"model list element validation", Target::kFind, findRequest("", "[null,{\"name\":\"i\"}]"), 422,
       "UnprocessableEntity", "fields in body is required"},
      {"media type without a consumer", Target::kImport, post("/import", "a,b", "text/csv"), 500, "ServerError",
       "no consumer registered for text/csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sums the captures of the operations that occur in the table. A row for another operation
    // needs its counter added here and in the check at the end, or a handler that ran would go
    // unnoticed.
    const int calls_before = found.calls + got.calls + stored.calls + listed.calls + recorded.calls + imported.calls;
    TestAnswer a = serve(c.op, c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    // Holds for the 406 and 415 rows as well: a failure is written as JSON even when the client
    // asked for text/html.
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    if (c.message.ends_with("...")) {
      // Drops the three dots and compares what is left as a prefix, because the rest of these
      // messages is the parser's own wording.
      EXPECT_TRUE(a.message().starts_with(c.message.substr(0, c.message.size() - 3))) << a.message();
    } else if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    }
    EXPECT_EQ(found.calls + got.calls + stored.calls + listed.calls + recorded.calls + imported.calls, calls_before)
        << "the handler ran";
  }
}

// The error writer's answers to coded failures, which the runtime raises
// outside binding too (an unknown path, a missing producer).
TEST_F(CycleTest, CodedFailures) {
  struct Case {
    int code;
    const char* message;
    int status;
    const char* answer_code;
  };
  // A coded failure keeps 404 and 500 as its status, but 501 goes out as 500 "ServerError". The
  // message passes through unchanged in each row.
  const Case cases[] = {
      {404, "path /nowhere was not found", 404, "NotFound"},
      {500, "can't produce response", 500, "ServerError"},
      {501, "csv consumer has not yet been implemented", 500, "ServerError"},
  };
  for (const Case& c : cases) {
    lib::http::Request r = lib::http::MakeRequest("GET", "/t1/things/k1");
    // CheckRequest is not run here, so the route carries no negotiated answer type; the error
    // writer has to cope with that, as it must for failures raised before negotiation.
    MatchedRoute m{.route = &get.route()};
    lib::http::ResponseRecorder w;
    // Wraps the failure in a list of one, the form in which the checks and binding hand theirs
    // over, so the writer has to unpack it to find the code.
    RespondError(w, r, m,
                 lib::Error::Make<models::CompositeFailure>(
                     std::vector<lib::Error>{lib::Error::Make<ambry::errors::APIFailure>(c.code, c.message)}));
    // Puts the recorded answer into a TestAnswer to reuse its code() and message() readers.
    TestAnswer a{w.status(), w.headers(), w.body()};
    EXPECT_EQ(a.status, c.status) << c.message;
    EXPECT_EQ(a.code(), c.answer_code) << c.message;
    EXPECT_EQ(a.message(), c.message);
  }
}

TEST_F(CycleTest, OnlyTheFirstFailureInRecordOrderIsAnswered) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string message;
  };
  // Every row holds two failures and expects the one that stands earlier in the record. In the
  // third, "[{}]" and "count=abc" are both wrong, and "body" sorts before "count", so the model's
  // missing fields are answered. The order in the request plays no part: the last row sends name
  // first and still hears about count.
  const Case cases[] = {
      {"header before query",
       "count=abc",
       {{"Authorization", "Basic x"}},
       "[]",
       "Authorization in header should match '^Bearer .+'"},
      {"headers in byte order",
       "",
       {{"Ostrel-User-Id", "a b"}, {"Authorization", "Basic x"}},
       "[]",
       "Authorization in header should match '^Bearer .+'"},
      {"body before count", "count=abc", {}, "[{}]", "fields in body is required"},
      {"count before name", "name=a&count=abc", {}, "[]", "count in query must be of type int64: \"abc\""},
  };
  for (const Case& c : cases) {
    TestRequest t = findRequest(c.query, c.body);
    for (const auto& h : c.headers) t.headers.push_back(h);
    TestAnswer a = driver.Serve(find, std::move(t));
    EXPECT_EQ(a.status, 422) << c.name;
    EXPECT_EQ(a.message(), c.message) << c.name;
  }
}

TEST_F(CycleTest, RecordOrderIsHeadersThenByteOrderOfNames) {
  std::vector<std::string_view> names;
  // The names are those used in the request, such as "Ostrel-User-Id", and not the member names.
  // Upper case sorts before lower case in byte order, but what puts the two headers in front is
  // their kind.
  for (const ParamEntry& e : FindThingsParams::Table().entries()) names.push_back(e.spec.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"Authorization", "Ostrel-User-Id", "body", "collection", "count",
                                           "enable_mvl", "fields", "maxRowsPerQuery", "name", "shared", "tenant"}));
}

TEST_F(CycleTest, BindingRules) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string query;
    H headers;
    std::function<void(const FindThingsParams&)> check;
  };
  // Reading rules that are easy to break: the last value of a repeated key counts, and if that one
  // is empty the default stays, even after an earlier "5". "%2B5" decodes to "+5" and binds 5.
  // maxRowsPerQuery has no minimum, so -7 passes where count would refuse it. The last row sends
  // five two-byte characters; counted as 10 bytes they would break the limit of 5.
  const Case cases[] = {
      {"defaults",
       "",
       {},
       [](const FindThingsParams& p) {
         // The three fields with a default hold it, and the optionals without one stay nullopt, so
         // a handler can tell "not sent" from a value such as 0 or false.
         EXPECT_EQ(p.MaxRowsPerQuery, 50000);
         EXPECT_EQ(p.OstrelUserID, "nobody");
         EXPECT_EQ(p.EnableMvl, false);
         EXPECT_EQ(p.Count, std::nullopt);
         EXPECT_EQ(p.Shared, std::nullopt);
         EXPECT_EQ(p.Authorization, std::nullopt);
         EXPECT_TRUE(p.Fields.empty());
         // Path values come from the route's parameters and are there even though the query is
         // empty.
         EXPECT_EQ(p.Tenant, "t1");
         EXPECT_EQ(p.Collection, "c1");
       }},
      {"last value wins", "count=5&count=7", {}, [](const FindThingsParams& p) { EXPECT_EQ(p.Count, 7); }},
      {"a last empty value keeps the default",
       "maxRowsPerQuery=5&maxRowsPerQuery=",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.MaxRowsPerQuery, 50000); }},
      {"empty value is absent", "count=", {}, [](const FindThingsParams& p) { EXPECT_EQ(p.Count, std::nullopt); }},
      {"key without = is absent", "count", {}, [](const FindThingsParams& p) { EXPECT_EQ(p.Count, std::nullopt); }},
      {"encoded plus sign", "count=%2B5", {}, [](const FindThingsParams& p) { EXPECT_EQ(p.Count, 5); }},
      {"negative integer",
       "maxRowsPerQuery=-7",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.MaxRowsPerQuery, -7); }},
      {"largest integer",
       "maxRowsPerQuery=9223372036854775807",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.MaxRowsPerQuery, INT64_MAX); }},
      {"smallest integer",
       "maxRowsPerQuery=-9223372036854775808",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.MaxRowsPerQuery, INT64_MIN); }},
      {"pair with a semicolon is left out",
       "count=5;x=1",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.Count, std::nullopt); }},
      {"pair with a malformed escape is left out",
       "count=%zz&count=3",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.Count, 3); }},
      {"list trimmed, empty items dropped",
       "fields=%20a,%20,b%20,",
       {},
       [](const FindThingsParams& p) {
         // The text decodes to " a, ,b ," and splits into " a", " ", "b " and "". Trimming comes
         // before the empty items are dropped, otherwise the blank second item would survive.
         EXPECT_EQ(p.Fields, (std::vector<std::string>{"a", "b"}));
       }},
      {"a lone comma leaves the list empty",
       "fields=,",
       {},
       [](const FindThingsParams& p) { EXPECT_TRUE(p.Fields.empty()); }},
      {"list keys are not merged",
       "fields=a&fields=b",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.Fields, (std::vector<std::string>{"b"})); }},
      {"encoded commas split",
       "fields=a%2Cb",
       {},
       [](const FindThingsParams& p) {
         // Escapes are decoded before the list is split, so an encoded comma separates items just
         // like a plain one and cannot be part of an item.
         EXPECT_EQ(p.Fields, (std::vector<std::string>{"a", "b"}));
       }},
      {"empty owner header keeps nobody",
       "",
       {{"Ostrel-User-Id", ""}},
       [](const FindThingsParams& p) { EXPECT_EQ(p.OstrelUserID, "nobody"); }},
      {"owner header, last line wins",
       "",
       {{"Ostrel-User-Id", "bob"}, {"ostrel-user-id", "alice"}},
       [](const FindThingsParams& p) { EXPECT_EQ(p.OstrelUserID, "alice"); }},
      {"empty Authorization is absent",
       "",
       {{"Authorization", ""}},
       [](const FindThingsParams& p) { EXPECT_EQ(p.Authorization, std::nullopt); }},
      {"bearer token",
       "",
       {{"Authorization", "Bearer abc"}},
       [](const FindThingsParams& p) { EXPECT_EQ(p.Authorization, "Bearer abc"); }},
      {"lengths count characters",
       "name=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9",
       {},
       [](const FindThingsParams& p) { EXPECT_EQ(p.Name, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // bindFind has already checked for status 200, so check has to look at nothing but the record.
    c.check(bindFind(c.query, c.headers));
  }
}

TEST_F(CycleTest, Booleans) {
  struct Case {
    const char* value;
    std::optional<bool> want;
  };
  // Known words count in any mix of case shown here, and a word that is not known, such as "maybe"
  // or "2", binds false and is not a failure. The empty value is neither: the field stays unset.
  const Case cases[] = {
      {"TRUE", true}, {"Yes", true},      {"on", true},      {"On", true},  {"1", true},        {"ok", true},
      {"y", true},    {"selected", true}, {"checked", true}, {"t", true},   {"ENABLED", true},  {"false", false},
      {"0", false},   {"2", false},       {"maybe", false},  {"no", false}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Uses shared because it has no default. With enable_mvl an absent value would look the same
    // as false.
    FindThingsParams p = bindFind(std::string("shared=") + c.value);
    EXPECT_EQ(p.Shared, c.want) << c.value;
  }
}

TEST_F(CycleTest, IntegersThatAreNotBase10Int64) {
  // A plus sign in a query stands for a blank, so "+5" reaches the parser as " 5" and fails,
  // unlike "%2B5". A lone "+" becomes a blank, which is not empty and so is refused instead of
  // counting as absent. The two long numbers lie one past either end of the int64 range.
  for (const char* raw : {"5.0", "0x10", "1_000", "+5", "%205", "5%20", "9223372036854775808", "-9223372036854775809",
                          "abc", "+-5", "--5", "-", "+", "1e3"}) {
    TestAnswer a = driver.Serve(find, findRequest(std::string("maxRowsPerQuery=") + raw));
    // The message quotes the value after decoding, so the expected text has to be decoded too:
    // "5%20" appears as "5 " with its blank.
    const std::string decoded = *lib::http::QueryUnescape(raw);
    EXPECT_EQ(a.status, 422) << raw;
    EXPECT_EQ(a.message(), "maxRowsPerQuery in query must be of type int64: \"" + decoded + "\"") << raw;
  }
}

TEST_F(CycleTest, Patterns) {
  struct Case {
    const char* header;
    const char* value;
    bool ok;
  };
  // For the owner a slash, blank, tab or form feed is refused, while the bytes of a non-ASCII
  // letter pass. For the bearer form the scheme is matched with its case, so "bearer abc" fails.
  const Case cases[] = {
      {"Authorization", "Bearer abc", true},   {"Authorization", "Basic abc", false},
      {"Authorization", "Bearer", false},      {"Authorization", "Bearer ", false},
      {"Authorization", "bearer abc", false},  {"Authorization", "Bearer \n", false},
      {"Authorization", "xBearer abc", false}, {"Ostrel-User-Id", "alice", true},
      {"Ostrel-User-Id", "a/b", false},        {"Ostrel-User-Id", "a b", false},
      {"Ostrel-User-Id", "a\tb", false},       {"Ostrel-User-Id", "a\fb", false},
      {"Ostrel-User-Id", "a\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    TestRequest t = findRequest("");
    t.headers.emplace_back(c.header, c.value);
    TestAnswer a = driver.Serve(find, std::move(t));
    EXPECT_EQ(a.status, c.ok ? 200 : 422) << c.header << ": " << c.value << " " << a.body;
    if (!c.ok) {
      // The first letter tells the two headers apart: "Authorization" quotes the bearer pattern,
      // "Ostrel-User-Id" the owner one.
      EXPECT_EQ(a.message(), std::string(c.header) + " in header should match '" +
                                 std::string(c.header[0] == 'A' ? kBearer : kOwner) + "'");
    }
  }
}

TEST_F(CycleTest, PathValuesAreDecoded) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // A path is decoded by other rules than a query: "+" stays a plus sign, and a malformed escape
  // such as "%zz" keeps the raw text where a query would leave the pair out.
  for (const Case& c : {Case{"my%20things", "my things"}, Case{"a+b", "a+b"}, Case{"bad%zz", "bad%zz"}}) {
    TestRequest t = findRequest("");
    // The target still says c1. The value bound comes from these parameters, not from a second
    // reading of the target.
    t.params = {{"tenant", "t1"}, {"collection", c.raw}};
    // Stops the test on failure, because the next line reads a record that exists only after the
    // handler ran.
    ASSERT_EQ(driver.Serve(find, std::move(t)).status, 200);
    EXPECT_EQ(found.params->Collection, c.want);
  }
}

TEST_F(CycleTest, MediaTypesThatPass) {
  struct Case {
    const char* content_type;
    std::vector<std::string> accept;
  };
  // The parameter after the semicolon and the case of the type do not matter for the match. The
  // row with Accept "text/html" passes because this request has a body; the same header on a
  // request without one is a 406 in FailureAnswers.
  const Case cases[] = {
      {"application/json; charset=utf-8", {}},
      {"APPLICATION/JSON", {}},
      {"application/json", {"*/*"}},
      {"application/json", {"application/*"}},
      {"application/json", {"text/html"}},  // a body's own type stands in
      {"application/json", {"text/html", "application/json;q=0.1"}},
  };
  for (const Case& c : cases) {
    TestRequest t = findRequest("", "[]");
    // Replaces the headers instead of adding to them, so the request carries a single
    // Content-Type.
    t.headers = {{"Content-Type", c.content_type}};
    // Adds one header line per value, so the last row checks that several Accept lines are read
    // together: the first offers nothing usable and the second does.
    for (const std::string& a : c.accept) t.headers.emplace_back("Accept", a);
    TestAnswer a = driver.Serve(find, std::move(t));
    EXPECT_EQ(a.status, 200) << c.content_type << " " << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json") << c.content_type;
  }
  // These requests have no body whose type could stand in, so a 200 here is owed to the Accept
  // value alone, even at a quality of 0.5.
  for (const char* accept : {"*/*", "application/*", "application/json;q=0.5, text/html"}) {
    TestAnswer a = driver.Serve(get, getThing("filter=f&limit=1&strict=1", {{"Accept", accept}}));
    EXPECT_EQ(a.status, 200) << accept << " " << a.body;
  }
  // Without an Accept header there is nothing to refuse, and the operation's own type is used.
  EXPECT_EQ(driver.Serve(get, getThing("filter=f&limit=1&strict=1")).status, 200);
}

TEST_F(CycleTest, BodyPresence) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    bool chunked;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The statuses show how presence was decided: 200 means the "[]" was read, 422 that the body was
  // taken as absent. The first row has bytes but declares a length of 0, and the header wins; the
  // fourth has no length, so the look-ahead decides and finds the end.
  const Case cases[] = {
      {"Content-Length 0 means none, whatever follows", "[]", false, {{"Content-Length", "0"}}, 422},
      {"a declared length", "[]", false, {}, 200},
      {"no length: bytes ahead", "[]", true, {}, 200},
      {"no length: nothing ahead", "", true, {}, 422},
      {"no body at all", std::nullopt, false, {}, 422},
  };
  for (const Case& c : cases) {
    TestRequest t = findRequest("");
    t.body = c.body;
    t.chunked = c.chunked;
    // Added after the Content-Type that findRequest sets, which keeps the media type check out of
    // the way.
    for (const auto& h : c.headers) t.headers.push_back(h);
    TestAnswer a = driver.Serve(find, std::move(t));
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    if (c.status == 422) {
      EXPECT_EQ(a.message(), "body in body is required") << c.name;
    }
  }
}

// Hands out its text at most `chunk` bytes per read and counts what it gave.
class ChunkedBody : public lib::http::BodyReader {
 public:
  // The chunk has to be greater than 0, since a read that gives 0 bytes means the end of the body.
  ChunkedBody(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the chunk and the rest of the text. A text of 1000 bytes
    // with chunks of 512 gives 512, then 488, then 0. As pos_ never passes the size, the
    // subtraction cannot wrap around.
    const size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Tells how far the reader went into the text, which the test needs to show that the long tail
  // was left alone.
  size_t handed_out() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST_F(CycleTest, OnlyTheFirstJSONValueIsReadAndTheBodyClosed) {
  // A small value followed by 1,048,576 bytes of filler, in steps of 512. The test keeps its own
  // pointer so that it can ask for the count after the request is done.
  auto stream =
      std::make_shared<ChunkedBody>("{\"n\":12345678901234567890.5} trailing " + std::string(1 << 20, 'x'), 512);
  TestRequest t = post("/values", "");
  // post() sets a body even for empty text; it is cleared so that the stream takes its place.
  t.body.reset();
  t.stream = stream;
  t.chunked = true;
  // The check runs inside the handler because the rule is about that moment: the body is closed
  // after binding and before the handler starts, so a read from there has to fail.
  stored.answer = [](StoreValueParams& p) -> ResponderPtr {
    char buf[8];
    EXPECT_FALSE(p.HTTPRequest->body->Read(buf, sizeof buf).ok()) << "body still open";
    return StoreValueCreated{};
  };
  TestAnswer a = driver.Serve(storeValue, std::move(t));
  EXPECT_EQ(a.status, 201) << a.body;
  ASSERT_TRUE(stored.params);
  // The number has more digits than a double can hold, so getting the same text back shows that it
  // was not turned into one on the way.
  EXPECT_EQ(lib::json::Serialize(stored.params->Value), "{\"n\":12345678901234567890.5}");
  // Allows two buffers at most: reading ahead past the value is fine, draining the megabyte behind
  // it is not.
  EXPECT_LE(stream->handed_out(), 2 * BufferedBody::kBufferSize);
}

TEST_F(CycleTest, OptionalBody) {
  // No body: the handler runs with a null value.
  TestRequest none = post("/values", "");
  // Clears the empty text that post() has set, since an empty body and no body are separate cases.
  none.body.reset();
  EXPECT_EQ(driver.Serve(storeValue, std::move(none)).status, 201);
  EXPECT_TRUE(stored.params->Value.is_null());
  // A body of blanks is a reading failure for an optional body.
  TestAnswer blank = driver.Serve(storeValue, post("/values", "   "));
  // The same kind of blank body answers 422 "is required" when the body is a required one, as in
  // FailureAnswers. Here nothing requires it, so the parser's failure comes through as 400.
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.code(), "InvalidJSON");
  // An empty object followed by words is the empty object.
  EXPECT_EQ(driver.Serve(storeValue, post("/values", "{} and more")).status, 201);
  EXPECT_EQ(lib::json::Serialize(stored.params->Value), "{}");
}

TEST(StreamBody, HandedToTheHandlerUnread) {
  RequestDriver driver;
  // The consumer is needed just to get past the lookup that otherwise answers 500. It does not
  // parse the text: this is not JSON, and the handler still receives it whole.
  driver.api().RegisterConsumer("text/csv", std::make_shared<JSONConsumer>());
  const std::string text = "a,b\n" + std::string(10000, 'c');
  // Both ways of finding out about the body are tried. The chunked one takes a byte ahead to look,
  // and that byte has to come back as the first of the 10,004 that the handler reads.
  for (bool chunked : {true, false}) {
    std::string read;
    ImportStream op(driver.context(), std::make_shared<ImportStreamHandlerFunc>([&](ImportStreamParams p) {
                      // The stream is read inside the handler, while the request it belongs to is
                      // still being served.
                      if (p.Body != nullptr) read = lib::http::ReadAll(*p.Body).value();
                      return ImportStreamCreated{};
                    }));
    TestRequest t = post("/import", text, "text/csv");
    t.chunked = chunked;
    EXPECT_EQ(driver.Serve(op, std::move(t)).status, 201);
    EXPECT_EQ(read, text) << "chunked " << chunked;
  }
  // Without a body the field stays empty and nothing is required.
  bool empty = false;
  ImportStream op(driver.context(), std::make_shared<ImportStreamHandlerFunc>([&](ImportStreamParams p) {
                    empty = p.Body == nullptr;
                    return ImportStreamCreated{};
                  }));
  // The empty content type leaves the header out, so neither a type nor a body is sent.
  TestRequest t = post("/import", "", "");
  t.body.reset();
  EXPECT_EQ(driver.Serve(op, std::move(t)).status, 201);
  EXPECT_TRUE(empty);
}

TEST_F(CycleTest, BodyIsStoredOnlyWhenNothingFailedBefore) {
  struct Case {
    const char* authorization;
    bool stored;
  };
  for (const Case& c : {Case{"Bearer x", true}, Case{"Basic x", false}}) {
    // The body is a valid list in both rows, so the Authorization value is the one thing that
    // decides whether it is stored.
    lib::http::Request r = MakeTestRequest(findRequest("", "[{\"name\":\"i\",\"fields\":[]}]"));
    r.headers.Add("Authorization", c.authorization);
    MatchedRoute m{.route = &find.route(), .params = findPath()};
    // Has to come before BindRequest, because it picks the consumer that binding reads the body
    // with and notes it in the route. An error that tests true is a failure.
    ASSERT_FALSE(CheckRequest(r, m));
    FindThingsParams p = NewFindThingsParams();
    lib::Error err = p.BindRequest(r, m);
    EXPECT_EQ(!err, c.stored) << c.authorization;
    // Authorization stands before the body in the record. Once it has failed the body is left
    // unset, so a record with a body is one whose earlier fields were good.
    EXPECT_EQ(p.Body.has_value(), c.stored) << c.authorization;
    // The request pointer is set in the failing row too, so it says nothing about whether binding
    // went well.
    EXPECT_EQ(p.HTTPRequest, &r);
  }
}

TEST_F(CycleTest, TooManyModelsEndBindingAtOnce) {
  // Four elements exceed the limit of 3, and null elements are not a failure by themselves, so the
  // count is what ends binding. "shared=bad" is not a second failure, because an unknown word
  // binds false.
  lib::http::Request r = MakeTestRequest(findRequest("count=5&shared=bad", "[null,null,null,null]"));
  r.headers.Add("Authorization", "Bearer x");
  MatchedRoute m{.route = &find.route(), .params = findPath()};
  ASSERT_FALSE(CheckRequest(r, m));
  FindThingsParams p = NewFindThingsParams();
  lib::Error err = p.BindRequest(r, m);
  // The one failure, not a list; fields before the body bound, those after not.
  ASSERT_NE(err.As<RequestValueFailure>(), nullptr) << err.Message();
  // Both ways to the failure lead to the same object, which would not hold if it were wrapped in a
  // list.
  EXPECT_EQ(err.failure(), err.As<RequestValueFailure>());
  EXPECT_EQ(err.As<RequestValueFailure>()->Code(), 611);
  EXPECT_EQ(p.Authorization, "Bearer x");
  EXPECT_EQ(p.Count, std::nullopt);
  EXPECT_EQ(p.Tenant, "");
  char buf[4];
  // Leaving early must not skip the closing of the body, so a read has to fail here as it does
  // after a normal binding.
  EXPECT_FALSE(r.body->Read(buf, sizeof buf).ok()) << "body left open";
}

TEST_F(CycleTest, ModelListChecksUpToTheFirstFailingElement) {
  // The null is passed over, the second element fails for want of its fields, and the third would
  // fail as well but is not reached.
  lib::http::Request r = MakeTestRequest(findRequest("", "[null,{\"name\":\"\"},{}]"));
  MatchedRoute m{.route = &find.route(), .params = findPath()};
  ASSERT_FALSE(CheckRequest(r, m));
  FindThingsParams p = NewFindThingsParams();
  lib::Error err = p.BindRequest(r, m);
  const auto* list = err.As<models::CompositeFailure>();
  ASSERT_NE(list, nullptr) << err.Message();
  // One member, although two elements are faulty: checking stops at the first of them.
  ASSERT_EQ(list->Members().size(), 1u) << err.Message();
  // The member may itself be a list of the element's failures, so the lists are flattened before
  // the first message is read.
  const lib::Error flat = ambry::errors::flattenComposite(err);
  EXPECT_EQ(flat.As<models::CompositeFailure>()->Members().front().Message(), "fields in body is required");
}

TEST_F(CycleTest, RecordJSONForm) {
  FindThingsParams p = bindFind("fields=a&count=3", {{"Authorization", "Bearer secret"}});
  // A token was bound, yet Authorization is written as null, so the secret stays out of the
  // output. Members go by their record names, such as "OstrelUserID", and not by the names used in
  // the request.
  EXPECT_EQ(lib::json::Serialize(p.ToJSON()),
            "{\"Authorization\":null,\"OstrelUserID\":\"nobody\",\"Body\":[],\"Collection\":\"c1\",\"Count\":3,"
            "\"EnableMvl\":false,\"Fields\":[\"a\"],\"MaxRowsPerQuery\":50000,\"Name\":null,\"Shared\":null,"
            "\"Tenant\":\"t1\"}");
  // A record that has not been bound already holds its defaults. Its lists are null and not "[]",
  // which keeps "not set" apart from the empty body list above.
  EXPECT_EQ(lib::json::Serialize(NewFindThingsParams().ToJSON()),
            "{\"Authorization\":null,\"OstrelUserID\":\"nobody\",\"Body\":null,\"Collection\":\"\",\"Count\":null,"
            "\"EnableMvl\":false,\"Fields\":null,\"MaxRowsPerQuery\":50000,\"Name\":null,\"Shared\":null,"
            "\"Tenant\":\"\"}");
}

TEST_F(CycleTest, HandlerAnswers) {
  struct Case {
    const char* name;
    Target op;
    TestRequest request;
    // Sets the handler's answer for the row. It runs just before the request, after the answers of
    // earlier rows are cleared.
    std::function<void()> arrange;
    int status;
    const char* body;
    const char* content_type;  // nullptr: no header
  };
  const TestRequest ok = getThing("filter=f&limit=1&strict=1");
  TestRequest drop_request;
  drop_request.method = "DELETE";
  drop_request.target = "/things/k";
  drop_request.params = {{"key", "k"}};
  TestRequest failing_request;
  failing_request.target = "/failing";
  // Absent payloads differ by kind: a list gives "[]", a free-form value "null", and a model or a
  // default answer nothing at all, though the last two still name a Content-Type. Payloads written
  // by a producer end in a newline, while the body of the "can't produce response" failure has
  // none.
  const Case cases[] = {
      {"absent list", Target::kFind, findRequest(""), [] {}, 200, "[]\n", "application/json"},
      {"list payload", Target::kFind, findRequest(""),
       [this] {
         found.answer = [](FindThingsParams&) {
           return FindThingsOK{}.WithPayload(std::vector<lib::json::Value>{1, "<a&b>"});
         };
       },
       200, "[1,\"<a&b>\"]\n", "application/json"},
      {"absent free-form value", Target::kGet, ok, [] {}, 200, "null\n", "application/json"},
      {"no responder: lowest 2xx with null", Target::kGet, ok,
       [this] { got.answer = [](GetThingParams&) { return ResponderPtr(); }; }, 200, "null\n", "application/json"},
      {"no responder: 204 without a body", Target::kDrop, drop_request,
       [this] { dropped.answer = [](DropThingParams&) { return ResponderPtr(); }; }, 204, "", nullptr},
      {"no responder and no 2xx answer", Target::kFailing, failing_request,
       [this] { failing.answer = [](FailingParams&) { return ResponderPtr(); }; }, 500,
       "{\"code\":\"ServerError\",\"message\":\"can't produce response\"}", "application/json"},
      {"payload-less answer", Target::kDrop, drop_request, [] {}, 204, "", nullptr},
      {"payload-less created", Target::kStoreValue, post("/values", "{}"), [] {}, 201, "", nullptr},
      {"payload-less with a header", Target::kLiveness, TestRequest{.target = "/service/liveness"},
       [this] { alive.answer = [](LivenessParams&) { return LivenessOK{}.WithContentEncoding("gzip"); }; }, 200, "",
       nullptr},
      {"default with a status and no payload", Target::kDrop, drop_request,
       [this] { dropped.answer = [](DropThingParams&) { return DropThingDefault{}.WithStatusCode(409); }; }, 409, "",
       "application/json"},
      {"default whose status was never set", Target::kDrop, drop_request,
       [this] { dropped.answer = [](DropThingParams&) { return DropThingDefault{}; }; }, 500, "", "application/json"},
      {"service unavailable without payload", Target::kDrop, drop_request,
       [this] { dropped.answer = [](DropThingParams&) { return DropThingServiceUnavailable{}; }; }, 503, "",
       "application/json"},
      {"service unavailable with payload", Target::kDrop, drop_request,
       [this] {
         dropped.answer = [](DropThingParams&) {
           return DropThingServiceUnavailable{}.WithPayload(std::make_shared<const models::ErrorResponse>(
               models::ErrorResponse{.Code = std::string("ServerUnavailable"), .Message = "busy"}));
         };
       },
       503, "{\"code\":\"ServerUnavailable\",\"message\":\"busy\"}\n", "application/json"},
      {"default filled by Serve", Target::kDrop, drop_request,
       [this] {
         dropped.answer = [](DropThingParams&) {
           // Serve fills the empty default responder from the error, giving it both the status 404
           // and the payload, so the handler sets neither.
           return ambry::errors::Serve(std::make_unique<DropThingDefault>(), ambry::errors::ErrNotFound);
         };
       },
       404, "{\"code\":\"NotFound\",\"message\":\"not found\"}\n", "application/json"},
      {"model payload; members the model lacks are dropped", Target::kStoreRecord,
       post("/records", "{\"collection\":\"c\",\"extra\":[1]}"),
       [this] { recorded.answer = [](StoreRecordParams& p) { return StoreRecordCreated{}.WithPayload(*p.Lookup); }; },
       201, "{\"collection\":\"c\"}\n", "application/json"},
      {"absent model payload", Target::kStoreRecord, post("/records", "{\"collection\":\"c\"}"), [] {}, 201, "",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the rows, so an answer set by one would leak into the next. A row
    // that sets an answer on a further capture needs it cleared here too.
    found.answer = nullptr;
    got.answer = nullptr;
    dropped.answer = nullptr;
    recorded.answer = nullptr;
    failing.answer = nullptr;
    alive.answer = nullptr;
    c.arrange();
    TestAnswer a = serve(c.op, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.content_type == nullptr) {
      EXPECT_FALSE(a.headers.Has("Content-Type")) << a.headers.Get("Content-Type");
    } else {
      EXPECT_EQ(a.headers.Get("Content-Type"), c.content_type);
    }
  }
}

TEST_F(CycleTest, ResponseHeaders) {
  got.answer = [](GetThingParams&) {
    // ETag is set before Content-Encoding on purpose, so the order checked below cannot come from
    // the order of these calls.
    return GetThingOK{}.WithETag("7").WithContentEncoding("identity").WithPayload(lib::json::Value("x"));
  };
  TestAnswer a = driver.Serve(get, getThing("filter=f&limit=1&strict=1"));
  EXPECT_EQ(a.body, "\"x\"\n");
  EXPECT_EQ(a.headers.Get("ETag"), "7");
  EXPECT_EQ(a.headers.Get("Content-Encoding"), "identity");
  std::vector<std::string> order;
  for (const auto& [name, value] : a.headers.fields()) order.push_back(name);
  // A missing Content-Encoding would be found at the end and fail this. A missing ETag would slip
  // through, but the value check above has caught that.
  EXPECT_LT(std::find(order.begin(), order.end(), "Content-Encoding"), std::find(order.begin(), order.end(), "ETag"));

  // An empty header value counts as not set, so no bare "ETag" line goes out.
  got.answer = [](GetThingParams&) { return GetThingOK{}.WithETag(""); };
  a = driver.Serve(get, getThing("filter=f&limit=1&strict=1"));
  EXPECT_FALSE(a.headers.Has("ETag"));
  EXPECT_FALSE(a.headers.Has("Content-Encoding"));
}

// Accepts the status line, then fails every body write.
class BrokenWriter : public lib::http::ResponseRecorder {
 public:
  explicit BrokenWriter(lib::Error failure) : failure_(std::move(failure)) {}
  lib::Error Write(std::string_view) override {
    // Sends the status first, as a real connection would have by then. After that the cycle cannot
    // turn the answer into a failure, and aborting is what remains.
    if (!Started()) WriteHeader(200);
    return failure_;
  }

 private:
  lib::Error failure_;
};

TEST_F(CycleTest, ProducerFailureAbortsTheConnection) {
  struct Case {
    const char* name;
    lib::Error failure;
    bool cancel;
    const char* level;
  };
  // The level falls to DEBUG for either of two signs that the client has gone: the failure is
  // ErrClientClosed, or the request's context is canceled. In the third row the failure alone,
  // "connection reset", would be an ERROR.
  const Case cases[] = {
      {"write failure", lib::errors::New("broken pipe"), false, "ERROR"},
      {"client closed", ambry::errors::ErrClientClosed, false, "DEBUG"},
      {"request context canceled", lib::errors::New("connection reset"), true, "DEBUG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ambry::testing::LogCapture log;
    auto [ctx, cancel] = lib::WithCancel(log.context());
    // Canceled before the request is served. The handler still runs and the status still goes out,
    // so the context affects just the level of the log entry here.
    if (c.cancel) cancel();
    TestRequest t = findRequest("");
    // The context carries the capturing logger as well as the cancellation, so it has to be set in
    // every row.
    t.context = ctx;
    BrokenWriter w(c.failure);
    driver.Serve(find, std::move(t), &w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.aborted());
    std::vector<lib::json::Value> entries = log.entries();
    // A fresh capture for each row makes the count exact: the failure is logged once, not again on
    // the way out. It also guards the reads of entries[0] that follow.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(ambry::testing::LogCapture::text(entries[0], "level"), c.level);
    EXPECT_EQ(ambry::testing::LogCapture::text(entries[0], "operation"), "findThings");
    EXPECT_NE(ambry::testing::LogCapture::raw(entries[0], "error").find(c.failure.Message()), std::string::npos);
  }
}

// A request without its route is a mistake in the wiring, not something a client did, so it throws
// instead of being answered as a failure.
TEST_F(CycleTest, RequestsMustCarryTheirRoute) {
  lib::http::Request r = MakeTestRequest(findRequest(""));
  lib::http::ResponseRecorder w;
  EXPECT_THROW(find.ServeHTTP(w, r), std::logic_error);
  // Having some route is not enough: this one belongs to another operation, and its parameters and
  // media types would not fit.
  r.context = WithMatchedRoute(r.context, MatchedRoute{.route = &get.route()});
  EXPECT_THROW(find.ServeHTTP(w, r), std::logic_error);
}

}  // namespace
}  // namespace restapi::operations
