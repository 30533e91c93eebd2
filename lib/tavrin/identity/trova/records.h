// The records the Trova administration operations answer with (groups,
// roles, members, apps, keys, service accounts, identity providers) and the
// token record, with their JSON forms. Records with a form of their own are
// read into a fresh record: members matched without regard to case (an exact
// match first), unknown ones skipped, a failed read leaving the target as it
// was, and the fields marked "kept" keeping their value when read empty.
// Thread-safe: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "lib/tavrin/identity/runtime/date_time.h"
#include "lib/tavrin/identity/runtime/model.h"
#include "lib/tavrin/identity/trova/claims_signer.h"

namespace lib::tavrin::identity::trova {

using runtime::DateTime;
// A list that may be absent (written null) or present and empty (written []).
using TextList = std::optional<std::vector<std::string>>;
using TextMap = std::optional<std::map<std::string, std::string>>;

struct Group {
  std::string Tenant, Name;
  DateTime CreatedAt;
  std::string CreatedBy;
  int64_t MemberCount = 0, RoleCount = 0;
  std::string DisplayName, Description;  // omitted when empty; kept
  bool operator==(const Group&) const = default;
};

struct ResourceGroup {
  std::string Tenant, Rg;
  DateTime CreatedAt;
  std::string CreatedBy;
  bool operator==(const ResourceGroup&) const = default;
};

struct GroupMember {
  std::string Tenant, Group, Principal;
  DateTime AddedAt;
  std::string AddedBy;
  bool operator==(const GroupMember&) const = default;
};

struct ResourceGroupMember {
  std::string Tenant, RgID, Principal;  // RgID: "rgId"
  DateTime AddedAt;
  std::string AddedBy;
  bool operator==(const ResourceGroupMember&) const = default;
};

struct GroupRole {
  std::string Tenant, Group, Role;
  DateTime AddedAt;
  std::string AddedBy;
  bool operator==(const GroupRole&) const = default;
};

struct Role {
  std::string Tenant, Name;
  DateTime CreatedAt;
  std::string CreatedBy;
  TextList Permissions;
  std::string DisplayName, Description;  // omitted when empty; kept
  bool operator==(const Role&) const = default;
};

struct RolePermission {
  std::string Tenant, Role, Permission;
  DateTime AddedAt;
  std::string AddedBy;
  bool operator==(const RolePermission&) const = default;
};

struct Member {
  std::string Tenant, Name;
  DateTime AddedAt;
  std::string AddedBy;
  DateTime RevokedAt;     // always written
  std::string RevokedBy;  // omitted when empty
  TextMap Profile;
  bool operator==(const Member&) const = default;
};

// "expires_in" is whole seconds: written truncated toward zero.
struct TokenInfo {
  std::string AccessToken, TokenType;
  std::chrono::nanoseconds ExpiresIn{0};
  std::string Scope;  // omitted when empty; kept
  bool operator==(const TokenInfo&) const = default;
};

struct Subscription {
  std::string Tenant, App, Principal;
  TextList AppPermissions, UserPermissions;
  DateTime CreatedAt;
  std::string CreatedBy;
  bool operator==(const Subscription&) const = default;
};

// Written with every member, in an order of its own.
struct App {
  std::string Name, Tenant, Principal;
  TextList RedirectUris;
  DateTime CreatedAt;
  std::string CreatedBy, ClientId, ClientSecret, ClientSecretId;
  DateTime ClientSecretExpiresAt;
  std::string Title, Description;
  TextList GrantTypes;
  std::string Kind;
  bool operator==(const App&) const = default;
};

// The one record that carries an app secret in plain; texts omitted when empty.
struct AppSecretWithPlainSecretString {
  std::string AppName, Tenant, SecretID;
  DateTime CreatedAt;
  std::string CreatedBy, PlainSecret;
  DateTime ExpiresAt;
  bool operator==(const AppSecretWithPlainSecretString&) const = default;
};

struct AppSecret {
  DateTime CreatedAt;
  std::string CreatedBy;  // omitted when empty
  DateTime ExpiresAt;
  std::string SecretID;  // "secretId", omitted when empty
  bool operator==(const AppSecret&) const = default;
};

struct ApiKey {
  std::string Name, Tenant, ClientId, ID;
  TextList Permissions;
  DateTime ExpiresAt;
  std::string CreatedBy;
  DateTime CreatedAt, RotatedAt;
  bool operator==(const ApiKey&) const = default;
};

// A newly created key: the key's members, then "token".
struct ApiKeySecret {
  std::string Name, Tenant, ClientId, ID;
  TextList Permissions;
  DateTime ExpiresAt;
  std::string CreatedBy;
  DateTime CreatedAt, RotatedAt;
  std::string Token;
  bool operator==(const ApiKeySecret&) const = default;
};

// Pages: "items" and "nextLink" (null on the last page).
using GroupList = runtime::Page<Group>;
using GroupMemberList = runtime::Page<GroupMember>;
using GroupRoleList = runtime::Page<GroupRole>;
using MemberList = runtime::Page<Member>;
using RoleList = runtime::Page<Role>;
using RolePermissionList = runtime::Page<RolePermission>;
using ResourceGroupList = runtime::Page<ResourceGroup>;
using ResourceGroupMemberList = runtime::Page<ResourceGroupMember>;
using AppList = runtime::Page<App>;
using SubscriptionList = runtime::Page<Subscription>;
using ApiKeyList = runtime::Page<ApiKey>;

struct AppSecretList {
  std::vector<AppSecret> Items;
  bool operator==(const AppSecretList&) const = default;
};

struct ImmutableApp {
  TextList AppPermissions;
  std::string Name, Principal;  // omitted when empty
  bool SystemApp = false;       // omitted when false
  TextList UserPermissions;
  bool operator==(const ImmutableApp&) const = default;
};
struct ImmutableApps {
  std::vector<ImmutableApp> Items;
  bool operator==(const ImmutableApps&) const = default;
};

struct ServiceAccount {
  std::string AppName, AppTenant;
  TextList DefaultPermissions;  // "defaultpermissions"
  TextMap Labels;
  std::string Name;
  TextList Permissions;
  std::string Principal, PrincipalKind;
  TextList SystemPermissions;
  bool operator==(const ServiceAccount&) const = default;
};
using ServiceAccountList = runtime::Page<ServiceAccount>;

struct ServiceAccountPeer {
  std::string Principal;
  TextList Permissions;
  std::string Tenant;
  bool operator==(const ServiceAccountPeer&) const = default;
};
// Written and read as a bare JSON array.
using ServiceAccountPeers = std::vector<ServiceAccountPeer>;

struct PrincipalKey {
  ECJwk Key;
  std::string Status, CreatedBy;
  DateTime CreatedAt;
  std::string UpdatedBy;
  DateTime UpdatedAt;
  bool operator==(const PrincipalKey&) const = default;
};

// Every member omitted when empty.
struct CreateAppBody {
  std::string Name, Principal;
  TextList RedirectUris;
  std::string Title, Description, Kind;
  bool operator==(const CreateAppBody&) const = default;
};

struct IdentityProviderBodyConfig {
  std::optional<std::string> Certificate, EmailAttribute, EntityDescriptor;
  std::string FirstNameAttribute, LastNameAttribute;  // omitted when empty
  std::optional<std::string> Method, SingleSignOnServiceURL;
  bool operator==(const IdentityProviderBodyConfig&) const = default;
};

struct IdentityProviderBodyJit {
  bool Enabled = false;  // omitted when false
  std::vector<Group> Groups;
  bool operator==(const IdentityProviderBodyJit&) const = default;
};

struct IdentityProviderBody {
  std::optional<IdentityProviderBodyConfig> Config;  // null when absent
  DateTime CreatedAt;
  std::string CreatedBy, Description;  // omitted when empty
  bool Enabled = false;                // omitted when false
  std::optional<std::string> ID;
  std::optional<IdentityProviderBodyJit> Jit;  // omitted when absent
  std::optional<std::string> Kind, Title;
  bool operator==(const IdentityProviderBody&) const = default;
};

// JSON forms; write a value with lib::json::Escape::kRecord. A read failure
// returns the reader's error and leaves out unchanged.
#define AMBRY_TROVA_RECORD_JSON(T)              \
  lib::json::Value MarshalJSON(const T& record); \
  Error UnmarshalJSON(const lib::json::Value& v, T& out);
AMBRY_TROVA_RECORD_JSON(Group)
AMBRY_TROVA_RECORD_JSON(ResourceGroup)
AMBRY_TROVA_RECORD_JSON(GroupMember)
AMBRY_TROVA_RECORD_JSON(ResourceGroupMember)
AMBRY_TROVA_RECORD_JSON(GroupRole)
AMBRY_TROVA_RECORD_JSON(Role)
AMBRY_TROVA_RECORD_JSON(RolePermission)
AMBRY_TROVA_RECORD_JSON(Member)
AMBRY_TROVA_RECORD_JSON(TokenInfo)
AMBRY_TROVA_RECORD_JSON(Subscription)
AMBRY_TROVA_RECORD_JSON(App)
AMBRY_TROVA_RECORD_JSON(AppSecretWithPlainSecretString)
AMBRY_TROVA_RECORD_JSON(AppSecret)
AMBRY_TROVA_RECORD_JSON(ApiKey)
AMBRY_TROVA_RECORD_JSON(ApiKeySecret)
AMBRY_TROVA_RECORD_JSON(GroupList)
AMBRY_TROVA_RECORD_JSON(GroupMemberList)
AMBRY_TROVA_RECORD_JSON(GroupRoleList)
AMBRY_TROVA_RECORD_JSON(MemberList)
AMBRY_TROVA_RECORD_JSON(RoleList)
AMBRY_TROVA_RECORD_JSON(RolePermissionList)
AMBRY_TROVA_RECORD_JSON(ResourceGroupList)
AMBRY_TROVA_RECORD_JSON(ResourceGroupMemberList)
AMBRY_TROVA_RECORD_JSON(AppList)
AMBRY_TROVA_RECORD_JSON(SubscriptionList)
AMBRY_TROVA_RECORD_JSON(ApiKeyList)
AMBRY_TROVA_RECORD_JSON(ServiceAccountList)
AMBRY_TROVA_RECORD_JSON(AppSecretList)
AMBRY_TROVA_RECORD_JSON(ImmutableApp)
AMBRY_TROVA_RECORD_JSON(ImmutableApps)
AMBRY_TROVA_RECORD_JSON(ServiceAccount)
AMBRY_TROVA_RECORD_JSON(ServiceAccountPeer)
AMBRY_TROVA_RECORD_JSON(ServiceAccountPeers)
AMBRY_TROVA_RECORD_JSON(PrincipalKey)
AMBRY_TROVA_RECORD_JSON(CreateAppBody)
AMBRY_TROVA_RECORD_JSON(IdentityProviderBodyConfig)
AMBRY_TROVA_RECORD_JSON(IdentityProviderBodyJit)
AMBRY_TROVA_RECORD_JSON(IdentityProviderBody)
AMBRY_TROVA_RECORD_JSON(ECJwk)
#undef AMBRY_TROVA_RECORD_JSON

}  // namespace lib::tavrin::identity::trova
