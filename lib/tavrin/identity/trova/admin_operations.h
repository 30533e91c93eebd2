// The administration requests of the Trova client, one row each: the name
// it is traced and logged under, method, path under "/identity/<version>/"
// (each "%s" one escaped name), whose tenant prefixes it, the statuses it
// accepts and whether a listing follows next links. The client sends from
// this table.
// Thread-safe: constant data.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace lib::tavrin::identity::trova {

enum class AdminTenant { kCaller, kSystem };

enum class AdminID {
  kCreateGroup,
  kGetGroup,
  kListGroups,
  kUpdateGroup,
  kDeleteGroup,
  kAddGroupMember,
  kAdminInvite,
  kGetGroupMember,
  kListGroupMembers,
  kRemoveGroupMember,
  kAddMember,
  kGetMember,
  kListMembers,
  kRemoveMember,
  kListMemberGroups,
  kListMemberRoles,
  kCreateRole,
  kGetRole,
  kListRoles,
  kUpdateRole,
  kDeleteRole,
  kListRoleGroups,
  kAddGroupRole,
  kGetGroupRole,
  kListGroupRoles,
  kRemoveGroupRole,
  kAddRolePermission,
  kGetRolePermission,
  kListRolePermissions,
  kRemoveRolePermission,
  kCreateTrovaResourceGroup,
  kGetTrovaResourceGroup,
  kListTrovaResourceGroups,
  kDeleteTrovaResourceGroup,
  kAddTrovaResourceGroupMember,
  kGetTrovaResourceGroupMember,
  kListTrovaResourceGroupMembers,
  kRemoveTrovaResourceGroupMember,
  kCreateTenant,
  kGetTenant,
  kListTenants,
  kDeleteTenant,
  kUpdateTenant,
  kCreateApp,
  kCreateAppAsAdmin,
  kGetApp,
  kGetAppAsAdmin,
  kListApps,
  kDeleteApp,
  kUpdateApp,
  kUpdateAppAsAdmin,
  kCreateAppSecret,
  kListAppSecrets,
  kDeleteAppSecret,
  kCreateSubscription,
  kGetSubscription,
  kListSubscriptions,
  kListAppSubscriptions,
  kDeleteSubscription,
  kListImmutableApps,
  kListImmutableAppPeers,
  kListServiceAccounts,
  kListServiceAccountPeers,
  kCreatePrincipal,
  kGetPrincipal,
  kListPrincipals,
  kDeletePrincipal,
  kUpdatePassword,
  kAddPrincipalPublicKey,
  kGetPrincipalPublicKeys,
  kGetPrincipalPublicKey,
  kUpdatePrincipalPublicKey,
  kDeletePrincipalPublicKey,
  kCreateKey,
  kGetKey,
  kListKeys,
  kDeleteKey,
  kUpdateKey,
  kCreateIdentityProvider,
  kGetIdentityProvider,
  kListIdentityProvider,
  kDeleteIdentityProvider,
  kUpdateIdentityProvider,
};

struct AdminOperation {
  AdminID id;
  std::string_view name;  // of the span, completion log entry and metric
  std::string_view method;
  std::string_view path;
  AdminTenant tenant;
  std::array<int, 2> accepted;  // 0: unused; none: any 2xx for PATCH, 200 and 204 for PUT
  bool pages;
};

std::span<const AdminOperation> AdminOperations();
const AdminOperation& AdminOperationOf(AdminID id);

}  // namespace lib::tavrin::identity::trova
