/*
 * Sends requests through a RouterDriver to stubbed handlers and checks both the parameters that
 * were bound and the answers written. The fixture's fields steer what the stubs return, so a test
 * sets them before it calls Serve. The last test works without the fixture and races threads on
 * new routers.
 */
#include "restapi/operations/record_by_key_and_health.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

class RecordByKeyAndHealthTest : public ::testing::Test {
 protected:
  RecordByKeyAndHealthTest() {
    // The handler captures this and reads etag_ and record_ when it is called, so one stub serves
    // every row of a table.
    driver_.Stub<GetRecordByKey>(by_key_, [this](GetRecordByKeyParams&) -> ResponderPtr {
      GetRecordByKeyOK ok;
      ok.SetETag(etag_);
      // With no payload set the answer is still 200, with the body "null".
      if (record_) ok.SetPayload(*record_);
      return ok;
    });
    // Installed without a handler of its own; the header test relies on it answering 200 and
    // recording the parameters.
    driver_.Stub<GetRecordByKeyConsistent>(consistent_);
    driver_.Stub<GetLiveness>(liveness_, [this](GetLivenessParams&) -> ResponderPtr {
      return GetLivenessOK{}.WithContentEncoding(encoding_);
    });
    driver_.Stub<GetReadiness>(readiness_, [this](GetReadinessParams&) -> ResponderPtr {
      // The error answer takes its status from the handler, here 503, while GetReadinessOK has a
      // fixed 200.
      if (!ready_) {
        return GetReadinessDefault{}.WithStatusCode(503).WithPayload(ErrorBody("ServiceUnavailable", "database down"));
      }
      return GetReadinessOK{};
    });
  }

  RouterDriver driver_;
  StubCalls<GetRecordByKeyParams> by_key_;
  StubCalls<GetRecordByKeyConsistentParams> consistent_;
  StubCalls<GetLivenessParams> liveness_;
  StubCalls<GetReadinessParams> readiness_;
  std::string etag_;
  std::optional<lib::json::Value> record_;
  std::string encoding_;
  bool ready_ = true;
};

TEST_F(RecordByKeyAndHealthTest, RecordByKeyHeaders) {
  struct Case {
    const char* name;
    Headers headers;
    const char* failure;  // nullptr: reaches the handler
    const char* owner;
  };
  // An empty owner header counts as absent and gives the default "nobody". When both headers are
  // malformed only the Authorization message is expected, which pins the order of the checks.
  const Case cases[] = {
      {"no owner header", {}, nullptr, "nobody"},
      {"empty owner header", {{"Ostrel-User-Id", ""}}, nullptr, "nobody"},
      {"owner", {{"Ostrel-User-Id", "u-1"}}, nullptr, "u-1"},
      {"owner with a space", {{"Ostrel-User-Id", "a b"}}, "Ostrel-User-Id in header should match '^[^\\/\\s]*$'", ""},
      {"both malformed", {{"Ostrel-User-Id", "a/b"}, {"Authorization", "x"}},
       "Authorization in header should match '^Bearer .+'", ""},
  };
  // Both operations declare the same parameters, so each row runs once for the plain path and once
  // for the path ending in "/consistent".
  for (const char* suffix : {"", "/consistent"}) {
    const bool consistent = *suffix != '\0';
    for (const Case& c : cases) {
      // Reset for each row, so that the count below covers one request and last cannot come from
      // an earlier row.
      by_key_ = {};
      consistent_ = {};
      // The key is sent as "k%2F1" because a plain slash would split it into two segments; it is
      // decoded only after matching, so the handler sees "k/1".
      TestAnswer a =
          driver_.Serve(GetRequest(std::string("/t1/ambry/v1beta1/collections/c1/records/k%2F1") + suffix, c.headers));
      const int calls = consistent ? consistent_.calls : by_key_.calls;
      if (c.failure != nullptr) {
        EXPECT_EQ(a.status, 422) << c.name << suffix;
        EXPECT_EQ(a.message(), c.failure) << c.name << suffix;
        EXPECT_EQ(calls, 0) << c.name << suffix;
        continue;
      }
      EXPECT_EQ(a.status, 200) << c.name << suffix << ": " << a.body;
      // An ASSERT, because the checks below dereference last.
      ASSERT_EQ(calls, 1) << c.name << suffix;
      // Generic, because the two parameter records are separate types that merely have the same
      // field names.
      const auto check = [&](const auto& p) {
        EXPECT_EQ(p.OstrelUserID, c.owner) << c.name << suffix;
        EXPECT_EQ(p.Key, "k/1") << c.name << suffix;
        EXPECT_EQ(p.Collection, "c1") << c.name << suffix;
        EXPECT_EQ(p.Tenant, "t1") << c.name << suffix;
      };
      if (consistent) {
        check(*consistent_.last);
      } else {
        check(*by_key_.last);
      }
    }
  }
}

