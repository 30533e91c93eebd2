// Groups of a tenant, their members and the role names they carry.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Fills in only what a stored group can supply: its names and the current sizes of its lists.
// Creation time, creator, display name and description keep their defaults, which is why a group
// read back differs from the answer CreateGroup gave.
trova::Group groupRecord(const MockGroup& g) {
  trova::Group out;
  out.Tenant = g.Tenant;
  out.Name = g.Name;
  out.MemberCount = static_cast<int64_t>(g.Members.size());
  out.RoleCount = static_cast<int64_t>(g.Roles.size());
  return out;
}

// AddedAt stays unset because membership is stored as a bare name; AddGroupMember adds the time to
// its own answer.
trova::GroupMember memberRecord(const MockGroup& g, std::string_view member) {
  trova::GroupMember out;
  out.Tenant = g.Tenant;
  out.Group = g.Name;
  out.Principal = std::string(member);
  return out;
}

}  // namespace

// Although const, this changes the state behind the client. The tenant check, the duplicate check
// and the insertion share one exclusive lock, so two callers cannot both create the same group.
Result<trova::Group> mockAPIClient::CreateGroup(const Context&, std::string_view tenant, std::string_view group,
                                                const Attributes& attributes) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  if (s.getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  if (s.getMockGroup(group, tenant) != nullptr) return ErrMockConflict();
  // The group starts with the state's principal as its only member and with no roles. The name
  // comes before the tenant in this initializer; both are strings, so swapping them would still
  // compile.
  s.Groups.push_back(MockGroup{std::string(group), std::string(tenant), {s.Principal.Name}, {}});
  // Built by hand instead of through groupRecord: the answer reports MemberCount 0 although the
  // stored group already holds one member.
  trova::Group out;
  out.Tenant = std::string(tenant);
  out.Name = std::string(group);
  out.CreatedAt = s.Now();
  out.CreatedBy = s.Principal.Name;
  // Only the first map is read, and only these two keys; other keys and later maps have no effect.
  // The values go into the answer and are not stored.
  if (attributes && !attributes->empty()) {
    const auto& first = attributes->front();
    if (auto it = first.find("displayName"); it != first.end()) out.DisplayName = it->second;
    if (auto it = first.find("description"); it != first.end()) out.Description = it->second;
  }
  return out;
}

Result<trova::Group> mockAPIClient::GetGroup(const Context&, std::string_view tenant, std::string_view group) const {
  const mockState& s = state();
  std::unique_lock lock(s.mux);
  const MockGroup* g = s.getMockGroup(group, tenant);
  if (g == nullptr) return ErrMockNotFoundTrovaError();
  return groupRecord(*g);
}

// The tenant is looked up first so that an unknown one gives not found, while a known tenant
// without groups gives an empty list.
Result<trova::GroupList> mockAPIClient::ListGroups(const Context&, std::string_view tenant, const Query&) const {
  const mockState& s = state();
  std::unique_lock lock(s.mux);
  if (s.getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  trova::GroupList list;
  for (const MockGroup& g : s.Groups) {
    if (g.Tenant == tenant) list.Items.push_back(groupRecord(g));
  }
  return list;
}

Error mockAPIClient::DeleteGroup(const Context&, std::string_view tenant, std::string_view group) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  const MockGroup* g = s.getMockGroup(group, tenant);
  if (g == nullptr) return ErrMockNotFoundTrovaError();
  // The lookup returns a pointer into the vector, so subtracting data() gives the index: a group
  // in third place gives 2 and begin() + 2 is erased. Later groups move down and keep their order,
  // so pointers to them must not be used past this point. The tenant's roles are untouched.
  s.Groups.erase(s.Groups.begin() + (g - s.Groups.data()));
  return {};
}

