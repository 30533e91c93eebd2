// Roles of a tenant and their permission strings. A role of another tenant
// is never found through a tenant's name.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {

// Stores the role with an empty permission list, then makes the list absent in the answer only.
// GetRole on the same role later returns an empty list, not an absent one. No lock is taken here
// because the method it calls takes it.
Result<trova::Role> mockAPIClient::CreateRole(const Context& ctx, std::string_view tenant, std::string_view role,
                                              const Attributes& attributes) const {
  Result<trova::Role> created = CreateRoleWithPermissions(ctx, tenant, role, {}, attributes);
  if (created.ok()) created->Permissions.reset();
  return created;
}

// The tenant is not looked up, so a role can be made for a name that no tenant has. The
// permissions are stored as passed, without removing repeats.
Result<trova::Role> mockAPIClient::CreateRoleWithPermissions(const Context&, std::string_view tenant,
                                                             std::string_view role,
                                                             const std::vector<std::string>& permissions,
                                                             const Attributes&) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  // getMockRole takes the role before the tenant, the reverse of the parameters here. Both are
  // string views, so a swap would compile and find the wrong role or none.
  if (s.getMockRole(role, tenant) != nullptr) return ErrMockConflict();
  s.Roles.push_back(MockRole{std::string(tenant), std::string(role), permissions});
  trova::Role out;
  out.Tenant = std::string(tenant);
  out.Name = std::string(role);
  // Time and creator go into the answer alone; MockRole has no fields for them.
  out.CreatedAt = s.Now();
  out.CreatedBy = s.Principal.Name;
  out.Permissions = permissions;
  return out;
}

Result<trova::Role> mockAPIClient::GetRole(const Context&, std::string_view tenant, std::string_view role) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockRole* r = s.getMockRole(role, tenant);
  if (r == nullptr) return ErrMockNotFoundTrovaError();
  trova::Role out;
  out.Tenant = r->Tenant;
  out.Name = r->Name;
  // The record holds no creation time, so the time of the read is given and the creator stays
  // empty.
  out.CreatedAt = s.Now();
  out.Permissions = r->Permissions;
  return out;
}

Result<trova::RoleList> mockAPIClient::ListRoles(const Context&, std::string_view tenant, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  // Read once, so that all items of one answer carry the same time.
  const DateTime now = s.Now();
  trova::RoleList list;
  for (const MockRole& r : s.Roles) {
    if (r.Tenant != tenant) continue;
    trova::Role out;
    out.Tenant = r.Tenant;
    out.Name = r.Name;
    out.CreatedAt = now;
    out.Permissions = r.Permissions;
    list.Items.push_back(std::move(out));
  }
  // An empty result is an error here, whether the tenant is unknown or merely has no roles.
  if (list.Items.empty()) return ErrMockNotFoundTrovaError();
  return list;
}

Error mockAPIClient::DeleteRole(const Context&, std::string_view tenant, std::string_view role) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  // The pointer leads into the vector, so its distance from data() is the index to erase: for the
  // third role that is 2. After the erase it must not be used again.
  const MockRole* r = s.getMockRole(role, tenant);
  if (r == nullptr) return ErrMockNotFoundTrovaError();
  // Groups naming the role keep the name.
  s.Roles.erase(s.Roles.begin() + (r - s.Roles.data()));
  return {};
}

// Goes by the names the groups carry and does not look the role up, so a deleted role still lists
// the groups that name it.
Result<trova::GroupList> mockAPIClient::ListRoleGroups(const Context&, std::string_view tenant,
                                                       std::string_view role, const Query&) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const DateTime now = s.Now();
  trova::GroupList list;
  for (const MockGroup& g : s.Groups) {
    if (g.Tenant != tenant || !isContained(role, g.Roles)) continue;
    trova::Group out;
    out.Tenant = g.Tenant;
    out.Name = g.Name;
    out.CreatedAt = now;
    // Both counts are plain list lengths, so a repeated entry counts each time.
    out.MemberCount = static_cast<int64_t>(g.Members.size());
    out.RoleCount = static_cast<int64_t>(g.Roles.size());
    list.Items.push_back(std::move(out));
  }
  if (list.Items.empty()) return ErrMockNotFoundTrovaError();
  return list;
}

Result<trova::RolePermission> mockAPIClient::AddRolePermission(const Context&, std::string_view tenant,
                                                               std::string_view role,
                                                               std::string_view permission) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockRole* r = s.getMockRole(role, tenant);
  if (r == nullptr) return ErrMockNotFoundTrovaError();
  // Compared as exact text: a stored "acme:*:ambry.*.*" does not make "acme:*:ambry.records.read"
  // a conflict.
  if (isContained(permission, r->Permissions)) return ErrMockConflict();
  r->Permissions.emplace_back(permission);
  trova::RolePermission out;
  out.Tenant = r->Tenant;
  out.Role = r->Name;
  out.Permission = std::string(permission);
  out.AddedAt = s.Now();
  out.AddedBy = s.Principal.Name;
  return out;
}

Error mockAPIClient::RemoveRolePermission(const Context&, std::string_view tenant, std::string_view role,
                                          std::string_view permission) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockRole* r = s.getMockRole(role, tenant);
  if (r == nullptr) return ErrMockNotFoundTrovaError();
  // Takes out the first occurrence only. A role created with the same permission twice still has
  // it after one call.
  if (!removeFirst(r->Permissions, permission)) return ErrMockNotImplemented();
  return {};
}

}  // namespace lib::tavrin::identity::mocks
