/*
 * Drives AmbryAPI through recorded requests, without a network, and checks set-up, routing, error
 * answers and the documentation page. The fixture builds a router from the embedded document;
 * serve() installs a wrapper that notes the matched route in seen_, and call() sends one request
 * and returns the recorded answer. An empty seen_ after a call thus means that no operation was
 * reached, and a 501 means that one was reached but still has its stub. Tests that need another
 * document build their own AmbryAPI.
 */
#include "restapi/operations/ambry_api.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/response_writer.h"
#include "lib/json/value.h"
#include "restapi/api/documents.h"
#include "restapi/operations/buffered_body.h"

namespace restapi::operations {
namespace {

using lib::http::HandlerFunc;
using lib::http::Request;
using lib::http::ResponseRecorder;
using lib::http::ResponseWriter;
using lib::json::Value;

// Loads the embedded document once and shares it among all tests of the fixture; a document that
// does not load throws here, so the test fails before its body runs.
std::shared_ptr<const AnalyzedDocument> embedded() {
  // The pointer is never deleted, so no destructor runs at program exit while something might
  // still use the document.
  static const auto* doc = [] {
    auto d = AnalyzedDocument::Load(std::string(api::SwaggerJSON()), std::string(api::FlatSwaggerJSON()));
    if (!d.ok()) throw std::runtime_error(d.error().Message());
    return new std::shared_ptr<const AnalyzedDocument>(*d);
  }();
  return *doc;
}

// The message is sent as a JSON text, hence the quotes, and the expected body ends in a newline.
std::string stubBody(std::string_view type) { return "\"" + NotImplementedMessage(type) + "\"\n"; }

// What the per-operation chain saw of a matched request.
struct Seen {
  std::string operation_id;
  // Decoded values in path order, so that a comparison checks names, values and order together.
  PathValues params;
};

// Each test gets a fresh router, so slots, codecs and wrappers changed by one test do not leak
// into the next.
class AmbryAPITest : public ::testing::Test {
 protected:
  AmbryAPITest() : api_(embedded()) {}

  // Serves through a wrapping function that records the matched route.
  HandlerFunc serve() {
    // The wrapper goes around matched operations only; the document route and error answers do not
    // pass through it. It captures this, so the handler must not outlive the fixture.
    return api_.Serve([this](HandlerFunc next) -> HandlerFunc {
      return [this, next](ResponseWriter& w, Request& r) {
        // Dereferenced unchecked below: inside the wrapper a request has its matched route
        // attached.
        const MatchedRoute* m = RouteOf(r);
        PathValues params;
        // The route holds the raw segment: "k%20y" is recorded as "k y", while "a%zz" does not
        // decode and stays as it is.
        for (const PathParam& p : m->params) params.emplace_back(p.name, lib::http::DecodeSegment(p.value));
        // Recorded before the operation runs, so the route is known even if the handler fails.
        seen_ = Seen{m->runtime->OperationID(), std::move(params)};
        next(w, r);
      };
    });
  }

  ResponseRecorder call(const HandlerFunc& h, std::string method, std::string target) {
    // Without the reset, an unrouted request would still show the route of the call before it.
    seen_.reset();
    Request r = lib::http::MakeRequest(std::move(method), std::move(target));
    ResponseRecorder w;
    h(w, r);
    return w;
  }

