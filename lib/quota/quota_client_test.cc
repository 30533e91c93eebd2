/*
 * Runs the REST client against a local fake server through the curl transport and checks both
 * directions. The fixture serves one canned answer at a time: a test sets it with Answer, makes a
 * call and reads the recorded request with Last. One test compares method, target and body of the
 * requests; the other checks how answers, errors and refused ids reach the caller.
 */
#include "lib/quota/quota_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/cloudsdk/http_error.h"
#include "lib/http/curl_round_tripper.h"
#include "testing/cloud_fake.h"

namespace lib::quota {
namespace {

using ambry::testing::CloudFake;
using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;
using namespace std::chrono_literals;

class QuotaClientTest : public ::testing::Test {
 protected:
  QuotaClientTest()
      : fake_([this](const FakeRequest&) {
          // Takes mu_ because the fake may run this handler while the test thread sets the next
          // answer.
          std::lock_guard l(mu_);
          return next_;
        }) {
    cloudsdk::Config c;
    c.Token = "tok";
    c.OverrideHost = "127.0.0.1:" + std::to_string(fake_.Port());
    // The transport is given the fake's own CA file so that it accepts the fake's certificate.
    c.RoundTripper = http::NewCurlRoundTripper({.ca_file = fake_.CA().ca_file()});
    auto b = cloudsdk::BaseClient::NewClient(c);
    EXPECT_TRUE(b.ok());
    service_ = NewService(*b);
  }
  // The answer stays in force for later requests until it is replaced.
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    next_ = FakeResponse{status, std::move(body), {}, {}};
  }
  FakeRequest Last() {
    auto r = fake_.Requests();
    EXPECT_FALSE(r.empty());
    // EXPECT_FALSE does not stop the test, so back() on an empty list must be avoided here.
    return r.empty() ? FakeRequest{} : r.back();
  }

  // Declared before fake_ together with next_: members are destroyed in reverse order, so the
  // state the handler uses outlives the server.
  std::mutex mu_;
  FakeResponse next_{200, "{}", {}, {}};
  CloudFake fake_;
  std::shared_ptr<Service> service_;
};

constexpr const char* kQuota = "ambry.concurrent-queries";
const std::string kPath = "/system/quota/v1alpha1/quotas/ambry.concurrent-queries";

TEST_F(QuotaClientTest, OperationsOnTheWire) {
  // The 250ms shows up as .25 in the text, so the comparison below proves that fractions survive
  // the trip both ways.
  const Time end = Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2).time_since_epoch()) + 3h + 250ms;
  Answer(200, R"({"expiresAt":"2024-01-02T03:00:00.25Z","id":"l1"})");
  AcquireLeaseBody acquire;
  acquire.Dimensions = QuotaDimensions{{"tenant", "acme"}};
  // WithExpiresAt returns a copy, so acquire itself keeps no expiry and can be reused in the
  // table.
  auto lease = service_->AcquireLease(kQuota, acquire.WithExpiresAt(end));
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_EQ(lease->Id, "l1");
  EXPECT_EQ(lease->GetExpiresAt(), end);

  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string method, target, body;
  };
  // The lambdas capture by reference and run later in the loop, while acquire and end are still in
  // scope. Unset dimensions show as null in the expected bodies; an unset expiry does not show at
  // all.
  const Case cases[] = {
      {"acquire", [&] { return service_->AcquireLease(kQuota, acquire.WithExpiresAt(end)).error(); }, "POST",
       kPath + "/leases", R"({"dimensions":{"tenant":"acme"},"expiresAt":"2024-01-02T03:00:00.25Z"})"},
      {"acquire without dimensions", [&] { return service_->AcquireLease(kQuota, {}).error(); }, "POST",
       kPath + "/leases", R"({"dimensions":null})"},
      {"extend without end", [&] { return service_->ExtendLease(kQuota, "l1", {}).error(); }, "PATCH",
       kPath + "/leases/l1", "{}"},
      {"extend", [&] { return service_->ExtendLease(kQuota, "l1", ExtendLeaseBody{}.WithExpiresAt(end)).error(); },
       "PATCH", kPath + "/leases/l1", R"({"expiresAt":"2024-01-02T03:00:00.25Z"})"},
      {"release", [&] { return service_->ReleaseLease(kQuota, "l1"); }, "DELETE", kPath + "/leases/l1", ""},
      {"allow", [&] { return service_->AllowRate(kQuota, AllowRateBody{}.WithQuantity(3)); }, "POST",
       kPath + "/rates/allow", R"({"dimensions":null,"quantity":3})"},
      {"upsert", [&] { return service_->UpsertQuota(kQuota, UpsertQuotaBody{QuotaDimensions{{"tenant", "a"}}, 5}); },
       "PUT", kPath, R"({"dimensions":{"tenant":"a"},"threshold":5})"},
      {"delete without query", [&] { return service_->DeleteQuota(kQuota, nullptr); }, "DELETE", kPath, ""},
      {"delete by dimensions",
       [&] {
         // The dimension with the empty name must vanish from the query, while both tenant values
         // are sent in order.
         DeleteQuotaQueryParams p = DeleteQuotaQueryParams{}.SetDimensions({{"tenant", {"a", "b"}}, {"", {"x"}}});
         return service_->DeleteQuota(kQuota, &p);
       },
       "DELETE", kPath + "?tenant=a&tenant=b", ""},
      {"lease id kept in one segment", [&] { return service_->ReleaseLease(kQuota, "../x"); }, "DELETE",
       kPath + "/leases/..%2Fx", ""},
  };
  for (const Case& c : cases) {
    // An empty object suits all operations in the table: lease calls decode it to an empty Lease,
    // and the others do not read it.
    Answer(200, "{}");
    ASSERT_FALSE(c.call()) << c.name;
    FakeRequest r = Last();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok") << c.name;
  }
}

