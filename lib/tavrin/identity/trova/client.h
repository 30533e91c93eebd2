// Client: the Trova client the system holds. Built from a server
// configuration, it carries the API and auth addresses and its HTTP core,
// implements RuntimeClient, sends the token and device-code requests of the
// auth endpoint as form POSTs (keys in ascending order) from the operation
// table, and the administration requests from theirs. Tenants are "system"
// or tenant names; path arguments are one escaped segment each.
// Not thread-safe for the administration calls and ListMemberPermissions:
// each sets the core's current tenant, so one client object serves one task
// at a time; concurrent tasks each use a clone (CloneWithToken,
// CloneWithTenant). The other reads may run concurrently.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/tavrin/identity/authn/local_validation.h"
#include "lib/tavrin/identity/cfg/server_config.h"
#include "lib/tavrin/identity/trova/admin_operations.h"
#include "lib/tavrin/identity/trova/api_client.h"
#include "lib/tavrin/identity/trova/claims_signer.h"
#include "lib/tavrin/identity/trova/operations.h"
#include "lib/tavrin/identity/trova/records.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace lib::tavrin::identity::trova {

// Six hours converts implicitly to finer units without loss (21600 seconds). The reverse, seconds
// to hours, does not compile without a duration_cast, so code comparing this with the retry
// interval works in seconds.
inline constexpr std::chrono::hours DefaultFetchInterval{6};
// Kept in seconds because it is a fraction of an hour: 360 of these fit in one
// DefaultFetchInterval.
inline constexpr std::chrono::seconds DefaultRetryInterval{60};

// An aggregate whose members all have defaults, so a caller can name just what it sets:
// ServerOptions{.Tenant = "acme"} leaves the other strings empty, the flag false and both pointers
// null.
struct ServerOptions {
  std::string Scheme{}, Host{}, Port{}, AuthHost{}, AuthPort{}, Tenant{}, Region{};
  bool EnableMultiRegion = false;
  // Test and wiring hooks of the core (none: the shared ones).
  httpx::Client* Via = nullptr;
  // Like Via, a plain pointer: the options do not own the object, and copying them copies the
  // address. The caller keeps both objects alive for as long as a core that was given them can
  // still use them.
  RequestCache* Requests = nullptr;
};

// Passed to Validate in a vector that defaults to empty, so a caller with no options need not
// build one. The handler pointer is borrowed, and because it is not const, concurrent validations
// given the same handler share one mutable object.
struct ValidateOptions {
  std::string Tenant;
  authn::LocalValidationHandler* LocalValidationHandler = nullptr;  // none: remote validation only
};

// All seven members are optional strings, so an absent value stays distinct from an empty one. The
// defaulted comparison keeps that difference: a Country of none is not equal to a Country of "".
struct UserCodeValidateInfo {
  std::optional<std::string> Country, Device, IPAddress, Principal, Scope, Tenant, UserCode;
  bool operator==(const UserCodeValidateInfo&) const = default;
};
// Lives in the namespace of its output type, so an unqualified call from a generic JSON reader
// finds it by argument-dependent lookup. Read out only after checking the returned Error, since
// the signature promises nothing about it on failure.
Error UnmarshalJSON(const lib::json::Value& v, UserCodeValidateInfo& out);