  AmbryAPI api_;
  std::optional<Seen> seen_;
};

// Clears the fields in a different order from the expected text, to show that the order comes from
// Validate and not from the calls.
TEST_F(AmbryAPITest, ValidateNamesTheMissingRegistrationsInFieldOrder) {
  // A fresh router is complete: stubs count as registered handlers.
  EXPECT_FALSE(api_.Validate());
  api_.PingHandler = nullptr;
  api_.JSONConsumer = nullptr;
  api_.CreateIndexHandler = nullptr;
  lib::Error err = api_.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "missing registration: JSONConsumer, CreateIndexHandler, PingHandler");
}

TEST_F(AmbryAPITest, HandlerFor) {
  // Creating the router fills the slots but not the registry, which stays empty until Init.
  EXPECT_FALSE(api_.HandlerFor("GET", "/{tenant}/ambry/v1beta1/ping").second) << "registry not filled yet";
  api_.Init();
  // The method is upper-cased for the lookup, and the path is the template itself, not a request's
  // path.
  EXPECT_TRUE(api_.HandlerFor("get", "/{tenant}/ambry/v1beta1/ping").second);
  // "/" is looked up as the empty path, under which no operation is registered.
  EXPECT_FALSE(api_.HandlerFor("GET", "/").second);
  EXPECT_FALSE(api_.HandlerFor("PATCH", "/{tenant}/ambry/v1beta1/ping").second);
  // No path cleaning happens in this lookup, unlike in request routing, where a trailing "/" is
  // dropped.
  EXPECT_FALSE(api_.HandlerFor("GET", "/{tenant}/ambry/v1beta1/ping/").second);
}

TEST_F(AmbryAPITest, ConsumersAndProducersByExactMediaType) {
  // Four types are asked for and two come back: "text/plain" has no codec, and "Application/JSON"
  // differs in case from the built-in key.
  auto consumers = api_.ConsumersFor({"text/csv", "application/json", "text/plain", "Application/JSON"});
  ASSERT_EQ(consumers.size(), 2u);
  EXPECT_EQ(consumers["text/csv"], api_.CsvConsumer);
  EXPECT_EQ(consumers["application/json"], api_.JSONConsumer);
  ConsumerPtr c = NewJSONConsumer();
  api_.RegisterConsumer("text/csv", c);
  EXPECT_EQ(api_.ConsumersFor({"text/csv"})["text/csv"], c);
  // Registering a consumer adds no producer, and there is no built-in one for CSV.
  EXPECT_TRUE(api_.ProducersFor({"text/csv"}).empty());
  EXPECT_EQ(api_.ProducersFor({"application/json"})["application/json"], api_.JSONProducer);
  EXPECT_EQ(api_.DefaultConsumes(), "application/json");
  EXPECT_EQ(api_.DefaultProduces(), "application/json");
}

// The stub has to leave the body alone, so the test looks at the inner body behind the buffer.
TEST_F(AmbryAPITest, CsvConsumerStubFailsWithoutReading) {
  auto inner = std::make_shared<lib::http::StringBody>("a,b\n");
  BufferedBody body(inner);
  Value out;
  lib::Error err = api_.CsvConsumer->Consume(body, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "csv consumer has not yet been implemented");
  char buf[8];
  // All four bytes of "a,b\n" are still there, so nothing was pulled through the buffer either.
  EXPECT_EQ(*inner->Read(buf, sizeof buf), 4u);
}

TEST_F(AmbryAPITest, StubAnswers501WithItsMessage) {
  HandlerFunc h = serve();
  ResponseRecorder w = call(h, "GET", "/t1/ambry/v1beta1/ping");
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "\"operation Ping has not yet been implemented\"\n");
  // A second route with a longer type name shows that each stub carries its own message.
  w = call(h, "GET", "/t1/ambry/v1beta1/collections/c/query/consistent");
  EXPECT_EQ(w.body(), stubBody("QueryRecordsV1Consistent"));
}

TEST_F(AmbryAPITest, ServeFillsTheRegistryOnceAndRoutesKeepTheirHandlers) {
  HandlerFunc first = serve();
  // Assigned after the first serve(), when the registry already holds a copy of the stub.
  api_.PingHandler = [](ResponseWriter& w, Request&) { w.WriteHeader(204); };
  HandlerFunc second = serve();
  // The second handler is no fresher than the first, because Init skips a registry that has
  // entries; both answer 501 and not 204.
  for (const HandlerFunc* h : {&first, &second}) EXPECT_EQ(call(*h, "GET", "/t1/ambry/v1beta1/ping").status(), 501);
}

// The counterpart of the test above: here the slot is set first, so the registry copies the new
// handler.
TEST_F(AmbryAPITest, HandlerSetBeforeServeIsWhatTheRouteRuns) {
  api_.PingHandler = [](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.Write(*RouteOf(r)->Param("tenant"));
  };
  // The segment "t%201" reaches the handler as "t 1", since Param gives the decoded value.
  ResponseRecorder w = call(serve(), "GET", "/t%201/ambry/v1beta1/ping");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "t 1");
}

