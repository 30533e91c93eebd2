#include <gtest/gtest.h>

#include "lib/tavrin/identity/mocks/service_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::mocks {
namespace {

using Strings = std::vector<std::string>;
using MemberTest = MockServiceTest;

TEST_F(MemberTest, TenantMembersAreAddedOnceAndListedInOrder) {
  tenant("acme");
  Result<trova::Member> added = client->AddMember(ctx, "acme", "alice");
  ASSERT_TRUE(added.ok());
  trova::Member want;
  want.Tenant = "acme";
  want.Name = "alice";
  want.AddedAt = now();
  EXPECT_EQ(*added, want);
  EXPECT_TRUE(client->AddMember(ctx, "acme", "alice").error().Is(ErrMockConflict()));
  EXPECT_TRUE(client->AddMember(ctx, "nowhere", "alice").error().Is(ErrMockNotFound()));
  // Any text is a member: names are not looked up among the principals.
  ASSERT_TRUE(client->AddMember(ctx, "acme", "a name/with blanks").ok());

  Result<trova::MemberList> listed = client->ListMembers(ctx, "acme");
  ASSERT_TRUE(listed.ok());
  Strings names;
  for (const trova::Member& m : listed->Items) names.push_back(m.Name);
  EXPECT_EQ(names, (Strings{"admin", "alice", "a name/with blanks"}));
  EXPECT_FALSE(listed->NextLink.has_value());

  Result<trova::Member> got = client->GetMember(ctx, "acme", "alice");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Name, "alice");
  EXPECT_TRUE(got->AddedAt.IsZero());
  EXPECT_TRUE(client->GetMember(ctx, "acme", "bob").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetMember(ctx, "nowhere", "alice").error().Is(ErrMockNotFound()));
}

TEST_F(MemberTest, RemoveMemberSucceedsOnceTheMembershipIsGone) {
  tenant("acme");
  ASSERT_TRUE(client->AddMember(ctx, "acme", "alice").ok());
  ASSERT_TRUE(client->AddGroupMember(ctx, "acme", "tenant.users", "alice").ok());

  // alice is no administrator: the tenant membership alone goes.
  EXPECT_FALSE(client->RemoveMember(ctx, "acme", "alice"));
  EXPECT_TRUE(client->GetMember(ctx, "acme", "alice").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetGroupMember(ctx, "acme", "tenant.users", "alice").ok());
  EXPECT_TRUE(client->RemoveMember(ctx, "acme", "alice").Is(ErrMockNotFound()));

  // The creator also leaves "tenant.admins", and no other group.
  EXPECT_FALSE(client->RemoveMember(ctx, "acme", "admin"));
  EXPECT_TRUE(client->GetGroupMember(ctx, "acme", "tenant.admins", "admin").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetGroupMember(ctx, "acme", "tenant.super_admins", "admin").ok());

  // Without a "tenant.admins" group the removal still succeeds.
  ASSERT_TRUE(client->AddMember(ctx, "acme", "bob").ok());
  ASSERT_FALSE(client->DeleteGroup(ctx, "acme", "tenant.admins"));
  EXPECT_FALSE(client->RemoveMember(ctx, "acme", "bob"));
  EXPECT_TRUE(client->RemoveMember(ctx, "nowhere", "bob").Is(ErrMockNotFound()));
}

// Member views: group membership in the tenant decides, not tenant membership.
TEST_F(MemberTest, MemberViewsCollectTheRolesOfTheMembersGroups) {
  tenant("acme");
  tenant("beta");
  ASSERT_TRUE(client->CreateRoleWithPermissions(ctx, "acme", "r1", {"acme:ambry.*:ambry.records.read"}).ok());
  ASSERT_TRUE(client->CreateRoleWithPermissions(ctx, "beta", "r1", {"beta:ambry.*:ambry.records.write"}).ok());
  ASSERT_TRUE(client->CreateGroup(ctx, "acme", "g1").ok());
  ASSERT_TRUE(client->AddGroupMember(ctx, "acme", "g1", "alice").ok());
  ASSERT_TRUE(client->AddGroupRole(ctx, "acme", "g1", "r1").ok());
  ASSERT_TRUE(client->AddGroupRole(ctx, "acme", "g1", "r2").ok());  // no such role
  // A group of another tenant holding alice contributes nothing to acme.
  ASSERT_TRUE(client->CreateGroup(ctx, "beta", "g1").ok());
  ASSERT_TRUE(client->AddGroupMember(ctx, "beta", "g1", "alice").ok());
  ASSERT_TRUE(client->AddGroupRole(ctx, "beta", "g1", "r1").ok());

  auto caller = as("bob-token");  // the token's principal need not be the member asked about
  Result<trova::PermissionList> permissions = caller->ListMemberPermissions(ctx, "acme", "alice");
  ASSERT_TRUE(permissions.ok());
  EXPECT_EQ(permissions->Items, (Strings{"acme:ambry.*:ambry.records.read"}));
  Result<trova::RoleList> roles = caller->ListMemberRoles(ctx, "acme", "alice");
  ASSERT_TRUE(roles.ok());
  ASSERT_EQ(roles->Items.size(), 1u);
  EXPECT_EQ(roles->Items[0].Tenant, "acme");
  EXPECT_EQ(roles->Items[0].Name, "r1");
  EXPECT_EQ(roles->Items[0].Permissions, (Strings{"acme:ambry.*:ambry.records.read"}));
  Result<trova::GroupList> groups = caller->ListMemberGroups(ctx, "acme", "alice");
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->Items.size(), 1u);
  EXPECT_EQ(groups->Items[0].Name, "g1");
  EXPECT_EQ(groups->Items[0].MemberCount, 2);  // the creating principal and alice
  EXPECT_EQ(groups->Items[0].RoleCount, 2);

  // A second group naming r1 gives its permissions twice.
  ASSERT_TRUE(client->CreateGroup(ctx, "acme", "g2").ok());
  ASSERT_TRUE(client->AddGroupMember(ctx, "acme", "g2", "alice").ok());
  ASSERT_TRUE(client->AddGroupRole(ctx, "acme", "g2", "r1").ok());
  EXPECT_EQ(caller->ListMemberPermissions(ctx, "acme", "alice")->Items,
            (Strings{"acme:ambry.*:ambry.records.read", "acme:ambry.*:ambry.records.read"}));
  EXPECT_EQ(caller->ListMemberRoles(ctx, "acme", "alice")->Items.size(), 2u);

  // Nobody, and nowhere, gives empty lists rather than 404.
  for (const char* tenant : {"acme", "nowhere"}) {
    SCOPED_TRACE(tenant);
    EXPECT_TRUE(caller->ListMemberPermissions(ctx, tenant, "nobody")->Items.empty());
    EXPECT_TRUE(caller->ListMemberRoles(ctx, tenant, "nobody")->Items.empty());
    EXPECT_TRUE(caller->ListMemberGroups(ctx, tenant, "nobody")->Items.empty());
  }
}

TEST_F(MemberTest, MemberPermissionsNeedAToken) {
  tenant("acme");
  auto tokenless = as("");
  EXPECT_TRUE(tokenless->ListMemberPermissions(ctx, "acme", "admin").error().Is(runtime::ErrNoTokenSet()));
  // The other views do not look at the token.
  EXPECT_EQ(tokenless->ListMemberRoles(ctx, "acme", "admin")->Items.size(), 1u);
  EXPECT_EQ(tokenless->ListMemberGroups(ctx, "acme", "admin")->Items.size(), 4u);
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
