/*
 * Drives the health check against a fake HTTPS service and a fake clock, so the startup delay and
 * the ping interval take no real time. One test calls the ping directly and compares its errors
 * and counters; the others start the ticker, step the clock and read the state that results. A
 * step has a fixed order: set the answer, wait until the ticker sleeps, advance, wait again. A
 * test that started the ticker cancels it and waits for it before its health check object goes.
 */
#include "cmd/ambry-vyx/service/health_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/runtime/fake_clock.h"
#include "lib/wendle/tls_config.h"
#include "testing/cloud_fake.h"

namespace ambry_vyx::service {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

// Joins the JSON by hand without escaping, so status and message must hold no quotes or
// backslashes. An empty message leaves errorMessage out of the body.
FakeResponse ping(std::string status, std::string message = "") {
  std::string body = "{\"status\":\"" + status + "\"";
  if (!message.empty()) body += ",\"errorMessage\":\"" + message + "\"";
  return FakeResponse{200, body + "}", {{"Content-Type", "application/json"}}, {}};
}

class HealthCheckTest : public ::testing::Test {
 protected:
  HealthCheckTest() {
    // The transport verifies the service's certificate, so the fake's own CA has to be its root;
    // with another root the handshake would fail.
    std::ifstream in(service_.CA().ca_file());
    std::stringstream ss;
    ss << in.rdbuf();
    auto tls = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>();
    tls->CertificateBundle.RootCACertificate = ss.str();
    lib::wendle::PluginContext pc;
    pc.DataPlaneTLS = tls;
    transport_ = *lib::wendle::DataPlaneTLSClientTransport(pc);
  }
  ~HealthCheckTest() override { rt_.Stop(); }