TEST_F(AmbryAPITest, AddMiddlewareForWrapsOnlyBeforeServe) {
  // Makes a wrapper that adds its name to a response header, so the header lists the wrappers that
  // ran, in order.
  auto tag = [](std::string name) {
    return [name](HandlerFunc next) -> HandlerFunc {
      return [name, next](ResponseWriter& w, Request& r) {
        w.Header().Add("X-Wrapped", name);
        next(w, r);
      };
    };
  };
  // This call fills the registry by itself, so no Init is needed before it; the lower-case method
  // finds the GET entry.
  api_.AddMiddlewareFor("get", "/{tenant}/ambry/v1beta1/ping", tag("before"));
  // An unknown path is ignored without an error.
  api_.AddMiddlewareFor("GET", "/not/a/route", tag("nowhere"));
  HandlerFunc h = serve();
  // Changes the registry entry only; the handler h was built from the earlier one, so "after" must
  // not appear.
  api_.AddMiddlewareFor("GET", "/{tenant}/ambry/v1beta1/ping", tag("after"));
  ResponseRecorder w = call(h, "GET", "/t1/ambry/v1beta1/ping");
  // The wrapper passes the request on, so the stub still answers.
  EXPECT_EQ(w.status(), 501);
  std::vector<std::string_view> want = {"before"};
  EXPECT_EQ(w.headers().Values("X-Wrapped"), want);
  // A neighbouring route, reached by a shorter path, must not have picked up the wrapper.
  EXPECT_TRUE(call(h, "GET", "/t1/ambry/v1beta1").headers().Values("X-Wrapped").empty());
}

TEST_F(AmbryAPITest, MiddlewareFieldReplacesTheRuntimeHandler) {
  bool called = false;
  // Ignores the wrapping function it is given, so nothing would be recorded in seen_ even for an
  // operation's path.
  api_.Middleware = [&](const lib::http::Middleware&) -> HandlerFunc {
    called = true;
    return [](ResponseWriter& w, Request&) { w.WriteHeader(418); };
  };
  // The document path is used because the runtime would answer it with 200; 418 shows that its
  // handler is bypassed.
  EXPECT_EQ(call(serve(), "GET", "/swagger.json").status(), 418);
  EXPECT_TRUE(called);
}

TEST_F(AmbryAPITest, DocumentRouteAndDocumentationPage) {
  HandlerFunc h = serve();
  // The document is served whatever the method, whereas HEAD on an operation that has only GET
  // gets a 405.
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    ResponseRecorder w = call(h, method, "/swagger.json");
    EXPECT_EQ(w.status(), 200) << method;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), api::SwaggerJSON()) << method;
    EXPECT_FALSE(seen_) << "the document route bypasses the operation chain";
  }
  ResponseRecorder page = call(h, "GET", "/docs");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<title>Ambry API</title>"), std::string::npos);
  EXPECT_NE(page.body().find("href=\"/swagger.json\""), std::string::npos);
  EXPECT_EQ(page.body().find("<script"), std::string::npos);
  EXPECT_EQ(page.body().find("<link"), std::string::npos);
  EXPECT_EQ(page.body().find("http"), std::string::npos) << "nothing is loaded from elsewhere";
  // Every operation of the route table has to appear in a table cell of its own, under its id.
  for (const RouteSpec& r : RouteTable()) {
    EXPECT_NE(page.body().find("<td>" + std::string(r.operation_id) + "</td>"), std::string::npos) << r.operation_id;
  }

  // Exact paths of the request's canonical form: a trailing "/" or a dot
  // segment names the same page; the error names the canonical path.
  for (const char* path : {"/swagger.json/", "/x/../swagger.json"}) {
    EXPECT_EQ(call(h, "GET", path).body(), api::SwaggerJSON()) << path;
  }
  EXPECT_EQ(call(h, "GET", "/docs/").status(), 200);
  // Anything below the two pages is an ordinary unknown path. The last slash of "/swagger.json/x/"
  // is gone from the message, since cleaning comes before the lookup.
  for (const auto& [path, canonical] : {std::pair{"/docs/x", "/docs/x"}, std::pair{"/swagger.json/x/", "/swagger.json/x"}}) {
    ResponseRecorder w = call(h, "GET", path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), R"({"code":"NotFound","message":"path )" + std::string(canonical) + R"( was not found"})");
  }
}

