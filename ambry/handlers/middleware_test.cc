/*
 * Drives whole requests through the handler chain and checks what the layers did to the answer,
 * the log and the body reader. Most tests build a driver with a strategy meant to let requests
 * through, install handlers for the operations they need, and serve one request per case.
 * Operations without an installed handler still pass through the layers, so the guard and the
 * cache header can be tested without one. The last test repeats first requests from many threads
 * to catch races in a new driver's set-up.
 */
#include "ambry/handlers/middleware.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ambry/handlers/chain_driver_test.h"
#include "lib/observability/logging/context.h"
#include "restapi/operations/batch_queries.h"
#include "restapi/operations/record_by_key_and_health.h"
#include "restapi/operations/record_queries.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
using testing::ChainDriver;
using testing::Gunzip;
using testing::PassingStrategy;

// Fails the test when the body is read.
class UntouchedBody : public lib::http::BodyReader {
 public:
  // Counts the call and reports zero bytes; the failure itself comes from the test comparing reads
  // with 0.
  lib::Result<size_t> Read(char*, size_t) override {
    ++reads;
    return size_t{0};
  }
  int reads = 0;
};

constexpr const char* kCollection = "/acme/ambry/v1beta1/collections/c1";

// Sends each method and target through a full chain, so the guard sees the operation id that
// routing found and not one set by hand.
TEST(QueryParameterGuardTest, RefusesOnlyOperationsWithoutQueryParameters) {
  struct Case {
    const char* method;
    std::string target;
    bool refused;
  };
  const std::string c = kCollection;
  // The first group covers operations that accept query parameters, by list or by prefix, and the
  // second those that don't. The last three pass for other reasons: "?" leaves the query string
  // empty, and GET and PUT are outside the guard.
  const std::vector<Case> cases = {
      {"POST", c + "?updateLastModifiedTime=false", false},              // insertRecord
      {"POST", c + "/batch?allow_updates=true", false},                  // insertRecords
      {"POST", c + "/conditional-update?enable_mvl=true", false},        // conditionalUpdateRecords
      {"POST", "/acme/ambry/v1beta1/internal/collections/c1/import?x=1", false},
      {"POST", "/acme/ambry/v1beta1/lookups/c1/lookup?enable_mvl=true", false},
      {"POST", "/acme/ambry/v1beta1/outputlookups/j1/records?allow_updates=true", false},
      {"POST", "/acme/ambry/v2beta1/collections/c1/batch-find?maxRowsPerQuery=2", false},
      {"POST", c + "/batch-find?maxRowsPerQuery=2", false},  // batchQueryRecordsV1, by its prefix
      {"DELETE", c + "/conditional-update?enable_mvl=true", false},
      {"DELETE", c + "/query?query=%7B%7D", false},
      {"DELETE", c + "/truncate?updateLastModifiedTime=false", false},
      {"DELETE", c + "/records/k1?updateLastModifiedTime=false", false},
      {"DELETE", "/acme/ambry/v1beta1/collections?prefix=a", false},
      {"POST", "/system/ambry/v1beta1/tenants?x=1", true},
      {"POST", "/acme/ambry/v1beta1/collections?x=1", true},
      {"POST", c + "/indexes?x=1", true},
      {"POST", "/acme/ambry/v1beta1/collections/lookup-meta?x=1", true},
      {"POST", "/acme/ambry/v1beta1/outputlookups?x=1", true},
      {"POST", "/acme/ambry/v1beta1/outputlookups/j1/commit?x=1", true},
      {"DELETE", "/system/ambry/v1beta1/tenants/acme?x=1", true},
      {"DELETE", c + "?x=1", true},
      {"DELETE", c + "/indexes/i1?x=1", true},
      {"POST", "/acme/ambry/v1beta1/collections?", false},  // an empty query string
      {"GET", c + "/query?anything=1", false},
      {"PUT", c + "/records/k1?anything=1", false},
  };
  for (const Case& tc : cases) {
    ChainDriver d(std::make_shared<PassingStrategy>());
    // Shared between the request and the test, so the count can still be read after the request
    // has been moved into Serve.
    auto body = std::make_shared<UntouchedBody>();
    ops::TestRequest t = ops::NewRequest(tc.method, tc.target, std::nullopt, {{"Content-Type", "application/json"}});
    t.stream = body;
    const ops::TestAnswer a = d.Serve(std::move(t));
    const std::string name = std::string(tc.method) + " " + tc.target;
    if (tc.refused) {
      EXPECT_EQ(a.status, 422) << name;
      EXPECT_EQ(a.body,
                R"({"code":"DisallowedQueryParameters","message":"HTTP request with method POST/DELETE is not allowed to contain query parameters"})")
          << name;
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json") << name;
      // The refusal has to come before anything inside the chain reads the body.
      EXPECT_EQ(body->reads, 0) << name;
    } else {
      // No handler is installed, so another error status is fine here; only the guard's 422 would
      // be wrong. The body is printed to show where an unexpected 422 came from.
      EXPECT_NE(a.status, 422) << name << " " << a.body;
    }
  }
}

