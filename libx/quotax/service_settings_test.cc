/*
 * Checks that the quota client accepts a server only when its certificate leads to the configured
 * authority. A TLS fake grants a lease to the client that names its CA, and two further clients
 * differ from it in ca_file alone. The fake's call count then shows that their requests did not
 * get through.
 */
#include "libx/quotax/service_settings.h"

#include <gtest/gtest.h>

#include "lib/cloudsdk/http_error.h"
#include "testing/cloud_fake.h"
#include "testing/fake_quota_service.h"

namespace libx::quotax {
namespace {

using ambry::testing::CloudFake;
using ambry::testing::FakeQuotaService;

// An access token valid for an hour from now, held in memory; it matches the one the fake is
// given.
std::shared_ptr<lib::cloudsdk::TokenRetriever> Token() {
  lib::cloudsdk::Context c;
  c.AccessToken = "tok";
  c.ExpiresIn = 3600;
  c.StartTime = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return std::make_shared<lib::cloudsdk::NoOpTokenRetriever>(c);
}

lib::quota::AcquireLeaseBody Body() {
  lib::quota::AcquireLeaseBody b;
  b.Dimensions = lib::quota::QuotaDimensions{{"tenant", "acme"}};
  b.ExpiresAt = "2024-01-01T00:00:06Z";
  return b;
}

// The fake answers only over TLS, so a granted lease shows that the default
// scheme is https.
TEST(ServiceSettings, QuotaCallsGoOverVerifiedTLS) {
  FakeQuotaService quota("tok");
  CloudFake fake(quota.Handler());
  ServiceSettings trusted;
  trusted.address = "127.0.0.1:" + std::to_string(fake.Port());
  trusted.ca_file = fake.CA().ca_file();
  auto client = NewQuotaClient(trusted, Token());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto lease = (*client)->AcquireLease("ambry.concurrent-queries", Body());
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_EQ(lease->Id, "lease-1");

  struct Case {
    const char* name;
    std::string ca_file;
  };
  const Case untrusted[] = {
      {"the system's pool", ""},
      {"another authority", fake.CA().other_ca_file()},
  };
  for (const Case& c : untrusted) {
    ServiceSettings s = trusted;
    s.ca_file = c.ca_file;
    auto other = NewQuotaClient(s, Token());
    // Building the client succeeds even with the wrong authority: the token needs no network here,
    // so the mismatch first shows in the lease call.
    ASSERT_TRUE(other.ok()) << c.name;
    auto refused = (*other)->AcquireLease("ambry.concurrent-queries", Body());
    ASSERT_FALSE(refused.ok()) << c.name;
    // An HTTPError would mean that the server had answered with a status; the call must fail
    // before that.
    EXPECT_EQ(refused.error().As<lib::cloudsdk::HTTPError>(), nullptr) << c.name;
  }
  // The single call is the trusted client's.
  EXPECT_EQ(quota.Calls().size(), 1u);
}

}  // namespace
}  // namespace libx::quotax