// The title comes from the first text, the document as served, and the operation from the second,
// its flattened form; both have to be escaped.
TEST_F(AmbryAPITest, DocumentationPageEscapesDocumentText) {
  auto d = AnalyzedDocument::Load(
      R"({"info":{"title":"A <b>&","version":"1","description":"\"x\""}})",
      R"({"swagger":"2.0","paths":{"/a":{"get":{"operationId":"x<y>","summary":"<script>alert(1)</script>"}}}})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  AmbryAPI api(*d);
  api.Init();
  ResponseRecorder w;
  Request r = lib::http::MakeRequest("GET", "/docs");
  // An empty wrapping function is allowed, and the page does not depend on one.
  api.Serve(nullptr)(w, r);
  EXPECT_NE(w.body().find("<title>A &lt;b&gt;&amp;</title>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(w.body().find("x&lt;y&gt;"), std::string::npos);
  // The escaped form found above could stand beside a raw copy, so the raw tag is ruled out
  // separately.
  EXPECT_EQ(w.body().find("<script>"), std::string::npos);
}

// Route matching: which operation a request reaches, with which variables,
// or the error answer it gets.
TEST_F(AmbryAPITest, RouteMatching) {
  // A row expects either an operation with its variables or an error status. Literal segments are
  // preferred, but only where a route for the method goes on from them: PUT on "indexes/sync" is
  // syncIndexes, while DELETE there falls back to deleteIndex with index "sync". PUT on
  // "indexes/i1" fits a known path under another method, so it is a 405 that allows DELETE and not
  // a 404.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* operation;  // nullptr: not routed
    // Compared in path order, so the tenant comes before the collection, and the collection before
    // the key or index.
    PathValues params;
    int status = 0;         // when not routed
    // Compared as one string: the methods are in alphabetical order, joined by commas without
    // spaces, as in "DELETE,GET,PUT".
    const char* allow = nullptr;  // "Allow" of a 405
  } cases[] = {
      {"tenant named system", "GET", "/system/ambry/v1beta1", "getTenant", {{"tenant", "system"}}},
      {"literal system route", "GET", "/system/ambry/v1beta1/tenants", "listTenants", {}},
      {"create tenant", "POST", "/system/ambry/v1beta1/tenants", "createTenant", {}},
      {"delete tenant", "DELETE", "/system/ambry/v1beta1/tenants/t9", "deleteTenant", {{"tenant", "t9"}}},
      {"trailing slash dropped", "GET", "/t1/ambry/v1beta1/ping/", "ping", {{"tenant", "t1"}}},
      {"one segment too many", "GET", "/t1/ambry/v1beta1/ping/x", nullptr, {}, 404},
      {"path cleaned", "GET", "//t1///ambry/v1beta1/./collections/x/../c", "listRecords",
       {{"tenant", "t1"}, {"collection", "c"}}},
      {"lower-case method", "get", "/t1/ambry/v1beta1/ping", "ping", {{"tenant", "t1"}}},
      {"lookup-meta is literal", "POST", "/t1/ambry/v1beta1/collections/lookup-meta", "getColMetaData",
       {{"tenant", "t1"}}},
      {"lookup-meta as a collection where no literal route goes on", "GET",
       "/t1/ambry/v1beta1/collections/lookup-meta/records/k", "getRecordByKey",
       {{"tenant", "t1"}, {"collection", "lookup-meta"}, {"key", "k"}}},
      {"index named sync", "DELETE", "/t1/ambry/v1beta1/collections/c/indexes/sync", "deleteIndex",
       {{"tenant", "t1"}, {"collection", "c"}, {"index", "sync"}}},
      {"sync indexes", "PUT", "/t1/ambry/v1beta1/collections/c/indexes/sync", "syncIndexes",
       {{"tenant", "t1"}, {"collection", "c"}}},
      {"PUT on another index", "PUT", "/t1/ambry/v1beta1/collections/c/indexes/i1", nullptr, {}, 405, "DELETE"},
      {"HEAD on a GET route", "HEAD", "/t1/ambry/v1beta1/ping", nullptr, {}, 405, "GET"},
      {"DELETE on ping", "DELETE", "/t1/ambry/v1beta1/ping", nullptr, {}, 405, "GET"},
      {"PATCH on a record", "PATCH", "/t1/ambry/v1beta1/collections/c/records/k", nullptr, {}, 405,
       "DELETE,GET,PUT"},
      {"liveness", "GET", "/service/liveness", "getLiveness", {}},
      {"readiness", "GET", "/service/readiness", "getReadiness", {}},
      {"other service path", "GET", "/service/metrics", nullptr, {}, 404},
      {"root", "GET", "/", nullptr, {}, 404},
      {"encoded slash stays in its segment", "GET", "/t1/ambry/v1beta1/collections/a%2Fb/records/k%20y",
       "getRecordByKey", {{"tenant", "t1"}, {"collection", "a/b"}, {"key", "k y"}}},
      {"value that does not decode", "GET", "/t1/ambry/v1beta1/collections/a%zz", "listRecords",
       {{"tenant", "t1"}, {"collection", "a%zz"}}},
      {"query string is not the path", "GET", "/t1/ambry/v1beta1/collections/c/query?query=%7B%7D", "queryRecordsV1",
       {{"tenant", "t1"}, {"collection", "c"}}},
      {"v2 query", "GET", "/t1/ambry/v2beta1/collections/c/query", "queryRecords", {{"tenant", "t1"}, {"collection", "c"}}},
      {"conditional delete", "DELETE", "/t1/ambry/v1beta1/collections/c/conditional-update", "conditionalDeleteRecords",
       {{"tenant", "t1"}, {"collection", "c"}}},
  };
  HandlerFunc h = serve();
  for (const Case& c : cases) {
    ResponseRecorder w = call(h, c.method, c.target);
    if (c.operation != nullptr) {
      // Has to stop the test when it fails, because the next lines dereference seen_.
      ASSERT_TRUE(seen_) << c.name;
      EXPECT_EQ(seen_->operation_id, c.operation) << c.name;
      EXPECT_EQ(seen_->params, c.params) << c.name;
      // No slot is set in this test, so reaching an operation means getting its stub's answer.
      EXPECT_EQ(w.status(), 501) << c.name;
      continue;
    }
    // The streamed text is evaluated only when the check fails, that is when seen_ holds a value.
    EXPECT_FALSE(seen_) << c.name << ": reached " << seen_->operation_id;
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json") << c.name;
    if (c.status == 405) {
      EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.name;
      std::string method = c.method;
      EXPECT_EQ(w.body(), R"({"code":"MethodNotAllowed","message":"method )" + method + " is not allowed, but [" +
                              c.allow + R"(] are"})")
          << c.name;
    } else {
      // The message names the cleaned path, so a row that expects 404 needs a target already in
      // that form and without a query string.
      std::string target = c.target;
      EXPECT_EQ(w.body(), R"({"code":"NotFound","message":"path )" + target + R"( was not found"})") << c.name;
    }
  }
}

