/*
 * Checks that the in-memory client stores, finds, lists and erases subscriptions by tenant and app
 * together. Each test starts from a fresh state holding the tenants alpha, beta and gamma, and
 * fills it through the client's own calls. The state is touched directly only to compare whole
 * tables around a refused call and to give a tenant fields that the listing must copy or leave
 * out.
 */
#include <gtest/gtest.h>

#include "lib/tavrin/identity/mocks/tables_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

const trova::TextList kAppPermissions{{"alpha:*:read"}};
const trova::TextList kUserPermissions{std::vector<std::string>{}};

struct SubscriptionsTest : MockClientTest {
  // The order matters: a later test reaches gamma as index 2 of Tenants.
  void SetUp() override { addTenants({"alpha", "beta", "gamma"}); }
  void subscribe(std::string_view tenant, std::string_view app) {
    // A failed ASSERT returns from this helper only, so the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(client->CreateSubscription(ctx, tenant, app, kAppPermissions, kUserPermissions).ok());
  }
  std::vector<std::string> subscribedTenants(std::string_view app, std::string_view asked = "anyone") {
    std::vector<std::string> names;
    // The named copy keeps the items alive for the loop, since the Result is a temporary that ends
    // with this statement.
    const runtime::TenantList list = *client->ListAppSubscriptions(ctx, asked, app);
    for (const runtime::Tenant& t : list.Items) names.push_back(t.Name);
    return names;
  }
};

TEST_F(SubscriptionsTest, CreateStoresOnePerTenantAndApp) {
  Result<trova::Subscription> s = client->CreateSubscription(ctx, "alpha", "shop", kAppPermissions, std::nullopt);
  ASSERT_TRUE(s.ok());
  // The expected time can be now() because the fake clock is not advanced between the call and
  // this line.
  const trova::Subscription want{"alpha", "shop", "", kAppPermissions, std::nullopt, now(), "svc"};
  EXPECT_EQ(*s, want);
  EXPECT_EQ(*client->GetSubscription(ctx, "alpha", "shop"), want);

  const Tables before = tables();
  // The refused call carries other permissions than the stored ones, so equal tables also show
  // that nothing was overwritten.
  EXPECT_TRUE(client->CreateSubscription(ctx, "alpha", "shop", {}, {}).error().Is(ErrMockConflict()));
  EXPECT_EQ(tables(), before);
  // Repeating only the app, then only the tenant, is accepted: just the pair has to be unique.
  subscribe("beta", "shop");
  subscribe("alpha", "cart");
}

TEST_F(SubscriptionsTest, ReadsAndDeletesAreKeyedByTenantAndApp) {
  subscribe("alpha", "shop");
  subscribe("beta", "cart");
  subscribe("alpha", "cart");
  // Both names occur in the table, but in different entries, so a lookup matching on one of them
  // alone would wrongly succeed.
  EXPECT_TRUE(client->GetSubscription(ctx, "beta", "shop").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->DeleteSubscription(ctx, "beta", "shop").Is(ErrMockNotFound()));

  std::vector<std::string> apps;
  const trova::SubscriptionList alpha = *client->ListSubscriptions(ctx, "alpha");
  for (const trova::Subscription& s : alpha.Items) apps.push_back(s.App);
  EXPECT_EQ(apps, (std::vector<std::string>{"shop", "cart"}));
  EXPECT_TRUE(client->ListSubscriptions(ctx, "nobody")->Items.empty());

  ASSERT_FALSE(client->DeleteSubscription(ctx, "alpha", "shop"));
  EXPECT_TRUE(client->GetSubscription(ctx, "alpha", "shop").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetSubscription(ctx, "beta", "cart").ok());
  EXPECT_EQ(client->ListSubscriptions(ctx, "alpha")->Items.size(), 1u);
}

TEST_F(SubscriptionsTest, ListAppSubscriptionsNamesTheKnownSubscribedTenants) {
  subscribe("gamma", "shop");
  subscribe("alpha", "cart");
  subscribe("ghost", "shop");  // no such tenant: contributes nothing
  subscribe("alpha", "shop");
  // The order is that of subscribing, gamma first, although alpha comes first in Tenants.
  EXPECT_EQ(subscribedTenants("shop"), (std::vector<std::string>{"gamma", "alpha"}));
  EXPECT_EQ(subscribedTenants("shop", "beta"), subscribedTenants("shop")) << "the tenant argument is not compared";
  EXPECT_TRUE(subscribedTenants("none").empty());

  // The tenant's own record, without its members or metadata.
  {
    // The enclosing block releases this lock before the listing below, which locks the same mutex
    // on the same thread.
    std::unique_lock lock(state->mux);
    MockTenant& gamma = state->Tenants[2];
    gamma.Status = "deleted";
    gamma.CreatedBy = "creator";
    gamma.DeletedAt = now();
    gamma.DeletedBy = "remover";
    gamma.Members = {"m"};
    gamma.qoMetadata = runtime::QoMetadata{{{"stack", "https://idp"}}};
  }
  const runtime::TenantList list = *client->ListAppSubscriptions(ctx, "alpha", "shop");
  ASSERT_EQ(list.Items.size(), 2u);
  runtime::Tenant want;
  want.Name = "gamma";
  want.Status = "deleted";
  want.CreatedBy = "creator";
  want.DeletedAt = now();
  want.DeletedBy = "remover";
  EXPECT_EQ(list.Items[0], want);
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
