// mockAPIClient: the in-memory identity service of development mode. It
// answers the runtime-client operations of the authentication road and the
// administration operations of the Trova client (same names, arguments and
// results) from tables held in memory; nothing is stored or sent anywhere.
// A clone (CloneWithToken) shares the state with the client it came from
// and carries its own token, fixed when it is made.
// Thread-safe: every operation may be called concurrently on one client
// and on its clones; each takes the shared state's lock once, for its
// whole run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/request.h"
#include "lib/runtime/clock.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/identity/mocks/errors.h"
#include "lib/tavrin/identity/mocks/records.h"
#include "lib/tavrin/identity/mocks/state.h"
#include "lib/tavrin/identity/runtime/model.h"
#include "lib/tavrin/identity/trova/claims_signer.h"
#include "lib/tavrin/identity/trova/permission_list.h"
#include "lib/tavrin/identity/trova/records.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace lib::tavrin::identity::mocks {

class mockAPIClient : public trova::RuntimeClient,
                      public trova::MockTenantSource,
                      public std::enable_shared_from_this<mockAPIClient> {
 public:
  using Query = std::optional<std::vector<httpx::Params>>;
  using Attributes = std::optional<std::vector<std::map<std::string, std::string>>>;

  // Made by NewMockClientWithPrincipal and the clones.
  mockAPIClient(std::shared_ptr<mockState> state, std::string token);

  // The token this client acts with.
  const std::string& Token() const { return token_; }

  // Cloning. A clone holds the same state; what one changes every other
  // sees at once.
  std::shared_ptr<trova::RuntimeClient> CloneWithToken(std::string_view token) const override;
  // An equal clone: the tenant is not recorded.
  std::shared_ptr<trova::RuntimeClient> CloneWithTenant(std::string_view tenant) const override;
  // The client itself.
  std::shared_ptr<mockAPIClient> CloneWithAudience(const std::vector<std::string>& audience);
  // Always an empty list.
  Result<std::vector<std::string>> Audience(std::string_view tenant = {}) const;
  // Ignored: nothing goes over the network.
  void SetHTTPClient(httpx::Client* client);

  // Whether some principal holds exactly this token.
  bool IsMockToken(std::string_view token) const override;
  // (found, tenant): the first path segment, reconciled with the bearer
  // token's tenant claim when the request carries one.
  std::pair<bool, std::string> GetMockTenantFromRequest(const lib::http::Request& request) const override;

  // Token validation.
  Result<runtime::ValidateInfo> ValidateToken(
      const Context& ctx, std::string_view tenant,
      const std::optional<std::vector<std::string>>& include = std::nullopt) override;
  // Reads the principal name from ctx.
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context& ctx,
                                                                  std::string_view tenant) override;
  Result<trova::TrovaPublicKeys> GetTrovaSigningKeys(const Context& ctx) override;
  Result<trova::TokenInfo> CreateToken(const Context& ctx, std::string_view client_id,
                                       std::string_view client_secret, std::string_view grant_type) const;
  Result<trova::TokenInfo> CreateTenantToken(const Context& ctx, std::string_view tenant,
                                             std::string_view client_id, std::string_view client_secret,
                                             std::string_view grant_type) const;
  Result<trova::TokenInfo> CreateTokenFromClientAssertion(const Context& ctx, const trova::ClaimsSigner& signer,
                                                          std::string_view principal) const;
  Result<trova::TokenInfo> CreateTenantTokenFromClientAssertion(const Context& ctx, std::string_view tenant,
                                                                const trova::ClaimsSigner& signer,
                                                                std::string_view principal) const;
  Result<trova::TokenInfo> TokenExchange(const Context& ctx, std::string_view tenant,
                                         std::string_view subject_token, std::string_view actor_token) const;

  // Tenants.
  Result<runtime::Tenant> CreateTenant(const Context& ctx, std::string_view tenant,
                                       const std::optional<std::string>& creator = std::nullopt,
                                       std::optional<bool> lightweight = std::nullopt) const;
  Result<runtime::Tenant> CreateTenantWithQoMetadata(const Context& ctx, std::string_view tenant,
                                                     const std::optional<std::string>& creator,
                                                     std::optional<bool> lightweight,
                                                     const runtime::QoMetadata& metadata) const;
  Result<runtime::Tenant> GetTenant(const Context& ctx, std::string_view tenant) const;
  Result<runtime::TenantList> ListTenants(const Context& ctx, const Query& query = std::nullopt) const;
  Result<runtime::TenantList> ListTenantsByCreator(const Context& ctx, std::string_view principal,
                                                   const Query& query = std::nullopt) const;
  Error UpdateTenant(const Context& ctx, std::string_view tenant, const std::optional<std::string>& status,
                     std::optional<bool> lightweight = std::nullopt) const;
  Error UpdateTenantQoMetadata(const Context& ctx, std::string_view tenant,
                               const runtime::QoMetadata& metadata) const;
  Error DeleteTenant(const Context& ctx, std::string_view tenant) const;
  Result<trova::GroupMember> AdminInvite(const Context& ctx, std::string_view tenant, std::string_view group,
                                         std::string_view member) const;

  // Tenant members.
  Result<trova::Member> AddMember(const Context& ctx, std::string_view tenant, std::string_view member) const;
  Result<trova::Member> GetMember(const Context& ctx, std::string_view tenant, std::string_view member) const;
  Result<trova::MemberList> ListMembers(const Context& ctx, std::string_view tenant,
                                        const Query& query = std::nullopt) const;
  Error RemoveMember(const Context& ctx, std::string_view tenant, std::string_view member) const;

  // Groups, their members and roles.
  Result<trova::Group> CreateGroup(const Context& ctx, std::string_view tenant, std::string_view group,
                                   const Attributes& attributes = std::nullopt) const;
  Result<trova::Group> GetGroup(const Context& ctx, std::string_view tenant, std::string_view group) const;
  Result<trova::GroupList> ListGroups(const Context& ctx, std::string_view tenant,
                                      const Query& query = std::nullopt) const;
  Error DeleteGroup(const Context& ctx, std::string_view tenant, std::string_view group) const;
  Result<trova::GroupMember> AddGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                            std::string_view member) const;
  Result<trova::GroupMember> GetGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                            std::string_view member) const;
  Result<trova::GroupMemberList> ListGroupMembers(const Context& ctx, std::string_view tenant,
                                                  std::string_view group, const Query& query = std::nullopt) const;
  Error RemoveGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                          std::string_view member) const;
  Result<trova::GroupRole> AddGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                                        std::string_view role) const;
  Result<trova::GroupRoleList> ListGroupRoles(const Context& ctx, std::string_view tenant, std::string_view group,
                                              const Query& query = std::nullopt) const;
  Error RemoveGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                        std::string_view role) const;

  // Roles and their permissions.
  Result<trova::Role> CreateRole(const Context& ctx, std::string_view tenant, std::string_view role,
                                 const Attributes& attributes = std::nullopt) const;
  Result<trova::Role> CreateRoleWithPermissions(const Context& ctx, std::string_view tenant, std::string_view role,
                                                const std::vector<std::string>& permissions,
                                                const Attributes& attributes = std::nullopt) const;
  Result<trova::Role> GetRole(const Context& ctx, std::string_view tenant, std::string_view role) const;
  Result<trova::RoleList> ListRoles(const Context& ctx, std::string_view tenant,
                                    const Query& query = std::nullopt) const;
  Error DeleteRole(const Context& ctx, std::string_view tenant, std::string_view role) const;
  Result<trova::GroupList> ListRoleGroups(const Context& ctx, std::string_view tenant, std::string_view role,
                                          const Query& query = std::nullopt) const;
  Result<trova::RolePermission> AddRolePermission(const Context& ctx, std::string_view tenant,
                                                  std::string_view role, std::string_view permission) const;
  Error RemoveRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                             std::string_view permission) const;

  // What a member holds in a tenant; never 404.
  Result<trova::GroupList> ListMemberGroups(const Context& ctx, std::string_view tenant, std::string_view member,
                                            const Query& query = std::nullopt) const;
  Result<trova::RoleList> ListMemberRoles(const Context& ctx, std::string_view tenant, std::string_view member,
                                          const Query& query = std::nullopt) const;
  // Fails with ErrNoTokenSet when this client acts with no token.
  Result<trova::PermissionList> ListMemberPermissions(const Context& ctx, std::string_view tenant,
                                                      std::string_view member,
                                                      const Query& query = std::nullopt) override;

 private:
  mockState& state() const { return *state_; }
  // The name whose system permissions decide a tenant read (callers hold
  // mux); none when this client's token names nobody.
  std::optional<std::string> tenantReader() const;
  // GetTenant's and ListTenants' answers of a tenant entry.
  static runtime::Tenant tenantRecord(const MockTenant& t);
  Result<runtime::TenantList> listTenantsLocked(const Context& ctx) const;
  trova::TokenInfo tokenInfo(std::string_view grant_type) const;

  std::shared_ptr<mockState> state_;
  const std::string token_;  // this client's alone

 public:
  // Applications, subscriptions, principals, resource groups, Okta and unimplemented operations.
};

// A client acting with the principal's token (none: an empty principal).
// The lists are taken as given, duplicates included; clock gives "now".
std::shared_ptr<mockAPIClient> NewMockClientWithPrincipal(
    std::optional<MockPrincipal> principal, std::vector<MockTenant> tenants = {},
    std::vector<MockPrincipal> principals = {}, std::vector<MockGroup> groups = {},
    std::vector<MockRole> roles = {},
    std::shared_ptr<const lib::runtime::Clock> clock = lib::runtime::SystemClock());

}  // namespace lib::tavrin::identity::mocks