TEST_F(QuotaClientTest, Answers) {
  Answer(200, R"([{"dimensions":{"tenant":"acme"},"name":"q","threshold":4,"window":"1h30m"},{"name":"r","threshold":1}])");
  GetQuotasQueryParams p = GetQuotasQueryParams{}.SetDimensions({{"tenant", {"acme"}}});
  auto quotas = service_->GetQuotas(kQuota, &p);
  ASSERT_TRUE(quotas.ok()) << quotas.error().Message();
  ASSERT_EQ(quotas->size(), 2u);
  EXPECT_EQ((*quotas)[0].Threshold, 4);
  EXPECT_EQ((*quotas)[0].GetWindow(), 90min);
  EXPECT_EQ((*quotas)[0].Dimensions->at("tenant"), "acme");
  EXPECT_FALSE((*quotas)[1].Window.has_value());
  // The second quota has no window, which reads as zero rather than as an error.
  EXPECT_EQ((*quotas)[1].GetWindow(), 0ns);
  EXPECT_EQ(Last().target, kPath + "?tenant=acme");

  // With no body at all, the list is empty and the lease has an empty Id, both without an error.
  Answer(204, "");
  auto empty = service_->GetQuotas(kQuota, nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto none = service_->AcquireLease(kQuota, {});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->Id, "");
  EXPECT_FALSE(service_->ReleaseLease(kQuota, "l1"));

  // A refusal must arrive twice: as an HTTPError with status and message, and as the status in the
  // caller's Response.
  Answer(429, R"({"message":"quota full"})");
  Response resp;
  auto refused = service_->AcquireLease(kQuota, {}, &resp);
  ASSERT_FALSE(refused.ok());
  const auto* e = refused.error().As<cloudsdk::HTTPError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPStatusCode, 429);
  EXPECT_EQ(e->Message_, "quota full");
  EXPECT_EQ(resp.status, 429);

  // Cut-off JSON fails the call even though the status is 200.
  Answer(200, "[1");
  EXPECT_FALSE(service_->GetQuotas(kQuota, nullptr).ok());

  // Empty, "." and ".." ids are refused before anything is sent.
  fake_.ClearRequests();
  // Such ids would change which path is addressed: an empty one leaves the segment blank, and dot
  // segments can be resolved away.
  for (const char* id : {"", ".", ".."}) EXPECT_TRUE(service_->ReleaseLease(kQuota, id)) << id;
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace lib::quota