// Only the group's own list is consulted: a name that is not a member of the tenant is accepted.
// An unknown tenant and an unknown group give the same error.
Result<trova::GroupMember> mockAPIClient::AddGroupMember(const Context&, std::string_view tenant,
                                                         std::string_view group, std::string_view member) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  if (s.getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  MockGroup* g = s.getMockGroup(group, tenant);
  if (g == nullptr) return ErrMockNotFoundTrovaError();
  // Refusing duplicates here is what lets RemoveGroupMember erase a single entry and be done.
  if (isContained(member, g->Members)) return ErrMockConflict();
  g->Members.emplace_back(member);
  trova::GroupMember out = memberRecord(*g, member);
  out.AddedAt = s.Now();
  return out;
}

Result<trova::GroupMember> mockAPIClient::GetGroupMember(const Context&, std::string_view tenant,
                                                         std::string_view group, std::string_view member) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockGroup* g = s.getMockGroup(group, tenant);
  // The null test must come first, since the membership test dereferences g.
  if (g == nullptr || !isContained(member, g->Members)) return ErrMockNotFoundTrovaError();
  return memberRecord(*g, member);
}

Result<trova::GroupMemberList> mockAPIClient::ListGroupMembers(const Context&, std::string_view tenant,
                                                               std::string_view group, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockGroup* g = s.getMockGroup(group, tenant);
  if (g == nullptr) return ErrMockNotFoundTrovaError();
  trova::GroupMemberList list;
  for (const std::string& m : g->Members) list.Items.push_back(memberRecord(*g, m));
  return list;
}

Error mockAPIClient::RemoveGroupMember(const Context&, std::string_view tenant, std::string_view group,
                                       std::string_view member) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockGroup* g = s.getMockGroup(group, tenant);
  // The result of removeFirst separates a removal from a name that was not there, so a second
  // removal of the same member answers not found.
  if (g == nullptr || !removeFirst(g->Members, member)) return ErrMockNotFoundTrovaError();
  return {};
}

// The role name is not looked up among the tenant's roles, so a group may carry a name that no
// role has. ListMemberRoles skips such names.
Result<trova::GroupRole> mockAPIClient::AddGroupRole(const Context&, std::string_view tenant,
                                                     std::string_view group, std::string_view role) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockGroup* g = s.getMockGroup(group, tenant);
  if (g == nullptr) return ErrMockNotFoundTrovaError();
  if (isContained(role, g->Roles)) return ErrMockConflict();
  g->Roles.emplace_back(role);
  trova::GroupRole out;
  out.Tenant = g->Tenant;
  out.Group = g->Name;
  out.Role = std::string(role);
  out.AddedAt = s.Now();
  out.AddedBy = s.Principal.Name;
  return out;
}

Result<trova::GroupRoleList> mockAPIClient::ListGroupRoles(const Context&, std::string_view tenant,
                                                           std::string_view group, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockGroup* g = s.getMockGroup(group, tenant);
  // A group without roles answers not found, unlike ListGroupMembers, which returns an empty list
  // for a group without members.
  if (g == nullptr || g->Roles.empty()) return ErrMockNotFoundTrovaError();
  // Addition times are not stored, so the time of listing stands in for them. Reading the clock
  // once gives all items of one answer the same time. AddedBy stays empty.
  const DateTime now = s.Now();
  trova::GroupRoleList list;
  for (const std::string& role : g->Roles) {
    trova::GroupRole out;
    out.Tenant = g->Tenant;
    out.Group = g->Name;
    out.Role = role;
    out.AddedAt = now;
    list.Items.push_back(std::move(out));
  }
  return list;
}

// Takes the name off the group only; a role of that name stays in the tenant. Once the last name
// is gone, ListGroupRoles answers not found.
Error mockAPIClient::RemoveGroupRole(const Context&, std::string_view tenant, std::string_view group,
                                     std::string_view role) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockGroup* g = s.getMockGroup(group, tenant);
  if (g == nullptr || !removeFirst(g->Roles, role)) return ErrMockNotFoundTrovaError();
  return {};
}

}  // namespace lib::tavrin::identity::mocks
