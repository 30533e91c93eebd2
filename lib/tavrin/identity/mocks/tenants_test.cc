/*
 * Tests the life of a tenant in the in-memory service, from creation through reads, updates and
 * deletion to invitations. The tests create tenants through a client and then read members,
 * groups, roles and permissions back through its other calls, so they check the provisioning as a
 * caller sees it. Reads depend on the token of the asking client, so several tests put a second
 * client with another token on the same state. Times come from a fake clock that moves only when
 * advanced, which lets them be compared exactly.
 */
#include <gtest/gtest.h>

#include "lib/tavrin/identity/mocks/service_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::mocks {
namespace {

using Strings = std::vector<std::string>;

// Keeps the order of the list, so comparisons with the result check the order of the entries as
// well.
std::vector<std::string> names(const trova::GroupList& list) {
  Strings out;
  for (const trova::Group& g : list.Items) out.push_back(g.Name);
  return out;
}
std::vector<std::string> names(const runtime::TenantList& list) {
  Strings out;
  for (const runtime::Tenant& t : list.Items) out.push_back(t.Name);
  return out;
}

using TenantTest = MockServiceTest;

TEST_F(TenantTest, CreateTenantMakesItsCreatorAnAdministrator) {
  // A fraction of a second shows that the nanosecond part of the time is carried over too.
  clock->Advance(std::chrono::milliseconds(1500));
  Result<runtime::Tenant> created = client->CreateTenant(ctx, "acme");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  runtime::Tenant want;
  want.Name = "acme";
  want.Status = "ready";
  want.CreatedAt = now();
  want.CreatedBy = "admin";
  EXPECT_EQ(*created, want);
  // Written out to check the conversion itself, since now() goes through the same one: 1.5 seconds
  // after 1704067200 is 1704067201 seconds and 500000000 nanoseconds.
  EXPECT_EQ(created->CreatedAt, (DateTime{1704067201, 500000000, 0}));

  Result<trova::MemberList> members = client->ListMembers(ctx, "acme");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->Items.size(), 1u);
  EXPECT_EQ(members->Items[0].Name, "admin");

  // The four groups of the tenant, each holding the creator, and the one of "system".
  Result<trova::GroupList> groups = client->ListGroups(ctx, "acme");
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(names(*groups), (Strings{"tenant.super_admins", "tenant.admins", "tenant.users", "identity.members"}));
  // Lists what one creation provisions, with "acme" built into the names of the system group and
  // its role. A change to the groups in CreateTenantWithQoMetadata must be repeated here.
  const struct {
    const char* tenant;
    const char* group;
    Strings roles;  // empty: a group without roles answers 404
  } provisioned[] = {
      {"acme", "tenant.super_admins", {"super_admin"}},
      {"acme", "tenant.admins", {"identity.admin"}},
      {"acme", "tenant.users", {"invite.user"}},
      {"acme", "identity.members", {}},
      {"system", "default.groups.tenant.acme.admins", {"default.groups.tenant.acme.admin"}},
  };
  for (const auto& p : provisioned) {
    SCOPED_TRACE(p.group);
    Result<trova::GroupMemberList> held = client->ListGroupMembers(ctx, p.tenant, p.group);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held->Items.size(), 1u);
    EXPECT_EQ(held->Items[0].Principal, "admin");
    Result<trova::GroupRoleList> roles = client->ListGroupRoles(ctx, p.tenant, p.group);
    // The error case must leave the loop body here, because there is no role list to look into
    // below.
    if (p.roles.empty()) {
      EXPECT_TRUE(roles.error().Is(ErrMockNotFound()));
      continue;
    }
    ASSERT_TRUE(roles.ok());
    ASSERT_EQ(roles->Items.size(), p.roles.size());
    // Comparing the first role is enough, as no row expects more than one and the sizes are
    // already equal.
    EXPECT_EQ(roles->Items[0].Role, p.roles[0]);
  }

  // The named roles "super_admin" and "invite.user" are not created.
  Result<trova::RoleList> roles = client->ListRoles(ctx, "acme");
  ASSERT_TRUE(roles.ok());
  ASSERT_EQ(roles->Items.size(), 1u);
  EXPECT_EQ(roles->Items[0].Name, "identity.admin");

  Result<trova::PermissionList> inTenant = client->ListMemberPermissions(ctx, "acme", "admin");
  ASSERT_TRUE(inTenant.ok());
  // admin's groups in acme name three roles, super_admin, identity.admin and invite.user. Only
  // identity.admin exists as a role there, so its single permission is all that comes back.
  EXPECT_EQ(inTenant->Items, (Strings{"acme:*:identity.*.*"}));
  Result<trova::PermissionList> inSystem = client->ListMemberPermissions(ctx, "system", "admin");
  ASSERT_TRUE(inSystem.ok());
  // These come from the role stored under "system", in the order in which creation lists them.
  EXPECT_EQ(inSystem->Items, (Strings{"system:acme:identity.tenants.read", "system:acme:identity.tenants.delete",
                                      "system:acme:identity.tenants.update"}));
}

