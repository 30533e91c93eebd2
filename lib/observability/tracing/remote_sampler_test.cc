#include "lib/observability/tracing/remote_sampler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/observability/logging/logger.h"
#include "testing/http_stand_in.h"
#include "testing/log_lines.h"

namespace lib::observability::tracing {
namespace {

using ambry::testing::HttpStandIn;
using ambry::testing::StandInRequest;
using ambry::testing::StandInResponse;

// The outcomes of the refresher's fetches, to wait for them.
class Refreshes {
 public:
  std::function<void(const Error&)> Hook() {
    return [this](const Error& e) {
      std::lock_guard lock(mu_);
      seen_.push_back(e);
      cv_.notify_all();
    };
  }
  // The outcome of fetch n (1-based), waiting for it.
  Error Wait(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so an outcome that is already in returns at once.
    // ADD_FAILURE is needed besides the returned error, because a caller that expects a failed
    // fetch would take that error for the one it waits for.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; })) {
      ADD_FAILURE() << "no fetch " << n;
      return errors::New("no fetch");
    }
    // Copied while the lock is held, since a later push_back may move the elements. n must be at
    // least 1.
    return seen_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> seen_;  // guarded by mu_
};

// How many of count new traces of operation are sampled; trace ids are
// spread evenly over the id space.
int sampled(Sampler& s, std::string_view operation, int count = 100) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // Ids sit in the middle of count equal steps of the 63-bit range, away from the edges where
    // rounding could tip a decision. With 100 traces and rate 0.25 the cut is at 25 steps, between
    // the ids at 24.5 and 25.5, so 25 ids lie below it. count must not be 0.
    const uint64_t step = 0x7fffffffffffffffULL / static_cast<uint64_t>(count);
    const uint64_t id = step * static_cast<uint64_t>(i) + step / 2;
    n += s.IsSampled(id, operation) ? 1 : 0;
  }
  return n;
}

StandInResponse answer(std::string body) { return StandInResponse{200, std::move(body), {}}; }

RemoteSamplerOptions optionsFor(const std::string& url, double initial, Refreshes& refreshes) {
  RemoteSamplerOptions o;
  // The space shows that the name is escaped in the query: the tests expect "ambry%20test".
  o.service_name = "ambry test";
  o.sampling_server_url = url;
  o.initial_probability = initial;
  // Long enough that only the immediate fetch happens during a test, so the strategy cannot change
  // while traces are counted. Tests of later refreshes shorten it.
  o.refresh_interval = std::chrono::hours(1);
  o.on_refreshed = refreshes.Hook();
  return o;
}

// The initial probability is 0, so a sampled trace can only come from the fetched strategy. The
// answers give strategyType as a name, as a number or not at all. In "per operation" the general
// rate is 1 yet "other" expects 0, so operationSampling must win over probabilisticSampling.
TEST(RemoteSampler, FollowsTheServersStrategy) {
  struct Case {
    const char* name;
    const char* strategy;
    std::vector<std::pair<const char*, int>> sampled;  // operation, traces of 100 sampled
  } cases[] = {
      {"probabilistic", R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})",
       {{"op", 25}}},
      {"probabilistic all", R"({"strategyType":0,"probabilisticSampling":{"samplingRate":1}})", {{"op", 100}}},
      // The balance starts full at two traces.
      {"rate limiting", R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":2}})",
       {{"op", 2}}},
      {"per operation",
       R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1},
           "operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":0,
             "perOperationStrategies":[{"operation":"always","probabilisticSampling":{"samplingRate":1}},
                                       {"operation":"half","probabilisticSampling":{"samplingRate":0.5}}]}})",
       {{"always", 100}, {"half", 50}, {"other", 0}}},
      // Each operation gets at least one trace per second.
      {"per operation lower bound",
       R"({"operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":1,
             "perOperationStrategies":[{"operation":"half","probabilisticSampling":{"samplingRate":0.5}}]}})",
       {{"half", 50}, {"other", 1}, {"another", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server([&](const StandInRequest&) { return answer(c.strategy); });
    Refreshes refreshes;
    RemoteSampler sampler(optionsFor(server.URL("/sampling"), 0, refreshes));
    // Without this wait the count could still be decided by the initial probability.
    Error err = refreshes.Wait(1);
    ASSERT_FALSE(err) << err.Message();
    for (const auto& [operation, want] : c.sampled) {
      int got = sampled(sampler, operation);
      // A rate limiter earns credit while the loop runs.
      if (std::string_view(c.name).find("rate") != std::string_view::npos ||
          std::string_view(c.name).find("lower bound") != std::string_view::npos) {
        // The case's name selects this tolerance, so renaming a case can switch it to the exact
        // check. At two traces per second one more credit takes half a second, hence room for a
        // single extra trace.
        EXPECT_GE(got, want) << operation;
        EXPECT_LE(got, want + 1) << operation;
      } else {
        EXPECT_EQ(got, want) << operation;
      }
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/sampling?service=ambry%20test");
  }
}

TEST(RemoteSampler, InitialProbabilityStaysWithoutAStrategy) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(ambry::testing::UnusedPort()) + "/sampling";
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* failure;
  } cases[] = {
      {"server down", 0, "", "Failed to connect"},
      {"not found", 404, "no such service", "sampling server answered 404: no such service"},
      {"not JSON", 200, "{", "sampling strategy: invalid JSON"},
      {"no strategy", 200, R"({"strategyType":"PROBABILISTIC"})", "no probabilistic, rate-limiting or per-operation"},
      {"rate out of range", 200, R"({"probabilisticSampling":{"samplingRate":2}})", "samplingRate out of range"},
      {"operation without a rate", 200,
       R"({"operationSampling":{"defaultSamplingProbability":1,"perOperationStrategies":[{"operation":"a"}]}})",
       "an operation without a name or probabilistic sampling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server([&](const StandInRequest&) { return StandInResponse{c.status, c.body, {}}; });
    // Both extremes are tried, so a sampler that fell back to sampling nothing, or everything,
    // would fail one of them.
    for (double initial : {0.0, 1.0}) {
      auto log = std::make_shared<ambry::testing::LogLines>();
      Refreshes refreshes;
      RemoteSamplerOptions options = optionsFor(c.status == 0 ? refused : server.URL("/s"), initial, refreshes);
      options.logger = newJaegerLogger(logging::NewWithOutput("ambry", log));
      RemoteSampler sampler(std::move(options));
      Error err = refreshes.Wait(1);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.failure), std::string::npos) << err.Message();
      EXPECT_EQ(sampled(sampler, "op"), initial == 0 ? 0 : 100);
      // Nothing waits for the log itself, so this needs the refresher to write its line before it
      // calls on_refreshed.
      auto entries = log->WithMessage("jaeger tracer error");
      ASSERT_EQ(entries.size(), 1u);
      const lib::json::Value* logged = entries[0].Find("error");
      ASSERT_TRUE(logged && logged->is_string());
      EXPECT_NE(logged->as_string().find("failed to fetch sampling strategy: "), std::string::npos);
    }
  }
}