// Copying is the implicit memberwise kind: the strings and audiences are duplicated, but the copy
// points to the same core. A plain copy therefore still shares the current tenant with its source
// and does not separate two concurrent tasks; the token and tenant clones are for that.
class Client : public RuntimeClient {
 public:
  // The result is typed as the RuntimeClient interface, so the administration methods below are
  // out of reach through it without a cast to Client. The returned pointer owns the clone.
  std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view tenant) const override;
  // Leaves this object's own members unchanged, being const, so the caller must use the returned
  // client to act with the new token; dropping the result has no use.
  std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view token) const override;
  // This and the next three overrides are not const, unlike the administration calls, so they
  // cannot be called through a const Client.
  Result<TrovaPublicKeys> GetTrovaSigningKeys(const Context& ctx) override;
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context& ctx,
                                                                  std::string_view tenant) override;
  // The query type is written out because the alias Query is declared further down in the class;
  // it is the same type, so a Query can be passed. Default arguments of virtual functions are
  // chosen by the static type of the caller's object, so keep this default equal to the
  // interface's.
  Result<PermissionList> ListMemberPermissions(
      const Context& ctx, std::string_view tenant, std::string_view member,
      const std::optional<std::vector<httpx::Params>>& query = std::nullopt) override;
  // An include of none and an engaged but empty vector are different values, so pass none when no
  // choice is meant. The default is again picked by the static type, not by the override that
  // runs.
  Result<runtime::ValidateInfo> ValidateToken(
      const Context& ctx, std::string_view tenant,
      const std::optional<std::vector<std::string>>& include = std::nullopt) override;

  // Local validation first, then Trova's answer for a copy of this client
  // with token (the first option counts).
  Result<runtime::ValidateInfo> Validate(const Context& ctx, std::string_view token,
                                         const std::vector<ValidateOptions>& options = {}) const;

  // Shares the core; assertions name these audiences.
  Client CloneWithAudience(const std::vector<std::string>& audience) const;
  // Without an argument the tenant arrives as an empty view, not as "system". The result can be an
  // error, so check it before using the list.
  Result<std::vector<std::string>> Audience(std::string_view tenant = {}) const;

  // The last three parameters are all string views, so the compiler accepts them in any order.
  // Keep to id, secret, grant type.
  Result<TokenInfo> CreateToken(const Context& ctx, std::string_view client_id, std::string_view client_secret,
                                std::string_view grant_type) const;
  // The tenant comes before the client id, shifting the other arguments by one against
  // CreateToken: ("id", "secret", "type") there becomes ("acme", "id", "secret", "type") here.
  Result<TokenInfo> CreateTenantToken(const Context& ctx, std::string_view tenant, std::string_view client_id,
                                      std::string_view client_secret, std::string_view grant_type) const;
  // Takes a signer where CreateToken takes a client secret. The private method of the same name,
  // but with a small first letter, has an operation id and a tenant as well, so the two public
  // forms can share it.
  Result<TokenInfo> CreateTokenFromClientAssertion(const Context& ctx, const ClaimsSigner& signer,
                                                   std::string_view principal) const;
  // The signer is borrowed by reference, so it must stay alive until the call returns.
  Result<TokenInfo> CreateTenantTokenFromClientAssertion(const Context& ctx, std::string_view tenant,
                                                         const ClaimsSigner& signer,
                                                         std::string_view principal) const;
  // Both tokens are plain string views next to each other. Swapping them compiles and asks for a
  // token with the subject and the actor reversed.
  Result<TokenInfo> TokenExchange(const Context& ctx, std::string_view tenant, std::string_view subject_token,
                                  std::string_view actor_token) const;
  // Success does not promise that a given field is present, as each member of the result is
  // optional. Test Principal or Tenant before reading it.
  Result<UserCodeValidateInfo> ValidateUserCode(const Context& ctx, std::string_view tenant,
                                                std::string_view code) const;
  // The decision has no default, so a caller must state it. The returned Error tells how the
  // request went and does not repeat the decision.
  Error ConsentUserCode(const Context& ctx, std::string_view tenant, std::string_view code, bool consent) const;

  // Administration. A query of none follows every next link; given (even
  // empty), only its first set is sent and the first page returned as is.
  // Attributes: of the first map only "displayName" and "description".
  using Query = std::optional<std::vector<httpx::Params>>;
  using Attributes = std::optional<std::vector<std::map<std::string, std::string>>>;

  // With attributes {{displayName: "Ops", owner: "x"}, {description: "y"}}, only displayName "Ops"
  // is sent: owner is not a known key, and the second map is not read.
  Result<Group> CreateGroup(const Context& ctx, std::string_view tenant, std::string_view group,
                            const Attributes& attributes = std::nullopt) const;
  Result<Group> GetGroup(const Context& ctx, std::string_view tenant, std::string_view group) const;
  // Passing {} as the query makes an optional of none, so all pages are gathered. To get just the
  // first page without parameters, pass an engaged empty vector, as in Query(std::in_place).
  Result<GroupList> ListGroups(const Context& ctx, std::string_view tenant, const Query& query = std::nullopt) const;
  // Both texts are required arguments of one type, so their order matters and a caller must decide
  // on each. An empty string is a value, not the same as none. The changed record is not returned;
  // GetGroup reads it.
  Error UpdateGroup(const Context& ctx, std::string_view tenant, std::string_view group,
                    const std::optional<std::string>& display_name,
                    const std::optional<std::string>& description) const;
  Error DeleteGroup(const Context& ctx, std::string_view tenant, std::string_view group) const;

  // The group comes before the member throughout these calls, and both are string views, so a
  // swapped pair compiles and names the wrong objects.
  Result<GroupMember> AddGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                     std::string_view member) const;
  // Has the same parameters and result as AddGroupMember but is a separate call. The compiler
  // cannot tell a mix-up of the two, so choose by name.
  Result<GroupMember> AdminInvite(const Context& ctx, std::string_view tenant, std::string_view group,
                                  std::string_view member) const;
  Result<GroupMember> GetGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                     std::string_view member) const;
  Result<GroupMemberList> ListGroupMembers(const Context& ctx, std::string_view tenant, std::string_view group,
                                           const Query& query = std::nullopt) const;
  Error RemoveGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                          std::string_view member) const;

  Result<Member> AddMember(const Context& ctx, std::string_view tenant, std::string_view member) const;
  Result<Member> GetMember(const Context& ctx, std::string_view tenant, std::string_view member) const;
  Result<MemberList> ListMembers(const Context& ctx, std::string_view tenant, const Query& query = std::nullopt) const;
  Error RemoveMember(const Context& ctx, std::string_view tenant, std::string_view member) const;
  // The reverse view of ListGroupMembers: it starts from one member and yields groups, so its
  // result is a GroupList rather than a GroupMemberList.
  Result<GroupList> ListMemberGroups(const Context& ctx, std::string_view tenant, std::string_view member,
                                     const Query& query = std::nullopt) const;
  Result<RoleList> ListMemberRoles(const Context& ctx, std::string_view tenant, std::string_view member,
                                   const Query& query = std::nullopt) const;

  // CreateRole is CreateRoleWithPermissions without permissions; both are
  // named "CreateRole".
  Result<Role> CreateRole(const Context& ctx, std::string_view tenant, std::string_view role,
                          const Attributes& attributes = std::nullopt) const;
  // Permissions are a plain vector, not an optional: having none is written as an empty vector.
  // They stand before the attributes, which may be left out.
  Result<Role> CreateRoleWithPermissions(const Context& ctx, std::string_view tenant, std::string_view role,
                                         const std::vector<std::string>& permissions,
                                         const Attributes& attributes = std::nullopt) const;
  Result<Role> GetRole(const Context& ctx, std::string_view tenant, std::string_view role) const;
  Result<RoleList> ListRoles(const Context& ctx, std::string_view tenant, const Query& query = std::nullopt) const;
  // As with UpdateGroup, the display name comes first and the description second, and no record
  // comes back.
  Error UpdateRole(const Context& ctx, std::string_view tenant, std::string_view role,
                   const std::optional<std::string>& display_name,
                   const std::optional<std::string>& description) const;
  Error DeleteRole(const Context& ctx, std::string_view tenant, std::string_view role) const;
  // Starts from a role and yields groups; ListGroupRoles goes the other way and yields GroupRole
  // records.
  Result<GroupList> ListRoleGroups(const Context& ctx, std::string_view tenant, std::string_view role,
                                   const Query& query = std::nullopt) const;

  // Ties two existing names together by position, group first and role second. The removal takes
  // them in the same order.
  Result<GroupRole> AddGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                                 std::string_view role) const;
  Result<GroupRole> GetGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                                 std::string_view role) const;
  Result<GroupRoleList> ListGroupRoles(const Context& ctx, std::string_view tenant, std::string_view group,
                                       const Query& query = std::nullopt) const;
  Error RemoveGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                        std::string_view role) const;

  // Handles one permission per call. Several calls are separate requests, so a failure part way
  // leaves the earlier ones applied; CreateRoleWithPermissions takes a whole list at creation
  // instead.
  Result<RolePermission> AddRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                                           std::string_view permission) const;
  Result<RolePermission> GetRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                                           std::string_view permission) const;
  Result<RolePermissionList> ListRolePermissions(const Context& ctx, std::string_view tenant, std::string_view role,
                                                 const Query& query = std::nullopt) const;
  Error RemoveRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                             std::string_view permission) const;

  // Use this when an existing group should count as a failure. The ensuring call below also covers
  // a race: if two callers both get 404 and both create, the one answered 409 still succeeds.
  Result<ResourceGroup> CreateTrovaResourceGroup(const Context& ctx, std::string_view tenant,
                                                 std::string_view rg) const;
  // The get, then on 404 the create; a create answered 409 also succeeds.
  Error EnsureTrovaResourceGroupExists(const Context& ctx, std::string_view tenant, std::string_view rg) const;
  Result<ResourceGroup> GetTrovaResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const;
  Result<ResourceGroupList> ListTrovaResourceGroups(const Context& ctx, std::string_view tenant,
                                                    const Query& query = std::nullopt) const;
  Error DeleteTrovaResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const;
  // Tenant, resource group and member are three string views in a row, widest scope first, and the
  // get and remove calls keep that order.
  Result<ResourceGroupMember> AddTrovaResourceGroupMember(const Context& ctx, std::string_view tenant,
                                                          std::string_view rg_id, std::string_view member) const;
  Result<ResourceGroupMember> GetTrovaResourceGroupMember(const Context& ctx, std::string_view tenant,
                                                          std::string_view rg_id, std::string_view member) const;
  Result<ResourceGroupMemberList> ListTrovaResourceGroupMembers(const Context& ctx, std::string_view tenant,
                                                                std::string_view rg_id,
                                                                const Query& query = std::nullopt) const;
  Error RemoveTrovaResourceGroupMember(const Context& ctx, std::string_view tenant, std::string_view rg_id,
                                       std::string_view member) const;

  // Tenants go to the tenant "system"; the one created or changed is named
  // in the body or path.
  Result<runtime::Tenant> CreateTenant(const Context& ctx, std::string_view tenant,
                                       const std::optional<std::string>& creator = std::nullopt,
                                       std::optional<bool> lightweight = std::nullopt) const;
  // Metadata is required here by reference, while the private createTenant takes it as a pointer,
  // so null can stand for the plain CreateTenant. The lightweight flag has three states: testing
  // the optional itself asks whether it was given, not whether it is true.
  Result<runtime::Tenant> CreateTenantWithQoMetadata(const Context& ctx, std::string_view tenant,
                                                     const std::optional<std::string>& creator,
                                                     std::optional<bool> lightweight,
                                                     const runtime::QoMetadata& metadata) const;
  // The argument is the tenant being looked up, not the one asked: GetTenant(ctx, "acme") asks the
  // tenant "system" about "acme".
  Result<runtime::Tenant> GetTenant(const Context& ctx, std::string_view tenant) const;
  Result<runtime::TenantList> ListTenants(const Context& ctx, const Query& query = std::nullopt) const;
  // created_by is added to a copy of the caller's query.
  Result<runtime::TenantList> ListTenantsByCreator(const Context& ctx, std::string_view principal,
                                                   const Query& query = std::nullopt) const;
  Error DeleteTenant(const Context& ctx, std::string_view tenant) const;
  // The status has no default, so changing just the lightweight flag means passing none for it
  // explicitly. An optional holding false is still a given value.
  Error UpdateTenant(const Context& ctx, std::string_view tenant, const std::optional<std::string>& status,
                     std::optional<bool> lightweight = std::nullopt) const;
  Error UpdateTenantQoMetadata(const Context& ctx, std::string_view tenant,
                               const runtime::QoMetadata& metadata) const;

  // App creations send all six members of body, redirectUris null when absent.
  Result<App> CreateApp(const Context& ctx, std::string_view tenant, const CreateAppBody& body) const;
  // Same parameters and result as CreateApp but a separate administration call, so switching
  // between them changes the request without any compile error.
  Result<App> CreateAppAsAdmin(const Context& ctx, std::string_view tenant, const CreateAppBody& body) const;
  Result<App> GetApp(const Context& ctx, std::string_view tenant, std::string_view app) const;
  // Has no tenant parameter, unlike GetApp: the one string is the app.
  Result<App> GetAppAsAdmin(const Context& ctx, std::string_view app) const;
  Result<AppList> ListApps(const Context& ctx, std::string_view tenant, const Query& query = std::nullopt) const;
  Error DeleteApp(const Context& ctx, std::string_view tenant, std::string_view app) const;
  // A 204 answer gives an empty App.
  Result<App> UpdateApp(const Context& ctx, std::string_view tenant, std::string_view app,
                        const TextList& redirect_uris) const;
  Result<App> UpdateAppAsAdmin(const Context& ctx, std::string_view tenant, std::string_view app,
                               const TextList& redirect_uris) const;
  // The returned record carries the plain secret, so take it from this answer and keep it out of
  // logs. ListAppSecrets returns a different type, AppSecretList.
  Result<AppSecretWithPlainSecretString> CreateAppSecret(const Context& ctx, std::string_view tenant,
                                                         std::string_view app) const;
  // Takes no query, so a caller cannot ask for a single page or pass filters.
  Result<AppSecretList> ListAppSecrets(const Context& ctx, std::string_view tenant, std::string_view app) const;
  // Expects the id of the secret, not its text.
  Error DeleteAppSecret(const Context& ctx, std::string_view tenant, std::string_view app,
                        std::string_view secret_id) const;

  // Both permission lists have the same type. Swapping them compiles and asks for app permissions
  // as user permissions and the reverse.
  Result<Subscription> CreateSubscription(const Context& ctx, std::string_view tenant, std::string_view app,
                                          const TextList& app_permissions, const TextList& user_permissions) const;
  // A subscription is addressed by its tenant and app together; no separate id is taken here or in
  // the deletion.
  Result<Subscription> GetSubscription(const Context& ctx, std::string_view tenant, std::string_view app) const;
  Result<SubscriptionList> ListSubscriptions(const Context& ctx, std::string_view tenant,
                                             const Query& query = std::nullopt) const;
  // Yields tenants, not Subscription records, for one app. ListSubscriptions takes a tenant alone
  // and yields the subscriptions.
  Result<runtime::TenantList> ListAppSubscriptions(const Context& ctx, std::string_view tenant, std::string_view app,
                                                   const Query& query = std::nullopt) const;
  Error DeleteSubscription(const Context& ctx, std::string_view tenant, std::string_view app) const;

  Result<ImmutableApps> ListImmutableApps(const Context& ctx) const;
  Result<ServiceAccountPeers> ListImmutableAppPeers(const Context& ctx, std::string_view app_principal) const;
  Result<ServiceAccountList> ListServiceAccounts(const Context& ctx, const Query& query = std::nullopt) const;
  // Returns the same type as ListImmutableAppPeers, so the result does not show which kind of name
  // was asked about.
  Result<ServiceAccountPeers> ListServiceAccountPeers(const Context& ctx, std::string_view account) const;

  // Principals belong to the tenant "system". A key of none is sent as null.
  Result<runtime::Principal> CreatePrincipal(const Context& ctx, std::string_view principal, std::string_view kind,
                                             const std::optional<ECJwk>& key) const;
  // The label sits between kind and key and is not optional: an empty label is passed on as a
  // value. Use CreatePrincipal when there is none.
  Result<runtime::Principal> CreatePrincipalWithLabel(const Context& ctx, std::string_view principal,
                                                      std::string_view kind, std::string_view label,
                                                      const std::optional<ECJwk>& key) const;
  Result<runtime::Principal> GetPrincipal(const Context& ctx, std::string_view principal) const;
  Result<runtime::PrincipalList> ListPrincipals(const Context& ctx, const Query& query = std::nullopt) const;
  Error DeletePrincipal(const Context& ctx, std::string_view principal) const;
  // The current password comes before the new one. Both are views, so a swap compiles and offers
  // the new password as the current one.
  Error UpdatePassword(const Context& ctx, std::string_view principal, std::string_view current_password,
                       std::string_view password) const;

  // The key is required here, whereas CreatePrincipal accepts none. A principal created without a
  // key can be given one later through this call.
  Result<PrincipalKey> AddPrincipalPublicKey(const Context& ctx, std::string_view principal, const ECJwk& key) const;
  Result<std::vector<PrincipalKey>> GetPrincipalPublicKeys(const Context& ctx, std::string_view principal) const;
  Result<PrincipalKey> GetPrincipalPublicKey(const Context& ctx, std::string_view principal,
                                             std::string_view key_id) const;
  // Changes the status and nothing else: there is no parameter for new key material. Replacing a
  // key takes an add and a deletion.
  Result<PrincipalKey> UpdatePrincipalPublicKey(const Context& ctx, std::string_view principal,
                                                std::string_view key_id, std::string_view status) const;
  // When replacing a key, add the new one first and delete the old one after, so the principal is
  // not left without a key if the second step fails.
  Error DeletePrincipalPublicKey(const Context& ctx, std::string_view principal, std::string_view key_id) const;

  // API keys; expiresAt is written in RFC 3339 with the fraction it needs.
  Result<ApiKeySecret> CreateKey(const Context& ctx, std::string_view tenant, std::string_view name,
                                 const TextList& permissions, const DateTime& expires_at) const;
  // Returns an ApiKey, while CreateKey returns an ApiKeySecret. Take the secret from the
  // creation's answer instead of counting on a later read.
  Result<ApiKey> GetKey(const Context& ctx, std::string_view tenant, std::string_view key) const;
  Result<ApiKeyList> ListKeys(const Context& ctx, std::string_view tenant, const Query& query = std::nullopt) const;
  Error DeleteKey(const Context& ctx, std::string_view tenant, std::string_view key) const;
  // Accepts permissions alone, so the name and the expiry cannot be changed through it.
  Result<ApiKey> UpdateKey(const Context& ctx, std::string_view tenant, std::string_view key,
                           const TextList& permissions) const;

  Result<IdentityProviderBody> CreateIdentityProvider(const Context& ctx, std::string_view tenant,
                                                      const IdentityProviderBody& body) const;
  // Yields the same record type the update takes, so a caller can read, edit and send it back.
  // Keep the id in the edited record, as the update has no provider argument.
  Result<IdentityProviderBody> GetIdentityProvider(const Context& ctx, std::string_view tenant,
                                                   std::string_view provider) const;
  // One page: the first query set, or page_size=1000; no link is followed.
  Result<std::vector<IdentityProviderBody>> ListIdentityProvider(const Context& ctx, std::string_view tenant,
                                                                 const Query& query = std::nullopt) const;
  Error DeleteIdentityProvider(const Context& ctx, std::string_view tenant, std::string_view provider) const;
  // Sent to the record's id; a record without one is refused with 400.
  Result<IdentityProviderBody> UpdateIdentityProvider(const Context& ctx, std::string_view tenant,
                                                      const IdentityProviderBody& body) const;

  // The URL an operation is sent to.
  Result<std::string> OperationURL(const Operation& op, std::string_view tenant,
                                   const std::vector<std::string>& args) const;

  // Gives access to the shared, mutable core even from a const Client. A change made through it is
  // seen by the other clients holding the same core.
  const std::shared_ptr<apiClient>& core() const { return apiClient_; }
  // This and the other string accessors return references into the client. They last as long as
  // the client does, so copy the string when reading it from a temporary such as
  // CloneWithAudience(a).host().
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& region() const { return region_; }
  bool multiRegion() const { return multiRegion_; }

 private:
  // Friendship lets the factory fill the private fields, as there is no constructor taking them.
  // The default argument stands on the namespace-level declaration, since a friend declaration
  // that is not a definition may not carry one.
  friend Client newClientFromServerConfig(std::string_view token, const cfg::IdentityServerConfig& config,
                                          const std::vector<ServerOptions>& options);

  // Sends op, its JSON answer read by out (none: not read).
  Error send(const Context& ctx, const Operation& op, std::string_view tenant, const std::vector<std::string>& args,
             const httpx::Params* form, const httpx::Decoder& out) const;
  // The form is a reference here but a pointer in send, where null can mean no form: a token
  // request must have one. The id and the path arguments select the request, so the different
  // grants can share this step.
  Result<TokenInfo> sendToken(const Context& ctx, OperationID id, std::string_view tenant,
                              const std::vector<std::string>& args, const httpx::Params& form) const;
  // The operation id is a parameter so that the calls with and without a tenant can use one body
  // of code. The tenant must suit the id passed.
  Result<TokenInfo> createTokenFromClientAssertion(const Context& ctx, OperationID id, std::string_view tenant,
                                                   const ClaimsSigner& signer, std::string_view principal) const;

  // One administration request: sets the current tenant, names the call,
  // sends body (none: no body) and decodes an accepted answer into out.
  Error admin(const Context& ctx, AdminID id, std::string_view tenant, const std::vector<std::string>& args,
              const lib::json::Value* body, const httpx::Params* query, const httpx::Decoder& out) const;
  // The tenant's creation, with its QoMetadata when given.
  Result<runtime::Tenant> createTenant(const Context& ctx, std::string_view tenant,
                                       const std::optional<std::string>& creator, std::optional<bool> lightweight,
                                       const runtime::QoMetadata* metadata) const;
  // T appears just in the return type and cannot be deduced, so the caller names it, as in
  // adminRecord<Group>(...). A null body sends a request without one.
  template <class T>
  Result<T> adminRecord(const Context& ctx, AdminID id, std::string_view tenant, const std::vector<std::string>& args,
                        const lib::json::Value* body) const;
  // L is the list type and must be named likewise. The query is handed on as an optional, not
  // unwrapped, because none and empty lead to different paging.
  template <class L>
  Result<L> adminList(const Context& ctx, AdminID id, std::string_view tenant, const std::vector<std::string>& args,
                      const Query& query) const;
  // Here first is a reference, so a parameter set must be passed even when it is empty. It comes
  // in addition to the query, which still tells whether the caller gave one.
  template <class L>
  Result<L> adminPages(const Context& ctx, AdminID id, std::string_view tenant, const std::vector<std::string>& args,
                       const Query& query, const httpx::Params& first) const;

  // Null in a default-constructed Client, so build clients through the factory functions. Const on
  // a method does not reach through this pointer: the const administration calls still change the
  // core's current tenant, so const here does not mean safe to run concurrently.
  std::shared_ptr<apiClient> apiClient_;
  // Held by the client and not by the core, which is what lets CloneWithAudience change it while
  // both clients keep one core.
  std::vector<std::string> authAudience_;
  // Ports are kept as text, so an empty one can be represented. The auth host and port are stored
  // apart from the API pair and have no accessor.
  std::string scheme_, host_, port_, authHost_, authPort_, region_;
  bool multiRegion_ = false;
};

// Of the options only the first counts, and of it only Tenant, Region,
// EnableMultiRegion (and the core hooks).
Client newClientFromServerConfig(std::string_view token, const cfg::IdentityServerConfig& config,
                                 const std::vector<ServerOptions>& options = {});
// The configuration of the environment TAVRIN_OSTREL_ENV names.
Client NewDefaultClient(std::string_view token, const std::vector<ServerOptions>& options = {});
// The in-cluster services (config: the deployment's settings); a warning
// is logged through ctx when they are reached over plain http.
Client NewInternalClient(const Context& ctx, std::string_view token,
                         const cfg::IdentityServerConfig& config = cfg::InternalIdentityServerConfig(),
                         const std::vector<ServerOptions>& options = {});

}  // namespace lib::tavrin::identity::trova