TEST_F(AmbryAPITest, ErrorsGoThroughTheErrorWriter) {
  std::vector<std::string> seen;
  // Writes a status that the default answers do not use here, so 599 proves that this writer alone
  // answered.
  api_.ServeError = [&](ResponseWriter& w, const Request&, const lib::Error& err) {
    seen.push_back(err.Message());
    w.WriteHeader(599);
  };
  HandlerFunc h = serve();
  EXPECT_EQ(call(h, "GET", "/nowhere").status(), 599);
  EXPECT_EQ(call(h, "DELETE", "/t1/ambry/v1beta1/ping").status(), 599);
  // Both kinds of routing error arrive, in request order, with the same texts that the default
  // answer puts in its JSON message.
  EXPECT_EQ(seen, (std::vector<std::string>{"path /nowhere was not found", "method DELETE is not allowed, but [GET] are"}));
}

// One request per operation of the document as served: each reaches its own
// operation, with its variables, and gets that operation's 501 stub.
TEST_F(AmbryAPITest, EveryDocumentedRouteIsReachable) {
  auto parsed = lib::json::Parse(api::SwaggerJSON());
  ASSERT_TRUE(parsed.ok());
  HandlerFunc h = serve();
  int reached = 0;
  for (const auto& [path, item] : parsed->Find("paths")->as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      // A path item may hold parameters shared by its methods under this key; it is not a method.
      if (method == "parameters") continue;
      std::string target;
      PathValues want;
      for (std::string_view seg : SplitPath(path)) {
        target += '/';
        // "/{tenant}/ambry/v1beta1/ping" becomes "/v-tenant/ambry/v1beta1/ping" and expects tenant
        // to be "v-tenant". The "v-" keeps a value from equalling a literal segment and so
        // reaching another route.
        if (seg.front() == '{') {
          std::string name(seg.substr(1, seg.size() - 2));
          target += "v-" + name;
          want.emplace_back(name, "v-" + name);
        } else {
          target.append(seg);
        }
      }
      const std::string& id = op.Find("operationId")->as_string();
      // The document writes methods in lower case; the request is sent in upper case.
      std::string upper = method;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ResponseRecorder w = call(h, upper, target);
      ASSERT_TRUE(seen_) << upper << " " << target;
      EXPECT_EQ(seen_->operation_id, id) << upper << " " << target;
      EXPECT_EQ(seen_->params, want) << id;
      // The type name is the operation id with its first letter in upper case: "ping" gives
      // "Ping", as the stub's message has it.
      std::string type = id;
      type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
      EXPECT_EQ(w.status(), 501) << id;
      EXPECT_EQ(w.body(), stubBody(type)) << id;
      ++reached;
    }
  }
  // Guards against a loop that passes because it visited too little; the number has to change when
  // the document gains or loses an operation.
  EXPECT_EQ(reached, 50);
}