TEST_F(TenantTest, TheGivenCreatorTakesThePlaceOfTheClientPrincipal) {
  // Passing true for lightweight changes nothing in what is provisioned.
  Result<runtime::Tenant> created = client->CreateTenant(ctx, "acme", std::string("alice"), true);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->CreatedBy, "alice");
  EXPECT_TRUE(client->GetMember(ctx, "acme", "alice").ok());
  // The client's principal is not added beside a given creator, so admin is no member here.
  EXPECT_TRUE(client->GetMember(ctx, "acme", "admin").error().Is(ErrMockNotFound()));
  Result<trova::PermissionList> inSystem = client->ListMemberPermissions(ctx, "system", "alice");
  ASSERT_TRUE(inSystem.ok());
  // The read, delete and update permissions of the system role follow the given creator.
  EXPECT_EQ(inSystem->Items.size(), 3u);

  // The metadata form provisions the same and keeps no metadata in the answer.
  runtime::QoMetadata metadata;
  metadata.Stacks.push_back({"s1", "https://idp"});
  Result<runtime::Tenant> withMetadata =
      client->CreateTenantWithQoMetadata(ctx, "beta", std::nullopt, std::nullopt, metadata);
  ASSERT_TRUE(withMetadata.ok());
  EXPECT_FALSE(withMetadata->QoMetadata_.has_value());
  EXPECT_EQ(withMetadata->CreatedBy, "admin");
  EXPECT_EQ(client->ListGroups(ctx, "beta")->Items.size(), 4u);
}

TEST_F(TenantTest, AServiceWithoutPrincipalCreatesTenantsOfTheEmptyName) {
  // The service is built without a principal, so its own name and token are empty, and the creator
  // falls back to that empty name.
  auto anonymous = NewMockClientWithPrincipal(std::nullopt, {}, {}, {}, {}, clock);
  EXPECT_EQ(anonymous->Token(), "");
  Result<runtime::Tenant> created = anonymous->CreateTenant(ctx, "acme");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->CreatedBy, "");
  Result<trova::MemberList> members = anonymous->ListMembers(ctx, "acme");
  ASSERT_TRUE(members.ok());
  // The empty name still makes a member entry, so the list has one item and is not empty.
  ASSERT_EQ(members->Items.size(), 1u);
  EXPECT_EQ(members->Items[0].Name, "");
  Result<trova::Group> group = anonymous->CreateGroup(ctx, "acme", "g");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->CreatedBy, "");
}

TEST_F(TenantTest, ASecondCreationConflictsAndProvisionsNothing) {
  tenant("acme");
  EXPECT_TRUE(client->CreateTenant(ctx, "acme").error().Is(ErrMockConflict()));
  // An Error tests true when it holds an error, so ASSERT_FALSE asserts that the deletion
  // succeeded.
  ASSERT_FALSE(client->DeleteTenant(ctx, "acme"));
  // The entry of the deleted tenant still holds the name, so even another creator is refused.
  Result<runtime::Tenant> again = client->CreateTenant(ctx, "acme", std::string("alice"));
  EXPECT_TRUE(again.error().Is(ErrMockConflict()));
  // These are the counts of a single creation: four groups, one role in acme and one in "system".
  // Anything provisioned by the two refused calls would raise them.
  EXPECT_EQ(client->ListGroups(ctx, "acme")->Items.size(), 4u);
  EXPECT_EQ(client->ListRoles(ctx, "acme")->Items.size(), 1u);
  EXPECT_EQ(client->ListRoles(ctx, "system")->Items.size(), 1u);
  // "system" holds the tenant's admin group but is no tenant of the table.
  EXPECT_TRUE(client->ListGroups(ctx, "system").error().Is(ErrMockNotFound()));
}

