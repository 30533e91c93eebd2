// Tenant members and the member views: the groups, roles and permissions a
// member holds in a tenant through group membership.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::mocks {

// The duplicate check and the insertion run under one exclusive lock, so of two callers adding the
// same name one gets a conflict. The name is not checked against any list of principals.
Result<trova::Member> mockAPIClient::AddMember(const Context&, std::string_view tenant,
                                               std::string_view member) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr) return ErrMockNotFoundTrovaError();
  if (isContained(member, t->Members)) return ErrMockConflict();
  t->Members.emplace_back(member);
  trova::Member added;
  added.Tenant = std::string(tenant);
  added.Name = std::string(member);
  // The time exists only in this answer. The tenant keeps bare names, so GetMember and ListMembers
  // leave AddedAt unset.
  added.AddedAt = s.Now();
  return added;
}

Result<trova::Member> mockAPIClient::GetMember(const Context&, std::string_view tenant,
                                               std::string_view member) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr || !isContained(member, t->Members)) return ErrMockNotFoundTrovaError();
  trova::Member m;
  m.Tenant = std::string(tenant);
  m.Name = std::string(member);
  return m;
}

Result<trova::MemberList> mockAPIClient::ListMembers(const Context&, std::string_view tenant, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr) return ErrMockNotFoundTrovaError();
  trova::MemberList list;
  // Names come out in the order they were added, since AddMember appends.
  for (const std::string& name : t->Members) {
    trova::Member m;
    m.Tenant = t->Name;
    m.Name = name;
    list.Items.push_back(std::move(m));
  }
  return list;
}

// Tenant membership decides the outcome: a name that is not in the tenant gives not found before
// any group is touched. Apart from the administrators' group, groups keep the name, so roles held
// through them remain visible in the member views.
Error mockAPIClient::RemoveMember(const Context&, std::string_view tenant, std::string_view member) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr || !removeFirst(t->Members, member)) return ErrMockNotFoundTrovaError();
  // A member leaves the tenant's administrators too, when it is one.
  if (MockGroup* admins = s.getMockGroup("tenant.admins", tenant)) removeFirst(admins->Members, member);
  return {};
}

// The tenant is never looked up, only compared with each group's own, so an unknown tenant or
// member gives an empty list instead of an error.
Result<trova::GroupList> mockAPIClient::ListMemberGroups(const Context&, std::string_view tenant,
                                                         std::string_view member, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  trova::GroupList list;
  for (const MockGroup& g : s.Groups) {
    if (g.Tenant != tenant || !isContained(member, g.Members)) continue;
    trova::Group out;
    out.Tenant = g.Tenant;
    out.Name = g.Name;
    out.MemberCount = static_cast<int64_t>(g.Members.size());
    out.RoleCount = static_cast<int64_t>(g.Roles.size());
    list.Items.push_back(std::move(out));
  }
  return list;
}

Result<trova::RoleList> mockAPIClient::ListMemberRoles(const Context&, std::string_view tenant,
                                                       std::string_view member, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  trova::RoleList list;
  // Names are resolved within this tenant, one item per name returned. If two groups of the member
  // both name r1, the role appears twice.
  for (const std::string& name : s.memberRoleNames(tenant, member)) {
    const MockRole* role = s.getMockRole(name, tenant);
    // Groups may name roles that do not exist: with r1 defined and r2 not, a group naming both
    // yields one item.
    if (role == nullptr) continue;
    trova::Role out;
    out.Tenant = role->Tenant;
    out.Name = role->Name;
    out.Permissions = role->Permissions;
    list.Items.push_back(std::move(out));
  }
  return list;
}

Result<trova::PermissionList> mockAPIClient::ListMemberPermissions(const Context&, std::string_view tenant,
                                                                   std::string_view member, const Query&) {
  // Checked before the lock because it concerns this client, not the shared state. The token only
  // has to be non-empty; whose it is plays no part, and the member asked about may be someone
  // else. The other member views skip this check.
  if (token_.empty()) return runtime::ErrNoTokenSet();
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  trova::PermissionList list;
  // Permissions are not deduplicated: two groups naming the same role give its permissions twice.
  list.Items = s.memberPermissions(tenant, member);
  return list;
}

}  // namespace lib::tavrin::identity::mocks
