/*
 * Follows principals from creation through lookup to deletion. Calls go through the client, and
 * the stored entries are then compared with snapshots of the tables, because the returned
 * principal shows only a name while the token, label and kind stay in the state. Refused calls
 * must leave the snapshot unchanged.
 */
#include <gtest/gtest.h>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/mocks/tables_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

using PrincipalsTest = MockClientTest;

TEST_F(PrincipalsTest, ServicePrincipalsAreNamedByTheService) {
  Result<runtime::Principal> first = client->CreatePrincipal(ctx, "", "service", std::nullopt);
  Result<runtime::Principal> second = client->CreatePrincipalWithLabel(ctx, "", "service", "ci", std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  // The four letters "mock" and 36 more characters; two calls must not give the same name.
  EXPECT_EQ(first->Name.size(), 40u);
  EXPECT_EQ(first->Name.substr(0, 4), "mock");
  EXPECT_NE(first->Name, second->Name);
  // Comparing with a principal that has just its name set proves that the other fields were left
  // at their defaults, the label "ci" included.
  runtime::Principal only;
  only.Name = first->Name;
  EXPECT_EQ(*first, only) << "the name alone";
  only.Name = second->Name;
  EXPECT_EQ(*client->GetPrincipal(ctx, second->Name), only);

  const Tables before = tables();
  Result<runtime::Principal> named = client->CreatePrincipal(ctx, "robot", "service", std::nullopt);
  ASSERT_FALSE(named.ok());
  const httpx::IdentityError* e = httpx::AsIdentityError(named.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 400);
  EXPECT_EQ(e->Message_, "Principal name must not be set for kind 'service'");
  EXPECT_TRUE(e->Status.empty());
  EXPECT_EQ(tables(), before);
}

// Whatever kind is asked for, the stored principal has no token and no
// kind, so it is never a mock token's holder of its own.
TEST_F(PrincipalsTest, CreatedPrincipalsHoldNoToken) {
  trova::ECJwk key;
  key.Kty = "EC";
  ASSERT_TRUE(client->CreatePrincipal(ctx, "ann", "user", key).ok());
  ASSERT_TRUE(client->CreatePrincipalWithLabel(ctx, "bob", "", "team b", std::nullopt).ok());
  // The service's own principal comes first, since new ones are appended. The kind "user" and the
  // key are dropped, and only the label is kept.
  const std::vector<MockPrincipal> want = {state->Principal, {"ann", "", "", ""}, {"bob", "", "team b", ""}};
  EXPECT_EQ(tables().Principals, want);
  EXPECT_FALSE(client->IsMockToken("ann"));
  EXPECT_TRUE(client->IsMockToken("")) << "an empty token matches a principal without one";
}

TEST_F(PrincipalsTest, NamesAreUnique) {
  ASSERT_TRUE(client->CreatePrincipal(ctx, "ann", "user", std::nullopt).ok());
  const Tables before = tables();
  EXPECT_TRUE(client->CreatePrincipal(ctx, "ann", "user", std::nullopt).error().Is(ErrMockConflict()));
  // This test never creates "svc": the conflict comes from a principal the service starts with.
  EXPECT_TRUE(client->CreatePrincipalWithLabel(ctx, "svc", "", "x", std::nullopt).error().Is(ErrMockConflict()));
  EXPECT_EQ(tables(), before);
}

// Deleting does not cascade: the tenant and the group go on listing "ann" after the principal is
// gone.
TEST_F(PrincipalsTest, DeleteLeavesTheEntriesThatNameThePrincipal) {
  addTenants({"alpha"});
  {
    std::unique_lock lock(state->mux);
    state->Tenants[0].Members = {"ann"};
    state->Groups.push_back(MockGroup{"admins", "alpha", {"ann"}, {"admin"}});
  }
  ASSERT_TRUE(client->CreatePrincipal(ctx, "ann", "user", std::nullopt).ok());
  // Stored after "ann", so erasing the wrong position would be noticed when "cid" is looked up
  // below.
  ASSERT_TRUE(client->CreatePrincipal(ctx, "cid", "user", std::nullopt).ok());
  ASSERT_FALSE(client->DeletePrincipal(ctx, "ann"));
  EXPECT_TRUE(client->GetPrincipal(ctx, "ann").error().Is(ErrMockNotFoundTrovaError()));
  EXPECT_TRUE(client->DeletePrincipal(ctx, "ann").Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetPrincipal(ctx, "cid").ok());
  const Tables t = tables();
  EXPECT_EQ(t.Tenants[0].Members, std::vector<std::string>{"ann"});
  EXPECT_EQ(t.Groups[0].Members, std::vector<std::string>{"ann"});
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