// Who may read a tenant: the holders of "identity.tenants.read" on
// "system:<tenant>" in the tenant "system".
TEST_F(TenantTest, TenantReadsNeedTheCallersSystemPermissions) {
  tenant("acme");
  tenant("beta");
  ASSERT_TRUE(client->AddMember(ctx, "acme", "alice").ok());  // a member, but no system permission
  // The refusals have different causes: alice is known but holds no system permission, while the
  // empty and the unknown token name no reader at all. The caller sees the same answers in each
  // case.
  const struct {
    const char* name;
    std::string token;
    bool reads;
  } cases[] = {
      {"the creator's token", "admin-token", true},
      {"a principal without system permissions", "alice-token", false},
      {"no token", "", false},
      {"a token no principal holds", "stranger", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = as(c.token);
    Result<runtime::Tenant> got = caller->GetTenant(ctx, "acme");
    Result<runtime::TenantList> listed = caller->ListTenants(ctx);
    // Listing succeeds for each caller, so a refusal shows only as an empty list.
    ASSERT_TRUE(listed.ok());
    if (c.reads) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->Name, "acme");
      EXPECT_EQ(names(*listed), (Strings{"acme", "beta"}));
    } else {
      EXPECT_TRUE(got.error().Is(ErrMockForbidden()));
      EXPECT_TRUE(listed->Items.empty());
    }
  }
  // The asking client can read the existing tenants, and an unknown name is still reported as not
  // found.
  EXPECT_TRUE(client->GetTenant(ctx, "nowhere").error().Is(ErrMockNotFoundTrovaError()));
}

// In development mode the service principal has no name and no token and
// administers every tenant; a token that names nobody must not borrow it.
TEST_F(TenantTest, AnUnknownTokenDoesNotActAsTheServicePrincipal) {
  // The table holds alice alone, so neither the service's principal nor the stranger's token has
  // an entry in it.
  auto dev = NewMockClientWithPrincipal(std::nullopt, {}, {MockPrincipal{"alice", "alice-token", "", "user"}}, {}, {},
                                        clock);
  ASSERT_TRUE(dev->CreateTenant(ctx, "acme").ok());
  auto stranger = std::static_pointer_cast<mockAPIClient>(dev->CloneWithToken("any-token-at-all"));
  EXPECT_TRUE(stranger->GetTenant(ctx, "acme").error().Is(ErrMockForbidden()));
  EXPECT_TRUE(stranger->ListTenants(ctx)->Items.empty());
  // The tenant's creator is the empty name, so the creator filter alone would match. The list is
  // empty because the read check comes first.
  EXPECT_TRUE(stranger->ListTenantsByCreator(ctx, "")->Items.empty());

  // A service whose own token no principal holds still reads with it.
  auto service = NewMockClientWithPrincipal(MockPrincipal{"svc", "svc-token", "", "service"}, {}, {}, {}, {}, clock);
  // No principals are passed in, so the token is matched by the last step of tenantReader, the
  // comparison with the service's own principal.
  ASSERT_TRUE(service->CreateTenant(ctx, "acme").ok());
  EXPECT_TRUE(service->GetTenant(ctx, "acme").ok());
  EXPECT_EQ(names(*service->ListTenants(ctx)), (Strings{"acme"}));
  auto other = std::static_pointer_cast<mockAPIClient>(service->CloneWithToken("other-token"));
  EXPECT_TRUE(other->GetTenant(ctx, "acme").error().Is(ErrMockForbidden()));
}

