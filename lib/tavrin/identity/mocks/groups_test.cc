/*
 * Exercises groups, their members and their role names through the client, on a clock the tests
 * move by hand. Each test first creates its tenants, which arrive with groups and a role of their
 * own, and then checks answers against stored state. Two tests use tables of named lambdas, so one
 * loop can check calls with different signatures. The recurring theme is the difference between
 * what a change returns, what a later read returns, and when a list is empty rather than not
 * found.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/tavrin/identity/mocks/service_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

using Strings = std::vector<std::string>;
using GroupTest = MockServiceTest;

// Reduces lists of different types to a size or their error, so that one table can hold them all.
template <class L>
Result<size_t> count(const Result<L>& list) {
  if (!list.ok()) return list.error();
  return list->Items.size();
}

// The answer to a creation carries the time, creator and display texts with no members; the read
// that follows shows one member and none of those details.
TEST_F(GroupTest, CreateGroupAnswersNoMembersYetStoresTheCreator) {
  tenant("acme");
  // Moves the clock off its starting point, so a creation time taken from anywhere but the current
  // clock would show up.
  clock->Advance(std::chrono::seconds(5));
  // The key x and the whole second map are there to be ignored.
  Result<trova::Group> created = client->CreateGroup(
      ctx, "acme", "readers", std::vector<std::map<std::string, std::string>>{
                                  {{"displayName", "Readers"}, {"description", "Read only"}, {"x", "y"}},
                                  {{"displayName", "ignored"}}});
  ASSERT_TRUE(created.ok());
  // The two zeros are the member and role counts; the member count is 0 here and 1 in the read
  // below.
  EXPECT_EQ(*created, (trova::Group{"acme", "readers", now(), "admin", 0, 0, "Readers", "Read only"}));

  Result<trova::Group> got = client->GetGroup(ctx, "acme", "readers");
  ASSERT_TRUE(got.ok());
  // Display name and description are not stored.
  EXPECT_EQ(*got, (trova::Group{"acme", "readers", DateTime{}, "", 1, 0, "", ""}));

  // The tenant exists in the first call and not in the second, which separates conflict from not
  // found.
  EXPECT_TRUE(client->CreateGroup(ctx, "acme", "readers").error().Is(ErrMockConflict()));
  EXPECT_TRUE(client->CreateGroup(ctx, "nowhere", "readers").error().Is(ErrMockNotFound()));
  // Group names are per tenant.
  tenant("beta");
  EXPECT_TRUE(client->CreateGroup(ctx, "beta", "readers").ok());
}

// Sets up one member and one role, runs the table of refusals against them, then lists and empties
// the group.
TEST_F(GroupTest, GroupMembersAndRoles) {
  tenant("acme");
  ASSERT_TRUE(client->CreateGroup(ctx, "acme", "g").ok());
  Result<trova::GroupMember> added = client->AddGroupMember(ctx, "acme", "g", "alice");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, (trova::GroupMember{"acme", "g", "alice", now(), ""}));
  Result<trova::GroupRole> role = client->AddGroupRole(ctx, "acme", "g", "readers");  // need not exist
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(*role, (trova::GroupRole{"acme", "g", "readers", now(), "admin"}));

  // The rows share one group and run in order. Each is either refused or only reads, so alice and
  // the role readers must still be there for the checks after the loop.
  const struct {
    const char* name;
    std::function<Error()> op;
    // Pointers work here because each error function returns a reference to one lasting object.
    const Error* want;  // none: success
  } cases[] = {
      {"add to a group of no tenant", [&] { return client->AddGroupMember(ctx, "nowhere", "g", "x").error(); },
       &ErrMockNotFound()},
      {"add to no group", [&] { return client->AddGroupMember(ctx, "acme", "none", "x").error(); },
       &ErrMockNotFound()},
      {"add a member twice", [&] { return client->AddGroupMember(ctx, "acme", "g", "alice").error(); },
       &ErrMockConflict()},
      {"get a non-member", [&] { return client->GetGroupMember(ctx, "acme", "g", "bob").error(); },
       &ErrMockNotFound()},
      {"get a member", [&] { return client->GetGroupMember(ctx, "acme", "g", "alice").error(); }, nullptr},
      {"remove a non-member", [&] { return client->RemoveGroupMember(ctx, "acme", "g", "bob"); }, &ErrMockNotFound()},
      {"remove from no group", [&] { return client->RemoveGroupMember(ctx, "acme", "none", "alice"); },
       &ErrMockNotFound()},
      {"add a role twice", [&] { return client->AddGroupRole(ctx, "acme", "g", "readers").error(); },
       &ErrMockConflict()},
      {"add a role to no group", [&] { return client->AddGroupRole(ctx, "acme", "none", "r").error(); },
       &ErrMockNotFound()},
      {"remove a role not named", [&] { return client->RemoveGroupRole(ctx, "acme", "g", "writers"); },
       &ErrMockNotFound()},
      {"remove a role of no group", [&] { return client->RemoveGroupRole(ctx, "acme", "none", "readers"); },
       &ErrMockNotFound()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.op();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << err.Message();
    }
  }

  Result<trova::GroupMemberList> members = client->ListGroupMembers(ctx, "acme", "g");
  ASSERT_TRUE(members.ok());
  // The creator comes first and alice second; a third entry would mean that a refused addition had
  // been stored.
  ASSERT_EQ(members->Items.size(), 2u);
  EXPECT_EQ(members->Items[1], (trova::GroupMember{"acme", "g", "alice", DateTime{}, ""}));
  // Separates the time of adding from the time of listing: the role was added one second earlier,
  // yet the list must show the new time.
  clock->Advance(std::chrono::seconds(1));
  Result<trova::GroupRoleList> roles = client->ListGroupRoles(ctx, "acme", "g");
  ASSERT_TRUE(roles.ok());
  ASSERT_EQ(roles->Items.size(), 1u);
  EXPECT_EQ(roles->Items[0], (trova::GroupRole{"acme", "g", "readers", now(), ""}));

  EXPECT_FALSE(client->RemoveGroupMember(ctx, "acme", "g", "alice"));
  // The creator has to be removed as well, since creating the group made admin a member.
  EXPECT_FALSE(client->RemoveGroupMember(ctx, "acme", "g", "admin"));
  EXPECT_FALSE(client->RemoveGroupRole(ctx, "acme", "g", "readers"));
  // An emptied group lists no members, but 404 for its roles.
  EXPECT_TRUE(client->ListGroupMembers(ctx, "acme", "g")->Items.empty());
  EXPECT_TRUE(client->ListGroupRoles(ctx, "acme", "g").error().Is(ErrMockNotFound()));
}

// Deleting a group must leave the tenant's role in place and take away what its members held
// through it.
TEST_F(GroupTest, DeleteGroupLeavesRolesAndOtherGroups) {
  tenant("acme");
  ASSERT_FALSE(client->DeleteGroup(ctx, "acme", "tenant.admins"));
  EXPECT_TRUE(client->GetGroup(ctx, "acme", "tenant.admins").error().Is(ErrMockNotFound()));
  // A second deletion finds nothing, so deleting is not idempotent.
  EXPECT_TRUE(client->DeleteGroup(ctx, "acme", "tenant.admins").Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetRole(ctx, "acme", "identity.admin").ok());
  // A new tenant has four groups, so three remain.
  EXPECT_EQ(client->ListGroups(ctx, "acme")->Items.size(), 3u);
  // admin still belongs to other groups, but the permissions came through the deleted one; the
  // role's survival alone grants nothing.
  EXPECT_TRUE(client->ListMemberPermissions(ctx, "acme", "admin")->Items.empty());
}

// Which lists of an unknown owner, or of nothing held, fail and which are empty.
TEST_F(GroupTest, ListsAnswerNotFoundOrEmpty) {
  tenant("acme");
  tenant("empty");
  ASSERT_TRUE(client->CreateGroup(ctx, "acme", "bare").ok());
  // A new group holds its creator, so admin must leave before the group counts as empty.
  ASSERT_FALSE(client->RemoveGroupMember(ctx, "acme", "bare", "admin"));
  // Listing a member's permissions fails for a client without a token, so that row uses a client
  // known to have one.
  auto reader = as("admin-token");
  const struct {
    const char* name;
    std::function<Result<size_t>()> list;
    // True in rows where the list needs an owner or at least one match. The views by member or
    // creator filter what exists, so an unknown name or tenant leaves them empty.
    bool notFound;
  } cases[] = {
      {"members of no tenant", [&] { return count(client->ListMembers(ctx, "nowhere")); }, true},
      {"groups of no tenant", [&] { return count(client->ListGroups(ctx, "nowhere")); }, true},
      {"members of no group", [&] { return count(client->ListGroupMembers(ctx, "acme", "none")); }, true},
      {"members of an empty group", [&] { return count(client->ListGroupMembers(ctx, "acme", "bare")); }, false},
      {"roles of no group", [&] { return count(client->ListGroupRoles(ctx, "acme", "none")); }, true},
      {"roles of a group without roles", [&] { return count(client->ListGroupRoles(ctx, "acme", "bare")); }, true},
      {"roles of a tenant without roles", [&] { return count(client->ListRoles(ctx, "nowhere")); }, true},
      {"groups of a role no group names", [&] { return count(client->ListRoleGroups(ctx, "acme", "none")); }, true},
      {"groups of a member", [&] { return count(client->ListMemberGroups(ctx, "nowhere", "x")); }, false},
      {"roles of a member", [&] { return count(client->ListMemberRoles(ctx, "nowhere", "x")); }, false},
      {"permissions of a member", [&] { return count(reader->ListMemberPermissions(ctx, "nowhere", "x")); }, false},
      {"tenants of a creator", [&] { return count(client->ListTenantsByCreator(ctx, "nobody")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<size_t> n = c.list();
    if (c.notFound) {
      EXPECT_TRUE(n.error().Is(ErrMockNotFound())) << n.error().Message();
    } else {
      // A fatal check, because the next line dereferences the result.
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(*n, 0u);
    }
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
