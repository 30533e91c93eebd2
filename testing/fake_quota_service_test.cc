/*
 * Exercises the quota fake over real HTTPS: requests go through a curl client to a CloudFake,
 * which hands them to the service under test. The tests then check the answers against the
 * service's own log and its count of held leases. Each test gets a new fixture, so lease ids,
 * thresholds, tokens and scripts start afresh.
 */
#include "testing/fake_quota_service.h"

#include <gtest/gtest.h>

#include "testing/https_client.h"

namespace ambry::testing {
namespace {

using Op = FakeQuotaService::Op;
using namespace std::chrono_literals;

const std::string kLeases = "/system/quota/v1alpha1/quotas/q/leases";

class FakeQuotaServiceTest : public ::testing::Test {
 protected:
  CurlResponse Send(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& token = "tok") {
    // A new client per request, so no connection is carried over from an earlier one.
    Curl curl(fake_.CA(), fake_.Port(), false);
    CurlRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    return curl.Do(r);
  }
  CurlResponse Acquire(const std::string& tenant) {
    // The tenant goes into the JSON unescaped, so it must hold no quotes or backslashes.
    return Send("POST", kLeases, R"({"dimensions":{"tenant":")" + tenant + R"("},"expiresAt":"2024-01-01T00:00:06Z"})");
  }

  // Declared before fake_, whose handler points at it: members are destroyed in reverse order, so
  // the server goes before the service it calls.
  FakeQuotaService quota_{"tok"};
  CloudFake fake_{quota_.Handler()};
};

TEST_F(FakeQuotaServiceTest, ThresholdPerTenantUntilRelease) {
  quota_.SetThreshold("acme", 1);
  CurlResponse first = Acquire("acme");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"expiresAt":"2024-01-01T00:00:06Z","id":"lease-1"})");
  EXPECT_EQ(Acquire("acme").status, 429);
  EXPECT_EQ(Acquire("other").status, 200);
  EXPECT_EQ(quota_.Held("acme"), 1);

  EXPECT_EQ(Send("PATCH", kLeases + "/lease-1", R"({"expiresAt":"2024-01-01T00:00:12Z"})").body,
            R"({"expiresAt":"2024-01-01T00:00:12Z","id":"lease-1"})");
  EXPECT_EQ(Send("DELETE", kLeases + "/lease-1").status, 204);
  EXPECT_EQ(Send("DELETE", kLeases + "/lease-1").status, 404);
  EXPECT_EQ(Send("PATCH", kLeases + "/lease-1", "{}").status, 404);
  EXPECT_EQ(Acquire("acme").status, 200);

  auto calls = quota_.Calls();
  // Refused calls are logged too: four acquires, two extends and two releases make eight.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[1].status, 429);
  EXPECT_EQ(calls[3].op, Op::kExtend);
  EXPECT_EQ(calls[3].lease, "lease-1");
  EXPECT_LE(calls[0].at, calls[7].at);
}

TEST_F(FakeQuotaServiceTest, RefusesWrongTokensAndUnknownPaths) {
  EXPECT_EQ(Send("POST", kLeases, "{}", "other").status, 401);
  EXPECT_EQ(Send("GET", "/system/quota/v1alpha1/quotas/q").status, 404);
  EXPECT_EQ(Send("POST", kLeases, R"({"dimensions":null})").status, 400);
  quota_.AcceptToken("other");
  // A body without dimensions is accepted, unlike the null dimensions above.
  EXPECT_EQ(Send("POST", kLeases, R"({"expiresAt":"x"})", "other").status, 200);
}

TEST_F(FakeQuotaServiceTest, ScriptedAnswersAndStalls) {
  quota_.Script(Op::kAcquire, 503);
  EXPECT_EQ(Acquire("acme").status, 503);
  quota_.Script(Op::kAcquire, 204);
  CurlResponse empty = Acquire("acme");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  // A scripted 2xx skips the lease bookkeeping, so the tenant holds nothing.
  EXPECT_EQ(quota_.Held("acme"), 0);

  // Status 0 keeps the real answer and adds the delay.
  quota_.Script(Op::kAcquire, 0, 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Acquire("acme").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  quota_.ClearScripts();
  EXPECT_EQ(Acquire("acme").status, 200);
}

}  // namespace
}  // namespace ambry::testing