// The flattened text alone decides the routes here: the document as served is an empty object and
// still loads.
TEST_F(AmbryAPITest, AnOperationWithoutARegisteredHandlerGetsNoRoute) {
  auto d = AnalyzedDocument::Load("{}", R"({"swagger":"2.0","paths":{
      "/{tenant}/ambry/v1beta1/ping":{"get":{"operationId":"ping"}},
      "/x":{"get":{"operationId":"unknown"}}}})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  AmbryAPI api(*d);
  HandlerFunc h = api.Serve(nullptr);
  // Two operations are documented, but "/x" has no registry entry and is left out while the routes
  // are built, without an error.
  ASSERT_EQ(api.Context().Routes().size(), 1u);
  EXPECT_EQ(api.Context().Routes()[0]->OperationID(), "ping");
  ResponseRecorder w;
  Request r = lib::http::MakeRequest("GET", "/x");
  h(w, r);
  EXPECT_EQ(w.status(), 404);
  // The default hooks are set and do nothing, so they can be called without a check.
  EXPECT_TRUE(api.PreServerShutdown && api.ServerShutdown);
  api.PreServerShutdown();
  api.ServerShutdown();
}

TEST_F(AmbryAPITest, MatchedRouteCarriesTheOperationsMediaTypesAndExtensions) {
  // Called for its effect: it builds the routes read below, and the returned handler is dropped.
  serve();
  const RuntimeRoute* import = nullptr;
  const RuntimeRoute* debug = nullptr;
  for (const auto& r : api_.Context().Routes()) {
    // The raw pointers stay valid because the context, owned by api_, keeps the routes for the
    // rest of the test.
    if (r->OperationID() == "importCollection") import = r.get();
    if (r->OperationID() == "debugQuery") debug = r.get();
  }
  ASSERT_NE(import, nullptr);
  ASSERT_NE(debug, nullptr);
  // importCollection takes both CSV and JSON, each mapped to the router's own codec object, and
  // answers in a single type.
  EXPECT_EQ(import->consumers.size(), 2u);
  EXPECT_EQ(import->consumers.at("text/csv"), api_.CsvConsumer);
  EXPECT_EQ(import->producers.size(), 1u);
  ASSERT_NE(debug->Extension("x-debug"), nullptr);
  EXPECT_TRUE(debug->Extension("x-debug")->as_bool());
  // An extension that the operation does not have gives null rather than a false value.
  EXPECT_EQ(import->Extension("x-debug"), nullptr);
  EXPECT_EQ(api_.Context().Routes().size(), 50u);
}

}  // namespace
}  // namespace restapi::operations