  std::unique_ptr<vyxServiceHealthCheck> make(HealthSettings s = {5, 3, 5, "TOKEN-ONE-TWO"}) {
    return std::make_unique<vyxServiceHealthCheck>(rt_, s, transport_);
  }
  // Sets what the service answers, lets one check run and waits for the
  // ticker to sleep again.
  void tick(FakeResponse answer) {
    service_.SetHandler([answer](const FakeRequest&) { return answer; });
    // Advancing before the ticker sleeps would not wake it: its sleep would then be counted from
    // the later time.
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(std::chrono::seconds(5));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }
  // Builds a new entry state for each reading, so no message from an earlier one can be taken for
  // the current answer.
  lib::wendle::RuntimeStatus status(vyxServiceHealthCheck& h, lib::Error* err_out = nullptr) {
    lib::wendle::RuntimeStatus s{lib::wendle::kHealthy, ""};
    lib::Error err;
    h.fetchHealthStatus(s, err);
    if (err_out != nullptr) *err_out = err;
    return s;
  }

  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt_{clock_};
  ambry::testing::CloudFake service_{[](const FakeRequest&) { return ping("healthy"); }};
  lib::http::RoundTripperPtr transport_;
};

TEST_F(HealthCheckTest, PingCarriesTokenAndPath) {
  auto h = make();
  EXPECT_EQ(h->checkVyxServiceHealth(lib::Context::Background()).Message(), "Vyx service endpoint is not ready");
  h->initServiceHealthChecks(service_.Port());
  EXPECT_FALSE(h->checkVyxServiceHealth(lib::Context::Background()));
  ASSERT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(service_.Requests()[0].target, "/ambry/ambry/v1beta1/ping");
  EXPECT_EQ(service_.Requests()[0].Header("Authorization"), "Bearer TOKEN-ONE-TWO");

  struct Case {
    FakeResponse answer;
    std::string error;
    int64_t ping_failures;
  };
  // The ping counter rises when a 200 answer holds JSON without a healthy status: "unhealthy" and
  // the bare "{}" give 1. The 503 and the unreadable body are errors too but leave it at 0.
  const std::vector<Case> cases = {
      {FakeResponse{503, "busy", {}, {}}, "ping failed with code=503", 0},
      {ping("unhealthy", "database down"), "database down", 1},
      {FakeResponse{200, "{}", {}, {}}, "", 1},
      {FakeResponse{200, "not json", {}, {}}, "invalid JSON", 0},
  };
  for (const Case& tc : cases) {
    auto fresh = make();
    fresh->initServiceHealthChecks(service_.Port());
    service_.SetHandler([a = tc.answer](const FakeRequest&) { return a; });
    lib::Error err = fresh->checkVyxServiceHealth(lib::Context::Background());
    ASSERT_TRUE(err) << tc.error;
    EXPECT_THAT(err.Message(), ::testing::HasSubstr(tc.error));
    // HasSubstr of an empty text matches anything, so this case needs the exact comparison. The
    // error is set although its message is empty.
    if (tc.error.empty()) {
      EXPECT_EQ(err.Message(), "");
    }
    EXPECT_EQ(fresh->pingFailCount(), tc.ping_failures) << tc.error;
  }
}

TEST_F(HealthCheckTest, StartingThenCountersDecide) {
  auto h = make();
  // Before the start: healthy with no message.
  EXPECT_EQ(status(*h).HealthStatus, lib::wendle::kHealthy);
  lib::Result<vyxServiceHealthCheck::Ticker> t = h->startServiceHealthChecks(service_.Port());
  ASSERT_TRUE(t.ok());
  // The checks at 5, 10, 15 and 20 s all fail, which makes 4 failures against 3 allowed.
  for (int i = 0; i < 4; ++i) tick(FakeResponse{503, "", {}, {}});
  // The clock stands at 20 s; a check at 3 s would have said "starting".
  EXPECT_EQ(h->consecutiveFailCount(), 4);
  lib::Error err;
  lib::wendle::RuntimeStatus s = status(*h, &err);
  EXPECT_EQ(s.HealthStatus, lib::wendle::kUnhealthy);
  EXPECT_EQ(s.Message, "Health check failed 4 times. Unable to reach the Vyx service end-point");
  EXPECT_EQ(err.Message(), "Health check failure threshold reached, failed count= 4, allowed count=3");

  // A single good ping sets the count back to 0, whatever it was before.
  tick(ping("healthy"));
  EXPECT_EQ(h->consecutiveFailCount(), 0);
  EXPECT_EQ(status(*h).HealthStatus, lib::wendle::kHealthy);

  for (int i = 0; i < 3; ++i) tick(ping("unhealthy", "db"));
  EXPECT_EQ(status(*h).HealthStatus, lib::wendle::kHealthy);  // three tolerated
  tick(ping("unhealthy", "db"));
  s = status(*h, &err);
  // The service answered all four pings and reported the database, so the state points to a
  // dependency and no error is returned.
  EXPECT_EQ(s.HealthStatus, lib::wendle::kAwaitingDependencies);
  EXPECT_EQ(s.Message, "Health check failed 4 times. Unable to ping DB for 4 times");
  EXPECT_FALSE(err);

  // One connection-level failure among them: unhealthy.
  tick(FakeResponse{503, "", {}, {}});
  EXPECT_EQ(status(*h).HealthStatus, lib::wendle::kUnhealthy);

  // h is destroyed before the fixture's destructor stops the runtime, so the ticker has to end
  // here or it would use a dead object.
  t->cancel();
  t->waiter->Wait();
}

TEST_F(HealthCheckTest, StartupDelayHoldsWhateverTheCounters) {
  auto h = make();
  lib::Result<vyxServiceHealthCheck::Ticker> t = h->startServiceHealthChecks(service_.Port());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // Elapsed time is cut to whole seconds, so 3.9 s is reported as 3. The further 2.1 s make 6 s,
  // which is past the 5 s delay and past the check due at 5 s.
  clock_->Advance(std::chrono::milliseconds(3900));
  lib::wendle::RuntimeStatus s = status(*h);
  EXPECT_EQ(s.HealthStatus, lib::wendle::kStarting);
  EXPECT_EQ(s.Message, "Startup delay in progress, elapsed: 3");
  clock_->Advance(std::chrono::milliseconds(2100));  // 6 s
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(status(*h).HealthStatus, lib::wendle::kHealthy);
  t->cancel();
  t->waiter->Wait();

  auto zero = make({5, 3, 0, "t"});
  EXPECT_FALSE(zero->startServiceHealthChecks(service_.Port()).ok());
}

}  // namespace
}  // namespace ambry_vyx::service