TEST(RemoteSampler, RefreshesAtTheInterval) {
  std::atomic<int> calls{0};
  HttpStandIn server([&](const StandInRequest&) {
    // Down at first, then none sampled, then all.
    int n = ++calls;
    // Fetches from the third on all get rate 1, so extra refreshes before Close leave the last
    // counts unchanged.
    if (n == 1) return StandInResponse{503, "", {}};
    return answer(n == 2 ? R"({"probabilisticSampling":{"samplingRate":0}})"
                         : R"({"probabilisticSampling":{"samplingRate":1}})");
  });
  Refreshes refreshes;
  // The URL already has a query, so the service must be joined with "&" rather than "?".
  RemoteSamplerOptions options = optionsFor(server.URL("/sampling?x=1"), 0.5, refreshes);
  options.refresh_interval = std::chrono::milliseconds(20);
  RemoteSampler sampler(std::move(options));
  EXPECT_TRUE(refreshes.Wait(1));
  EXPECT_FALSE(refreshes.Wait(2));
  EXPECT_EQ(sampled(sampler, "op"), 0);
  EXPECT_FALSE(refreshes.Wait(3));
  EXPECT_EQ(sampled(sampler, "op"), 100);
  sampler.Close();
  EXPECT_EQ(server.Requests()[0].target, "/sampling?x=1&service=ambry%20test");
  // The decisions go on after Close, with no more fetches.
  const size_t fetched = server.Requests().size();
  EXPECT_EQ(sampled(sampler, "op"), 100);
  // Three refresh intervals, enough for a refresher that was still running to show up as another
  // request.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(server.Requests().size(), fetched);
}

TEST(RemoteSampler, OperationsBeyondTheLimitUseTheDefaultProbability) {
  HttpStandIn server([](const StandInRequest&) {
    return answer(R"({"operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":1}})");
  });
  Refreshes refreshes;
  RemoteSamplerOptions options = optionsFor(server.URL("/sampling"), 0, refreshes);
  options.max_operations = 2;
  RemoteSampler sampler(std::move(options));
  ASSERT_FALSE(refreshes.Wait(1));
  // The order matters: "a" and "b" take the two places and "c" comes too late. The default
  // probability is 0, so the one trace of ten comes from the lower bound.
  EXPECT_EQ(sampled(sampler, "a", 10), 1);
  EXPECT_EQ(sampled(sampler, "b", 10), 1);
  EXPECT_EQ(sampled(sampler, "c", 10), 0);  // no lower bound beyond the limit
}

TEST(RemoteSampler, CloseCutsShortAFetchInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> asked{false};
  // Holds the request open until released is set, so Close can return early only by cutting the
  // fetch off.
  HttpStandIn server([&](const StandInRequest&) {
    asked = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return answer("{}");
  });
  {
    Refreshes refreshes;
    RemoteSampler sampler(optionsFor(server.URL("/sampling"), 1, refreshes));
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    sampler.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(sampled(sampler, "op"), 100);
  }
  // The sampler is gone by now, with the handler still blocked. The handler must be let go before
  // server is destroyed; lock, declared after server, is released first, so the handler can wake.
  std::lock_guard lock(mu);
  released = true;
  cv.notify_all();
}

}  // namespace
}  // namespace lib::observability::tracing
