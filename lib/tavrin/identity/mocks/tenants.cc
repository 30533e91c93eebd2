// Tenants: creation with the groups and roles that make the creator an
// administrator, reads guarded by the caller's system permissions, updates,
// deletion (the entry stays, marked "deleted") and invitations.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {
namespace {

constexpr std::string_view kReadScope = "identity.tenants.read";
// This status is itself the deletion mark: the reads test Status and not DeletedAt, so storing
// another status makes the tenant readable again.
constexpr std::string_view kDeleted = "deleted";

// For "acme" this gives "system:acme", the prefix of the permissions that creation writes into the
// tenant's system role. The two spellings must change together, or creators lose read access.
std::string systemResource(std::string_view tenant) { return "system:" + std::string(tenant); }

}  // namespace

Result<runtime::Tenant> mockAPIClient::CreateTenant(const Context& ctx, std::string_view tenant,
                                                    const std::optional<std::string>& creator,
                                                    std::optional<bool> lightweight) const {
  return CreateTenantWithQoMetadata(ctx, tenant, creator, lightweight, runtime::QoMetadata{});
}

// The unnamed lightweight flag and metadata are ignored, so both creation calls provision the same
// things.
Result<runtime::Tenant> mockAPIClient::CreateTenantWithQoMetadata(const Context&, std::string_view tenant,
                                                                  const std::optional<std::string>& creator,
                                                                  std::optional<bool>,
                                                                  const runtime::QoMetadata&) const {
  mockState& s = state();
  // One exclusive lock covers the check, the tenant, its groups and its roles, so no reader sees a
  // tenant whose creator has no permissions yet.
  std::unique_lock lock(s.mux);
  // Deleted tenants keep their entry, so their names stay taken and conflict here too.
  if (s.getMockTenant(tenant) != nullptr) return ErrMockConflict();
  const std::string t(tenant);
  // Only an absent creator falls back, and then to the service's principal, not to the holder of
  // this client's token. A creator given as an empty string is used as it is.
  const std::string c = creator ? *creator : s.Principal.Name;
  runtime::Tenant created;
  created.Name = t;
  created.Status = "ready";
  created.CreatedAt = s.Now();
  created.CreatedBy = c;

  MockTenant entry;
  entry.Name = t;
  entry.Status = created.Status;
  entry.CreatedAt = created.CreatedAt;
  entry.CreatedBy = c;
  entry.Members = {c};
  s.Tenants.push_back(std::move(entry));

  const std::string systemGroup = "default.groups.tenant." + t + ".admins";
  const std::string systemRole = "default.groups.tenant." + t + ".admin";
  // MockGroup starts with the name and then the tenant, while MockRole below starts with the
  // tenant. Both are strings, so a mix-up would compile and file the entry under the wrong key.
  s.Groups.push_back(MockGroup{"tenant.super_admins", t, {c}, {"super_admin"}});
  s.Groups.push_back(MockGroup{"tenant.admins", t, {c}, {"identity.admin"}});
  s.Groups.push_back(MockGroup{"tenant.users", t, {c}, {"invite.user"}});
  s.Groups.push_back(MockGroup{"identity.members", t, {c}, {}});
  // This group and the role below belong to "system", not to the new tenant, because GetTenant and
  // the listings take the reader's permissions from there.
  s.Groups.push_back(MockGroup{systemGroup, "system", {c}, {systemRole}});
  s.Roles.push_back(MockRole{"system",
                             systemRole,
                             {"system:" + t + ":identity.tenants.read", "system:" + t + ":identity.tenants.delete",
                              "system:" + t + ":identity.tenants.update"}});
  s.Roles.push_back(MockRole{t, "identity.admin", {t + ":*:identity.*.*"}});
  return created;
}

// Turns this client's token into a principal name. It reads Principals and Principal without
// locking, so the caller must hold mux.
std::optional<std::string> mockAPIClient::tenantReader() const {
  // A client with no token reads nothing; an unknown token is nobody's,
  // unless it is the service principal's own.
  if (token_.empty()) return std::nullopt;
  for (const MockPrincipal& p : state().Principals) {
    if (p.Token == token_) return p.Name;
  }
  // The table is searched first, so an entry with the same token decides the name. The empty-token
  // check above keeps a service principal without a token from matching here.
  if (token_ == state().Principal.Token) return state().Principal.Name;
  return std::nullopt;
}