TEST_F(RecordByKeyAndHealthTest, RecordAnswer) {
  struct Case {
    const char* name;
    std::string etag;
    std::optional<lib::json::Value> record;
    const char* body;
  };
  lib::json::Object obj;
  obj.emplace_back("a", lib::json::Value(int64_t{1}));
  // An empty etag stands for no version, and the ETag header must then be absent rather than
  // empty. The version is compared as bare digits, without the quotes usual for an ETag.
  const Case cases[] = {
      {"version digits, record", "17", lib::json::Value(obj), "{\"a\":1}\n"},
      {"no version, no record", "", std::nullopt, "null\n"},
  };
  for (const Case& c : cases) {
    etag_ = c.etag;
    record_ = c.record;
    TestAnswer a = driver_.Serve(GetRequest("/t1/ambry/v1beta1/collections/c1/records/k1"));
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.headers.Has("ETag"), !c.etag.empty()) << c.name;
    if (!c.etag.empty()) {
      EXPECT_EQ(a.headers.Get("ETag"), c.etag) << c.name;
    }
  }
}

TEST_F(RecordByKeyAndHealthTest, HealthAnswers) {
  struct Case {
    const char* name;
    const char* target;
    Headers headers;
    std::string encoding;
    bool ready;
    int status;
    // nullptr leaves the body unchecked, as in the 406 row.
    const char* body;
    bool content_type;
    // Readiness rows expect 0 here, which shows that the request did not land on the liveness
    // handler.
    int liveness_calls;
  };
  // Successful probes have no body and so no Content-Type; the 406 and 503 answers have one. The
  // 406 row also expects no handler call, as the Accept header is refused first.
  const Case cases[] = {
      {"liveness", "/service/liveness", {}, "", true, 200, "", false, 1},
      {"liveness compressed", "/service/liveness", {}, "gzip", true, 200, "", false, 1},
      {"liveness for text only", "/service/liveness", {{"Accept", "text/plain"}}, "", true, 406, nullptr, true, 0},
      {"readiness", "/service/readiness", {}, "", true, 200, "", false, 0},
      {"not ready", "/service/readiness", {}, "", false, 503,
       "{\"code\":\"ServiceUnavailable\",\"message\":\"database down\"}\n", true, 0},
  };
  for (const Case& c : cases) {
    liveness_ = {};
    encoding_ = c.encoding;
    ready_ = c.ready;
    TestAnswer a = driver_.Serve(GetRequest(c.target, c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.body != nullptr) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    EXPECT_EQ(a.headers.Has("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(a.headers.Get("Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(liveness_.calls, c.liveness_calls) << c.name;
  }
}

// Probes racing to be a fresh router's first requests all find the route.
TEST(RouterDriverTest, ConcurrentFirstProbesAllReachTheHandler) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 12;
  for (int round = 0; round < kRounds; ++round) {
    // A router has its first requests only once, so each round needs a new one.
    RouterDriver d;
    auto handler = std::make_shared<GetLivenessHandlerFunc>([](GetLivenessParams) -> ResponderPtr {
      return GetLivenessOK{};
    });
    // The handler goes straight into the route's slot, without a StubCalls record that all the
    // threads would share.
    d.api().HandlerSlot(RouteIndex("GetLiveness")) = GetLiveness(d.api().Context(), std::move(handler)).HTTPHandler();
    std::latch start(kThreads);
    std::vector<TestAnswer> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value, since the loop changes it while earlier threads are already
      // running.
      threads.emplace_back([&, i] {
        // Each thread blocks until all 12 have arrived, so that the requests start as close
        // together as possible.
        start.arrive_and_wait();
        // Each thread writes its own element of a vector that is already full size, so no lock is
        // needed.
        answers[i] = d.Serve(GetRequest("/service/liveness"));
      });
    }
    // Joined before the answers are read, and before the driver, latch and vector that the threads
    // use by reference go out of scope.
    for (std::thread& t : threads) t.join();
    for (const TestAnswer& a : answers) ASSERT_EQ(a.status, 200) << "round " << round << ": " << a.body;
  }
}

}  // namespace
}  // namespace restapi::operations