// Runs each header value through a real GET and checks both the headers and the bytes, so a header
// without matching compression fails too.
TEST(GzipEncodingTest, NegotiatesGzipOnlyForGzipOrStarWithPositiveQuality) {
  // "gzip;q=0, *;q=0.1" is accepted because the higher quality, 0.1, is above 0. "gzip;level=1"
  // has parameters but no "q", so it counts as 1. "GZIP" fails because tokens are compared
  // exactly, and nullptr stands for a request without the header.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"gzip", true},          {"*", true},         {"deflate, gzip;q=0.5", true}, {"gzip;q=0", false},
      {"identity", false},     {"br", false},       {"GZIP", false},               {nullptr, false},
      {"gzip;q=0, *;q=0.1", true}, {"*;q=0", false}, {"gzip;level=1", true},
  };
  for (const auto& [accept, gzipped] : cases) {
    ChainDriver d(std::make_shared<PassingStrategy>());
    d.Install<ops::ListRecords>([](ops::ListRecordsParams) -> ops::ResponderPtr {
      return ops::ListRecordsOK{}.WithPayload(std::vector<lib::json::Value>{lib::json::Value("r1")});
    });
    ops::Headers h;
    if (accept != nullptr) h.emplace_back("Accept-Encoding", accept);
    const ops::TestAnswer a = d.Serve(ops::GetRequest(kCollection, h));
    const std::string name = accept == nullptr ? "no header" : accept;
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << name;
    if (gzipped) {
      EXPECT_EQ(a.headers.Get("Content-Encoding"), "gzip") << name;
      EXPECT_EQ(a.headers.Get("Vary"), "Accept-Encoding") << name;
      // A body that is not gzip gives the marker text, so the failure message shows the cause and
      // nothing empty is dereferenced.
      EXPECT_EQ(Gunzip(a.body).value_or("<not gzip>"), "[\"r1\"]\n") << name;
    } else {
      EXPECT_FALSE(a.headers.Has("Content-Encoding")) << name;
      EXPECT_EQ(a.body, "[\"r1\"]\n") << name;
    }
  }
}

