/*
 * Exercises the role operations through the client, from creation to permissions and deletion. The
 * same role name is given to several tenants throughout, so that a lookup by name alone would
 * return or delete the wrong role. The clock is moved between writing and reading because a role's
 * time is that of the answer, not a stored one.
 */
#include <gtest/gtest.h>

#include "lib/tavrin/identity/mocks/service_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

using Strings = std::vector<std::string>;
using RoleTest = MockServiceTest;

TEST_F(RoleTest, RolesAreKeyedByTenantAndName) {
  // The tenant need not exist.
  Result<trova::Role> created = client->CreateRole(ctx, "acme", "reader");
  ASSERT_TRUE(created.ok());
  // Permissions stays absent in the expected value: CreateRole clears it in its answer, and an
  // empty list would not compare equal.
  trova::Role want;
  want.Tenant = "acme";
  want.Name = "reader";
  want.CreatedAt = now();
  want.CreatedBy = "admin";
  EXPECT_EQ(*created, want);
  EXPECT_TRUE(client->CreateRole(ctx, "acme", "reader").error().Is(ErrMockConflict()));
  EXPECT_TRUE(client->CreateRoleWithPermissions(ctx, "acme", "reader", {"p"}).error().Is(ErrMockConflict()));

  // The list is stored as passed, repeats included.
  const Strings permissions{"beta:*:ambry.*.*", "beta:*:ambry.*.*"};
  Result<trova::Role> withPermissions = client->CreateRoleWithPermissions(ctx, "beta", "reader", permissions);
  ASSERT_TRUE(withPermissions.ok());
  EXPECT_EQ(withPermissions->Permissions, permissions);

  // Without this step the time of creation and the time of the read would be the same, and the
  // next check would prove nothing.
  clock->Advance(std::chrono::seconds(3));
  Result<trova::Role> got = client->GetRole(ctx, "beta", "reader");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->CreatedAt, now());  // the time of the read
  EXPECT_EQ(got->CreatedBy, "");
  EXPECT_EQ(got->Permissions, permissions);
  // Created without permissions, the role reads back with an empty list rather than an absent one.
  EXPECT_EQ(client->GetRole(ctx, "acme", "reader")->Permissions, Strings{});
  // GetRole returns ErrMockNotFoundTrovaError; the test relies on Is matching it against the more
  // general ErrMockNotFound as well.
  EXPECT_TRUE(client->GetRole(ctx, "gamma", "reader").error().Is(ErrMockNotFound()));

  Result<trova::RoleList> listed = client->ListRoles(ctx, "beta");
  ASSERT_TRUE(listed.ok());
  // "acme" has a "reader" too, so a single item shows that the list is filtered by tenant.
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_EQ(listed->Items[0].Tenant, "beta");
}

TEST_F(RoleTest, RolePermissionsAreHeldOnce) {
  ASSERT_TRUE(client->CreateRole(ctx, "acme", "reader").ok());
  Result<trova::RolePermission> added = client->AddRolePermission(ctx, "acme", "reader", "acme:*:ambry.records.read");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, (trova::RolePermission{"acme", "reader", "acme:*:ambry.records.read", now(), "admin"}));
  EXPECT_TRUE(client->AddRolePermission(ctx, "acme", "reader", "acme:*:ambry.records.read").error().Is(
      ErrMockConflict()));
  // "beta" has no such role in this test, so the role lookup fails before the permission is
  // considered.
  EXPECT_TRUE(client->AddRolePermission(ctx, "beta", "reader", "p").error().Is(ErrMockNotFound()));

  // Removing one the role lacks is "not implemented", not "not found".
  EXPECT_TRUE(client->RemoveRolePermission(ctx, "acme", "reader", "other").Is(ErrMockNotImplemented()));
  EXPECT_TRUE(client->RemoveRolePermission(ctx, "beta", "reader", "p").Is(ErrMockNotFound()));
  EXPECT_FALSE(client->RemoveRolePermission(ctx, "acme", "reader", "acme:*:ambry.records.read"));
  EXPECT_EQ(client->GetRole(ctx, "acme", "reader")->Permissions, Strings{});
}

// A tenant's name reaches only that tenant's roles and groups.
TEST_F(RoleTest, RoleOperationsStayInsideTheirTenant) {
  // A lookup that ignored the tenant would meet this role first, and deleting acme's would remove
  // beta's instead.
  tenant("beta");  // beta's "identity.admin" comes first
  tenant("acme");
  EXPECT_FALSE(client->DeleteRole(ctx, "acme", "identity.admin"));
  EXPECT_TRUE(client->GetRole(ctx, "acme", "identity.admin").error().Is(ErrMockNotFound()));
  Result<trova::Role> kept = client->GetRole(ctx, "beta", "identity.admin");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Permissions, (Strings{"beta:*:identity.*.*"}));
  // Follows the path from member to group to role name to role, which must still lead to beta's
  // own role.
  EXPECT_EQ(client->ListMemberPermissions(ctx, "beta", "admin")->Items, (Strings{"beta:*:identity.*.*"}));
  // A role that only another tenant has is not found; groups keep the name.
  EXPECT_TRUE(client->DeleteRole(ctx, "acme", "identity.admin").Is(ErrMockNotFound()));
  ASSERT_TRUE(client->CreateRole(ctx, "gamma", "solo").ok());
  EXPECT_TRUE(client->DeleteRole(ctx, "acme", "solo").Is(ErrMockNotFound()));
  EXPECT_EQ(client->ListGroupRoles(ctx, "acme", "tenant.admins")->Items[0].Role, "identity.admin");

  clock->Advance(std::chrono::seconds(2));
  Result<trova::GroupList> groups = client->ListRoleGroups(ctx, "acme", "identity.admin");
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->Items.size(), 1u);
  // The time is that of the listing, two seconds after the groups were made. The two ones are the
  // member count and the role count, and the group is listed although its role is gone.
  EXPECT_EQ(groups->Items[0], (trova::Group{"acme", "tenant.admins", now(), "", 1, 1, "", ""}));
  EXPECT_TRUE(client->ListRoleGroups(ctx, "gamma", "identity.admin").error().Is(ErrMockNotFound()));
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