TEST_F(TenantTest, DeletionMarksTheTenantAndHidesIt) {
  tenant("acme");
  tenant("beta");
  // Sets the deletion time apart from the creation time. The clock is not advanced again in this
  // test, so now() below is still the moment of deletion.
  clock->Advance(std::chrono::seconds(60));
  ASSERT_FALSE(client->DeleteTenant(ctx, "acme"));
  EXPECT_TRUE(client->GetTenant(ctx, "acme").error().Is(ErrMockNotFoundTrovaError()));
  EXPECT_EQ(names(*client->ListTenants(ctx)), (Strings{"beta"}));
  // Members, groups and roles stay.
  EXPECT_TRUE(client->GetMember(ctx, "acme", "admin").ok());
  EXPECT_EQ(client->ListGroups(ctx, "acme")->Items.size(), 4u);

  // Any status may be set again, and the deletion time stays.
  ASSERT_FALSE(client->UpdateTenant(ctx, "acme", std::nullopt));
  // The answer that matched ErrMockNotFoundTrovaError above matches ErrMockNotFound as well.
  EXPECT_TRUE(client->GetTenant(ctx, "acme").error().Is(ErrMockNotFound()));
  // The reads only compare the status with "deleted", so any other text makes the tenant visible
  // again.
  ASSERT_FALSE(client->UpdateTenant(ctx, "acme", std::string("suspended")));
  Result<runtime::Tenant> back = client->GetTenant(ctx, "acme");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Status, "suspended");
  EXPECT_EQ(back->DeletedAt, now());
  EXPECT_EQ(back->DeletedBy, "");

  EXPECT_TRUE(client->UpdateTenant(ctx, "nowhere", std::string("x")).Is(ErrMockNotFound()));
  EXPECT_TRUE(client->UpdateTenantQoMetadata(ctx, "nowhere", {}).Is(ErrMockNotFound()));
  EXPECT_TRUE(client->DeleteTenant(ctx, "nowhere").Is(ErrMockNotFound()));
}

TEST_F(TenantTest, StoredMetadataIsNotReported) {
  tenant("acme");
  runtime::QoMetadata metadata;
  metadata.Stacks.push_back({"s1", "https://idp"});
  ASSERT_FALSE(client->UpdateTenantQoMetadata(ctx, "acme", metadata));
  Result<runtime::Tenant> got = client->GetTenant(ctx, "acme");
  ASSERT_TRUE(got.ok());
  // The metadata was stored, but the returned record is built without it, so a caller cannot read
  // it back here.
  EXPECT_FALSE(got->QoMetadata_.has_value());
  EXPECT_EQ(got->Status, "ready");
}

TEST_F(TenantTest, ListTenantsByCreatorKeepsTheReadableTenantsOfThatCreator) {
  tenant("acme");
  // alice becomes the creator, so the system group of beta holds her and not admin, although
  // admin's client makes the call.
  ASSERT_TRUE(client->CreateTenant(ctx, "beta", std::string("alice")).ok());
  tenant("gamma");
  // admin reads acme and gamma (its own) but not beta, whose system group holds alice alone.
  EXPECT_EQ(names(*client->ListTenantsByCreator(ctx, "admin")), (Strings{"acme", "gamma"}));
  // Asking for alice's tenants does not lend admin her rights: beta matches the creator but fails
  // the read check.
  EXPECT_TRUE(client->ListTenantsByCreator(ctx, "alice")->Items.empty());
  // The same question asked with alice's token finds beta, since its system group holds her.
  EXPECT_EQ(names(*as("alice-token")->ListTenantsByCreator(ctx, "alice")), (Strings{"beta"}));
}

TEST_F(TenantTest, AdminInviteAddsToAGroupOfAnExistingTenant) {
  tenant("acme");
  const struct {
    const char* name;
    const char* tenant;
    const char* group;
    const char* member;
    // Points at the expected error, with null meaning success. The error functions return
    // references, so the addresses stay valid after the table is built.
    const Error* err;
  } cases[] = {
      {"no tenant", "nowhere", "tenant.users", "alice", &ErrMockNotFoundTrovaError()},
      {"no group", "acme", "nothing", "alice", &ErrMockNotFoundTrovaError()},
      {"already a member", "acme", "tenant.users", "admin", &ErrMockConflict()},
      {"invited", "acme", "tenant.users", "alice", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<trova::GroupMember> got = client->AdminInvite(ctx, c.tenant, c.group, c.member);
    if (c.err != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.err));
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (trova::GroupMember{"acme", "tenant.users", "alice", now(), ""}));
  }
  // The creator and alice; the refused invitation of admin left no second entry.
  EXPECT_EQ(client->ListGroupMembers(ctx, "acme", "tenant.users")->Items.size(), 2u);
  // A deleted tenant still takes invitations.
  ASSERT_FALSE(client->DeleteTenant(ctx, "acme"));
  // Uses tenant.admins because alice is already in tenant.users, where another invitation would
  // conflict.
  EXPECT_TRUE(client->AdminInvite(ctx, "acme", "tenant.admins", "alice").ok());
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