// Leaves out Members and qoMetadata, so no answer built here exposes them.
runtime::Tenant mockAPIClient::tenantRecord(const MockTenant& t) {
  runtime::Tenant r;
  r.Name = t.Name;
  r.Status = t.Status;
  r.CreatedAt = t.CreatedAt;
  r.CreatedBy = t.CreatedBy;
  r.DeletedAt = t.DeletedAt;
  r.DeletedBy = t.DeletedBy;
  return r;
}

Result<runtime::Tenant> mockAPIClient::GetTenant(const Context& ctx, std::string_view tenant) const {
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  const MockTenant* t = s.getMockTenant(tenant);
  // Tested before the permissions, so a missing or deleted tenant answers "not found" even to a
  // caller who may read nothing.
  if (t == nullptr || t->Status == kDeleted) return ErrMockNotFoundTrovaError();
  const std::optional<std::string> reader = tenantReader();
  const std::vector<std::string> permissions = reader ? s.memberPermissions("system", *reader)
                                                      : std::vector<std::string>{};
  // Check yields an error when access is denied, so the true branch is the refusal. Without a
  // reader the permission list is empty, and the check still decides.
  if (authz::Check(ctx, kReadScope, systemResource(tenant), permissions)) return ErrMockForbidden();
  return tenantRecord(*t);
}

// The caller must already hold mux. Locking it again here would be undefined behaviour, since
// std::shared_mutex is not recursive.
Result<runtime::TenantList> mockAPIClient::listTenantsLocked(const Context& ctx) const {
  const mockState& s = state();
  const std::optional<std::string> reader = tenantReader();
  runtime::TenantList list;
  // An unknown caller gets an empty list and no error, unlike in GetTenant.
  if (!reader) return list;
  // Computed once before the loop, since the reader's system permissions are the same for each
  // tenant; only the resource name changes.
  const std::vector<std::string> permissions = s.memberPermissions("system", *reader);
  for (const MockTenant& t : s.Tenants) {
    if (t.Status == kDeleted) continue;
    if (authz::Check(ctx, kReadScope, systemResource(t.Name), permissions)) continue;
    list.Items.push_back(tenantRecord(t));
  }
  return list;
}

Result<runtime::TenantList> mockAPIClient::ListTenants(const Context& ctx, const Query&) const {
  std::shared_lock lock(state().mux);
  return listTenantsLocked(ctx);
}

// Narrows what the caller may read; naming a creator grants no access to that creator's tenants.
Result<runtime::TenantList> mockAPIClient::ListTenantsByCreator(const Context& ctx, std::string_view principal,
                                                               const Query&) const {
  std::shared_lock lock(state().mux);
  Result<runtime::TenantList> all = listTenantsLocked(ctx);
  if (!all.ok()) return all;
  runtime::TenantList list;
  for (runtime::Tenant& t : all->Items) {
    // The move takes from the local copy in all, not from the table.
    if (t.CreatedBy == principal) list.Items.push_back(std::move(t));
  }
  return list;
}

Error mockAPIClient::UpdateTenant(const Context&, std::string_view tenant, const std::optional<std::string>& status,
                                  std::optional<bool>) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr) return ErrMockNotFound();
  // An absent status changes nothing and still succeeds. DeletedAt is left alone even when a
  // deleted tenant gets a new status.
  if (status) t->Status = *status;
  return {};
}

Error mockAPIClient::UpdateTenantQoMetadata(const Context&, std::string_view tenant,
                                            const runtime::QoMetadata& metadata) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr) return ErrMockNotFound();
  t->qoMetadata = metadata;
  return {};
}

Error mockAPIClient::DeleteTenant(const Context&, std::string_view tenant) const {
  mockState& s = state();
  std::unique_lock lock(s.mux);
  MockTenant* t = s.getMockTenant(tenant);
  if (t == nullptr) return ErrMockNotFound();
  // Deleting an already deleted tenant succeeds again and overwrites the earlier time.
  t->DeletedAt = s.Now();
  t->Status = std::string(kDeleted);
  return {};
}

// The invitation is the group-member addition itself.
Result<trova::GroupMember> mockAPIClient::AdminInvite(const Context& ctx, std::string_view tenant,
                                                      std::string_view group, std::string_view member) const {
  return AddGroupMember(ctx, tenant, group, member);
}

}  // namespace lib::tavrin::identity::mocks