// The handler answers 200 without a payload: the coding header is still set, but no gzip bytes may
// appear in the empty body.
TEST(GzipEncodingTest, AnswerWithoutBodyStillNamesGzip) {
  ChainDriver d(std::make_shared<PassingStrategy>());
  d.Install<ops::GetLiveness>([](ops::GetLivenessParams) -> ops::ResponderPtr { return ops::GetLivenessOK{}; });
  const ops::TestAnswer a = d.Serve(ops::GetRequest("/service/liveness", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(a.body, "");
}

TEST(GzipEncodingTest, LargeAnswerIsCompressedInParts) {
  ChainDriver d(std::make_shared<PassingStrategy>());
  std::vector<lib::json::Value> rows;
  // Multiplying spreads the digits so that rows differ more than a plain count would. The largest
  // value is 19999 * 7919 = 158372081, which fits in an int.
  for (int i = 0; i < 20000; ++i) rows.emplace_back("row-" + std::to_string(i * 7919));
  d.Install<ops::ListRecords>([&rows](ops::ListRecordsParams) -> ops::ResponderPtr {
    return ops::ListRecordsOK{}.WithPayload(rows);
  });
  const ops::TestAnswer a = d.Serve(ops::GetRequest(kCollection, {{"Accept-Encoding", "gzip"}}));
  std::optional<std::string> plain = Gunzip(a.body);
  // Stops here on a broken stream, because the next line dereferences the result.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(lib::json::Parse(*plain)->as_array().size(), 20000u);
}

TEST(CacheControlTest, EveryGetAnswerIsNoStoreOthersAreNot) {
  ChainDriver d(std::make_shared<PassingStrategy>());
  // No handler is installed, yet the header is there, since the layer adds it before it calls
  // next.
  EXPECT_EQ(d.Serve(ops::GetRequest(kCollection + std::string("/records/k1"))).headers.Get("Cache-Control"),
            "no-store");  // the 501 stub answer
  EXPECT_FALSE(d.Serve(ops::PutRequest(kCollection + std::string("/records/k1"), "{}")).headers.Has("Cache-Control"));
  EXPECT_FALSE(d.Serve(ops::NewRequest("DELETE", kCollection + std::string("/records/k1")))
                   .headers.Has("Cache-Control"));
}

TEST(DebugAndRefererTest, DebugWarningOnlyForDebugQueryAndRefererOnHandlerLines) {
  ChainDriver d(std::make_shared<PassingStrategy>());
  // Logs through the request's own context, which is the logger that the referer layer extends.
  auto logging = [](const lib::http::Request* r) {
    lib::observability::logging::From(r->context).Info("inside handler");
  };
  d.Install<ops::DebugQuery>([&](ops::DebugQueryParams p) -> ops::ResponderPtr {
    logging(p.HTTPRequest);
    return ops::DebugQueryOK{};
  });
  d.Install<ops::QueryRecords>([&](ops::QueryRecordsParams p) -> ops::ResponderPtr {
    logging(p.HTTPRequest);
    return ops::QueryRecordsOK{};
  });
  // The plain query is served first, so that the log can be checked for the warning's absence
  // before the debug query adds it.
  d.Serve(ops::GetRequest("/acme/ambry/v2beta1/collections/c1/query", {{"Referer", "https://app/x"}}));
  std::string log = d.log();
  EXPECT_EQ(log.find("Debug request validation"), std::string::npos) << log;
  const size_t inside = log.find("inside handler");
  ASSERT_NE(inside, std::string::npos) << log;
  // Keeps the rest of the handler's own line, from the message to the line end, so that a referer
  // field on some other line can't satisfy the check.
  const std::string line = log.substr(inside, log.find('\n', inside) - inside);
  EXPECT_NE(line.find(R"("referer":"https://app/x")"), std::string::npos) << line;

  d.Serve(ops::GetRequest("/acme/ambry/v2beta1/collections/c1/debug_query"));
  log = d.log();
  EXPECT_NE(log.find("Debug request validation"), std::string::npos) << log;
}

// Many threads making a fresh driver's first requests at once: each request
// finds its route and passes through the chain once (gzip applied once).
TEST(ChainDriverTest, ConcurrentFirstRequestsAllReachTheirHandlers) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 12;
  for (int round = 0; round < kRounds; ++round) {
    // A new driver for each round, because only its first requests can race on set-up; 20 rounds
    // of 12 threads make 240 requests.
    ChainDriver d(std::make_shared<PassingStrategy>());
    d.Install<ops::ListRecords>([](ops::ListRecordsParams) -> ops::ResponderPtr {
      return ops::ListRecordsOK{}.WithPayload(std::vector<lib::json::Value>{lib::json::Value("r1")});
    });
    // Holds every thread until the twelfth has arrived, so that the requests start as close
    // together as possible.
    std::latch start(kThreads);
    // Sized before the threads start: each one writes its own element, so no lock is needed and
    // nothing is reallocated.
    std::vector<ops::TestAnswer> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = d.Serve(ops::GetRequest(kCollection, {{"Accept-Encoding", "gzip"}}));
      });
    }
    // Joining first makes the threads' writes to answers visible here.
    for (std::thread& t : threads) t.join();
    for (const ops::TestAnswer& a : answers) {
      ASSERT_EQ(a.status, 200) << "round " << round << ": " << a.body;
      // One decompression has to give the plain JSON; a body compressed twice would still be gzip
      // data.
      EXPECT_EQ(Gunzip(a.body), std::optional<std::string>("[\"r1\"]\n")) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace ambry::handlers
