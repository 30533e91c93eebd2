// The administration requests of Client, sent from the table of
// admin_operations.
#include <algorithm>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/retrying_client.h"
#include "lib/tavrin/identity/pellix_api/urls.h"
#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/trova/client.h"

namespace lib::tavrin::identity::trova {

namespace json = lib::json;

namespace {

// A decoder that reads the answer into a fresh T, then hands it over.
template <class T>
httpx::Decoder freshInto(T& out) {
  // The decoder holds out by reference, so out must live until the request is done; the callers
  // here pass a local and finish the request before they return. A body that does not parse or
  // convert leaves out untouched, and a second run starts from a new T, so no field of an earlier
  // answer can linger.
  return [&out](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v.ok()) return v.error();
    T fresh{};
    if (Error e = UnmarshalJSON(*v, fresh)) return e;
    out = std::move(fresh);
    return {};
  };
}

// Bodies made from single arguments: members in sorted key order.
using Members = std::vector<std::pair<std::string, json::Value>>;
// Sorts by plain byte order, so the callers can list members in whatever order reads best: name,
// createdBy and qoMetadata are sent as createdBy, name, qoMetadata. Keys must differ, as the sort
// promises no order among equal ones. No members at all give an empty object, not null.
json::Value sortedBody(Members members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Object();
  for (auto& [key, value] : members) out.Set(key, std::move(value));
  return out;
}

// Copies the path arguments into owned strings, in the order the operation's path takes them: the
// outer name first, such as the group, then the member.
std::vector<std::string> names(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// displayName and description of the first map, each only when present.
void addAttributes(Members& body, const Client::Attributes& attributes) {
  // An absent list and an empty one are alike: nothing is added. Maps after the first are not
  // read, and neither are other keys of the first one.
  if (!attributes || attributes->empty()) return;
  const auto& first = attributes->front();
  for (const char* key : {"displayName", "description"}) {
    if (auto it = first.find(key); it != first.end()) body.emplace_back(key, json::Value(it->second));
  }
}

// The update body of a group or role: each text only when given.
json::Value displayBody(const std::optional<std::string>& display_name,
                        const std::optional<std::string>& description) {
  // With neither text given the body is an empty object and the request is still sent. A text
  // given as empty is sent as an empty string, which is not the same as leaving it out.
  Members body;
  if (display_name) body.emplace_back("displayName", json::Value(*display_name));
  if (description) body.emplace_back("description", json::Value(*description));
  return sortedBody(std::move(body));
}

// The JSON form of QoMetadata, as a tenant carries it.
json::Value qoMetadataJSON(const runtime::QoMetadata& metadata) {
  // Marshals a tenant that has nothing but the metadata set and takes the one member out, so the
  // form here cannot drift from the one a tenant carries. The find is not checked: the member must
  // be written whenever the metadata is set. The value is copied out, as the tenant ends with this
  // function.
  runtime::Tenant t;
  t.QoMetadata_ = metadata;
  json::Value tenant = MarshalJSON(t);
  return *tenant.Find("qoMetadata");
}

// An absent list becomes a JSON null, not a missing member. Callers put the result in the body
// either way, so the key is always sent and a list that is given but empty takes the MarshalJSON
// path instead.
json::Value textList(const TextList& list) { return list ? MarshalJSON(*list) : json::Value(); }

json::Value appBody(const CreateAppBody& b) {
  // The same six members are sent for each app, whether set or not; absent redirect URIs go out as
  // null. CreateApp and CreateAppAsAdmin share this form and differ in the operation only.
  return sortedBody({{"name", json::Value(b.Name)},
                     {"principal", json::Value(b.Principal)},
                     {"redirectUris", textList(b.RedirectUris)},
                     {"kind", json::Value(b.Kind)},
                     {"title", json::Value(b.Title)},
                     {"description", json::Value(b.Description)}});
}

// A bare JSON array of records, read into a fresh list.
template <class T>
httpx::Decoder freshArray(std::vector<T>& out) {
  // The counterpart of freshInto for answers that are a bare list without a record around it. A
  // null body counts as an empty list, while any other type that is not an array is an error. One
  // item that does not convert fails the whole list, and out then keeps what it had.
  return [&out](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v.ok()) return v.error();
    if (v->is_null()) {
      out.clear();
      return {};
    }
    if (!v->is_array()) return errors::Errorf("json: cannot read %s as a list", json::TypeName(v->type()));
    std::vector<T> fresh;
    for (const json::Value& item : v->as_array()) {
      T one{};
      if (Error e = UnmarshalJSON(item, one)) return e;
      fresh.push_back(std::move(one));
    }
    out = std::move(fresh);
    return {};
  };
}

}  // namespace

// The one way out for the requests below: it looks up the operation, puts the tenant on the core,
// builds the URL from the path and args, and sends by the operation's method. args must match the
// places in the path in number and order. body may be null, query may be null, and out may be
// empty for answers nobody reads. Which of these are used depends on the method, as the branches
// at the end show.
Error Client::admin(const Context& ctx, AdminID id, std::string_view tenant, const std::vector<std::string>& args,
                    const json::Value* body, const httpx::Params* query, const httpx::Decoder& out) const {
  if (!apiClient_) return errors::New("trova: client has no HTTP core");
  const AdminOperation& op = AdminOperationOf(id);
  apiClient& core = *apiClient_;
  // Has to come before RequestURL and the send, which work on the same core. A system operation
  // overrides the caller's tenant, so for it the tenant argument has no effect here. The value
  // stays on the core after the call, and adminPages reads it back from there.
  core.Tenant = op.tenant == AdminTenant::kSystem ? std::string("system") : std::string(tenant);
  // Marks the request with the component and the operation's name; the caller's ctx is left as it
  // is, because the result is a new context.
  Context c = requestx::WithClientOperationContext(ctx, kTrovaComponent, op.name);
  // An empty, "." or ".." name, or a tenant that is no tenant name, is
  // refused before anything is sent.
  auto url = core.RequestURL(op.path, args);
  if (!url.ok()) return httpx::NewIdentityError(400, "400 Bad Request", url.error().Message());
  // Zeros in the operation's status list are unused places and are dropped. A status list of 201
  // and 0 thus becomes just 201. The order is kept, which matters for POST, where the first entry
  // is the one used.
  std::vector<int> accepted;
  for (int status : op.accepted) {
    if (status != 0) accepted.push_back(status);
  }
  // A request without a body sends the JSON literal null through this value. It is static so that
  // the reference below holds in both cases.
  static const json::Value kNull;
  const json::Value& sent = body ? *body : kNull;
  // A read leaves here, before the log and retry rules for changes. It passes on neither the body
  // nor the accepted statuses, so those in the table have no effect for GET.
  if (op.method == "GET") return core.GetJSON(c, *url, query, out);
  // Bodies carry keys and passwords the keyword filter would let through:
  // the log shows the method and URL only.
  constexpr auto kNoBody = httpx::BodyLog::kNone;
  // A creation whose answer was lost may have been carried out: sent again
  // only when it never reached the service, or after 429 or 503.
  if (op.method == "POST") c = httpx::WithRetryOnlyUnsent(c);
  // Only the first accepted status is handed over, so a POST operation needs at least one that is
  // not zero, and any further ones are ignored. Besides GET this is the only branch that sends the
  // query.
  if (op.method == "POST") return core.PostJSON(c, *url, sent, out, query, accepted.front(), kNoBody);
  // Takes the whole list of statuses and reads the answer, but drops the query: a PUT operation
  // that needs parameters must carry them in its body.
  if (op.method == "PUT") return core.PutJSON(c, *url, sent, out, std::move(accepted), kNoBody);
  // No decoder is passed on. An operation called through adminRecord must therefore not be a PATCH
  // in the table, or the call would succeed with a record that was never filled.
  if (op.method == "PATCH") return core.PatchJSON(c, *url, sent, std::move(accepted), kNoBody);
  // Whatever is not one of the methods above is sent as a DELETE, with neither body, query nor
  // decoder.
  return core.DeleteExpect(c, *url, std::move(accepted));
}

// Runs an operation whose answer is a single record and returns it. No query can be given, so list
// answers fetched this way are one request without page parameters. On an error the partly made
// record is thrown away and the error returned as it came from admin.
template <class T>
Result<T> Client::adminRecord(const Context& ctx, AdminID id, std::string_view tenant,
                              const std::vector<std::string>& args, const json::Value* body) const {
  T out{};
  if (Error e = admin(ctx, id, tenant, args, body, nullptr, freshInto(out))) return e;
  return out;
}

// The first request sends the caller's first set, or page_size=1000. With a
// query given the first page is the answer; without, every next link is
// followed and the pages' items gathered, any failing page failing the list.
template <class L>
Result<L> Client::adminList(const Context& ctx, AdminID id, std::string_view tenant,
                            const std::vector<std::string>& args, const Query& query) const {
  // The usual entry for lists; callers that add a parameter of their own to the first request go
  // to adminPages directly.
  return adminPages<L>(ctx, id, tenant, args, query, requestx::FirstParameters(query));
}

// first holds the parameters actually sent, while query only tells whether the caller wants a
// single page, so the two may differ. Without a query, pages of 1000, 1000 and 200 items come back
// as one list of 2200 after three requests. The first page goes through admin; the later ones are
// fetched straight from their links with the same operation context.
template <class L>
Result<L> Client::adminPages(const Context& ctx, AdminID id, std::string_view tenant,
                             const std::vector<std::string>& args, const Query& query,
                             const httpx::Params& first) const {
  L page{};
  if (Error e = admin(ctx, id, tenant, args, nullptr, &first, freshInto(page))) return e;
  // A caller with a query gets the page as it was read, its NextLink still in place, and can go on
  // from there. The same holds for operations whose table entry has no pages: one request is the
  // whole answer.
  if (query || !AdminOperationOf(id).pages) return page;
  // Read back from the core after the first request, so it is the tenant really used, "system"
  // included, and not the argument. The copy keeps the later links on that tenant. admin has
  // succeeded by now, so the core is known to exist.
  const std::string page_tenant = apiClient_->Tenant;
  // The context that admin made is gone with its call, so the later pages need their own, marked
  // with the same operation.
  Context c = requestx::WithClientOperationContext(ctx, kTrovaComponent, AdminOperationOf(id).name);
  decltype(page.Items) items;
  items.reserve(page.Items.size() * 2);
  // The items are gathered outside the page, which is refilled at the end and lends its other
  // fields to the result.
  std::move(page.Items.begin(), page.Items.end(), std::back_inserter(items));
  std::optional<std::string> next = std::move(page.NextLink);
  while (next) {
    // The next link is rebuilt on this client's own scheme, host, port and region settings instead
    // of being followed as it stands. A link that cannot be turned into a URL ends the list with
    // an error.
    auto url = pellix_api::BuildNextPageURL(scheme_, host_, port_, page_tenant, *next, multiRegion_, region_);
    if (!url.ok()) return url.error();
    L more{};
    // The parameters are those of the link alone; first is not sent again, so a filter lasts over
    // the pages only as far as the link carries it.
    if (Error e = apiClient_->GetJSON(c, url->url, &url->query, freshInto(more))) return e;
    std::move(more.Items.begin(), more.Items.end(), std::back_inserter(items));
    // A page without a link leaves next empty and ends the loop. Otherwise the link replaces the
    // one just used.
    next = std::move(more.NextLink);
  }
  page.Items = std::move(items);
  // The result holds all pages, so a link left here would send the caller back to items already in
  // the list.
  page.NextLink.reset();
  return page;
}

// Groups

Result<Group> Client::CreateGroup(const Context& ctx, std::string_view tenant, std::string_view group,
                                  const Attributes& attributes) const {
  // The name goes into the body and the path has no arguments, unlike the requests on an existing
  // group, which name it in the path.
  Members body{{"name", json::Value(group)}};
  addAttributes(body, attributes);
  json::Value b = sortedBody(std::move(body));
  return adminRecord<Group>(ctx, AdminID::kCreateGroup, tenant, {}, &b);
}

Result<Group> Client::GetGroup(const Context& ctx, std::string_view tenant, std::string_view group) const {
  return adminRecord<Group>(ctx, AdminID::kGetGroup, tenant, names({group}), nullptr);
}

Result<GroupList> Client::ListGroups(const Context& ctx, std::string_view tenant, const Query& query) const {
  return adminList<GroupList>(ctx, AdminID::kListGroups, tenant, {}, query);
}

Error Client::UpdateGroup(const Context& ctx, std::string_view tenant, std::string_view group,
                          const std::optional<std::string>& display_name,
                          const std::optional<std::string>& description) const {
  // Texts that are not given are left out of the body. The call reports success or failure only,
  // so a caller who needs the changed group has to fetch it.
  json::Value b = displayBody(display_name, description);
  return admin(ctx, AdminID::kUpdateGroup, tenant, names({group}), &b, nullptr, nullptr);
}

Error Client::DeleteGroup(const Context& ctx, std::string_view tenant, std::string_view group) const {
  return admin(ctx, AdminID::kDeleteGroup, tenant, names({group}), nullptr, nullptr, nullptr);
}

// Group members

Result<GroupMember> Client::AddGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                           std::string_view member) const {
  // The group is named in the path and the member in the body, where its key is "name" and not
  // "member".
  json::Value b = sortedBody({{"name", json::Value(member)}});
  return adminRecord<GroupMember>(ctx, AdminID::kAddGroupMember, tenant, names({group}), &b);
}

Result<GroupMember> Client::AdminInvite(const Context& ctx, std::string_view tenant, std::string_view group,
                                        std::string_view member) const {
  // The invitation names the group in the body, and the path takes the tenant instead. The tenant
  // is therefore used twice, once on the core and once as a path argument, where an empty name is
  // refused.
  json::Value b = sortedBody({{"member", json::Value(member)}, {"group", json::Value(group)}});
  return adminRecord<GroupMember>(ctx, AdminID::kAdminInvite, tenant, names({tenant}), &b);
}

Result<GroupMember> Client::GetGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                           std::string_view member) const {
  return adminRecord<GroupMember>(ctx, AdminID::kGetGroupMember, tenant, names({group, member}), nullptr);
}

Result<GroupMemberList> Client::ListGroupMembers(const Context& ctx, std::string_view tenant,
                                                 std::string_view group, const Query& query) const {
  return adminList<GroupMemberList>(ctx, AdminID::kListGroupMembers, tenant, names({group}), query);
}

Error Client::RemoveGroupMember(const Context& ctx, std::string_view tenant, std::string_view group,
                                std::string_view member) const {
  return admin(ctx, AdminID::kRemoveGroupMember, tenant, names({group, member}), nullptr, nullptr, nullptr);
}

// Members

Result<Member> Client::AddMember(const Context& ctx, std::string_view tenant, std::string_view member) const {
  json::Value b = sortedBody({{"name", json::Value(member)}});
  return adminRecord<Member>(ctx, AdminID::kAddMember, tenant, {}, &b);
}

Result<Member> Client::GetMember(const Context& ctx, std::string_view tenant, std::string_view member) const {
  return adminRecord<Member>(ctx, AdminID::kGetMember, tenant, names({member}), nullptr);
}

Result<MemberList> Client::ListMembers(const Context& ctx, std::string_view tenant, const Query& query) const {
  return adminList<MemberList>(ctx, AdminID::kListMembers, tenant, {}, query);
}

Error Client::RemoveMember(const Context& ctx, std::string_view tenant, std::string_view member) const {
  return admin(ctx, AdminID::kRemoveMember, tenant, names({member}), nullptr, nullptr, nullptr);
}

Result<GroupList> Client::ListMemberGroups(const Context& ctx, std::string_view tenant, std::string_view member,
                                           const Query& query) const {
  // The answer is read as a list of groups, the same type ListGroups gives, though the path names
  // a member.
  return adminList<GroupList>(ctx, AdminID::kListMemberGroups, tenant, names({member}), query);
}

Result<RoleList> Client::ListMemberRoles(const Context& ctx, std::string_view tenant, std::string_view member,
                                         const Query& query) const {
  return adminList<RoleList>(ctx, AdminID::kListMemberRoles, tenant, names({member}), query);
}

// Roles

Result<Role> Client::CreateRole(const Context& ctx, std::string_view tenant, std::string_view role,
                                const Attributes& attributes) const {
  // The empty permission list makes the called method leave out the "permissions" member, so both
  // ways of creating a role share one body.
  return CreateRoleWithPermissions(ctx, tenant, role, {}, attributes);
}

Result<Role> Client::CreateRoleWithPermissions(const Context& ctx, std::string_view tenant, std::string_view role,
                                               const std::vector<std::string>& permissions,
                                               const Attributes& attributes) const {
  Members body{{"name", json::Value(role)}};
  addAttributes(body, attributes);
  // An empty list is not sent at all. This differs from the lists that go through textList, where
  // an absent list is sent as null.
  if (!permissions.empty()) body.emplace_back("permissions", MarshalJSON(permissions));
  json::Value b = sortedBody(std::move(body));
  return adminRecord<Role>(ctx, AdminID::kCreateRole, tenant, {}, &b);
}

Result<Role> Client::GetRole(const Context& ctx, std::string_view tenant, std::string_view role) const {
  return adminRecord<Role>(ctx, AdminID::kGetRole, tenant, names({role}), nullptr);
}

Result<RoleList> Client::ListRoles(const Context& ctx, std::string_view tenant, const Query& query) const {
  return adminList<RoleList>(ctx, AdminID::kListRoles, tenant, {}, query);
}

Error Client::UpdateRole(const Context& ctx, std::string_view tenant, std::string_view role,
                         const std::optional<std::string>& display_name,
                         const std::optional<std::string>& description) const {
  json::Value b = displayBody(display_name, description);
  return admin(ctx, AdminID::kUpdateRole, tenant, names({role}), &b, nullptr, nullptr);
}

Error Client::DeleteRole(const Context& ctx, std::string_view tenant, std::string_view role) const {
  return admin(ctx, AdminID::kDeleteRole, tenant, names({role}), nullptr, nullptr, nullptr);
}

Result<GroupList> Client::ListRoleGroups(const Context& ctx, std::string_view tenant, std::string_view role,
                                         const Query& query) const {
  return adminList<GroupList>(ctx, AdminID::kListRoleGroups, tenant, names({role}), query);
}

// Group roles

Result<GroupRole> Client::AddGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                                       std::string_view role) const {
  // Links an existing role name to the group: only the role's name is in the body, and the answer
  // is the link, not the role.
  json::Value b = sortedBody({{"name", json::Value(role)}});
  return adminRecord<GroupRole>(ctx, AdminID::kAddGroupRole, tenant, names({group}), &b);
}

Result<GroupRole> Client::GetGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                                       std::string_view role) const {
  return adminRecord<GroupRole>(ctx, AdminID::kGetGroupRole, tenant, names({group, role}), nullptr);
}

Result<GroupRoleList> Client::ListGroupRoles(const Context& ctx, std::string_view tenant, std::string_view group,
                                             const Query& query) const {
  return adminList<GroupRoleList>(ctx, AdminID::kListGroupRoles, tenant, names({group}), query);
}

Error Client::RemoveGroupRole(const Context& ctx, std::string_view tenant, std::string_view group,
                              std::string_view role) const {
  return admin(ctx, AdminID::kRemoveGroupRole, tenant, names({group, role}), nullptr, nullptr, nullptr);
}

// Role permissions

Result<RolePermission> Client::AddRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                                                 std::string_view permission) const {
  // Here the key is "permission", not the "name" used when a member or role is added.
  json::Value b = sortedBody({{"permission", json::Value(permission)}});
  return adminRecord<RolePermission>(ctx, AdminID::kAddRolePermission, tenant, names({role}), &b);
}

Result<RolePermission> Client::GetRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                                                 std::string_view permission) const {
  return adminRecord<RolePermission>(ctx, AdminID::kGetRolePermission, tenant, names({role, permission}), nullptr);
}

Result<RolePermissionList> Client::ListRolePermissions(const Context& ctx, std::string_view tenant,
                                                       std::string_view role, const Query& query) const {
  return adminList<RolePermissionList>(ctx, AdminID::kListRolePermissions, tenant, names({role}), query);
}

Error Client::RemoveRolePermission(const Context& ctx, std::string_view tenant, std::string_view role,
                                   std::string_view permission) const {
  // Both names go into the path, the role before the permission. A swap would still build a URL,
  // but for a different resource.
  return admin(ctx, AdminID::kRemoveRolePermission, tenant, names({role, permission}), nullptr, nullptr, nullptr);
}

// Trova resource groups

Result<ResourceGroup> Client::CreateTrovaResourceGroup(const Context& ctx, std::string_view tenant,
                                                       std::string_view rg) const {
  // The name is sent under "rg", where groups and roles use "name".
  json::Value b = sortedBody({{"rg", json::Value(rg)}});
  return adminRecord<ResourceGroup>(ctx, AdminID::kCreateTrovaResourceGroup, tenant, {}, &b);
}

// Looks first and creates only on a 404, so an existing group costs a single read. Any other
// failure of the read is returned and nothing is created, as it does not show that the group is
// missing. The group itself is not returned; on success the caller knows only that it is there.
Error Client::EnsureTrovaResourceGroupExists(const Context& ctx, std::string_view tenant,
                                             std::string_view rg) const {
  auto got = GetTrovaResourceGroup(ctx, tenant, rg);
  if (got.ok()) return {};
  const auto* status = httpx::AsIdentityError(httpx::IdentityErrorFrom(got.error()));
  if (status == nullptr || status->StatusCode != 404) return got.error();
  auto created = CreateTrovaResourceGroup(ctx, tenant, rg);
  if (created.ok()) return {};
  Error e = httpx::IdentityErrorFrom(created.error());
  // A 409 means that someone else created the group between the read and the creation, which is
  // the state wanted, so it counts as success. Two callers that start together can thus both
  // succeed.
  if (const auto* ie = httpx::AsIdentityError(e); ie != nullptr && ie->StatusCode == 409) return {};
  return created.error();
}

Result<ResourceGroup> Client::GetTrovaResourceGroup(const Context& ctx, std::string_view tenant,
                                                    std::string_view rg) const {
  return adminRecord<ResourceGroup>(ctx, AdminID::kGetTrovaResourceGroup, tenant, names({rg}), nullptr);
}

Result<ResourceGroupList> Client::ListTrovaResourceGroups(const Context& ctx, std::string_view tenant,
                                                          const Query& query) const {
  return adminList<ResourceGroupList>(ctx, AdminID::kListTrovaResourceGroups, tenant, {}, query);
}

Error Client::DeleteTrovaResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const {
  return admin(ctx, AdminID::kDeleteTrovaResourceGroup, tenant, names({rg}), nullptr, nullptr, nullptr);
}

Result<ResourceGroupMember> Client::AddTrovaResourceGroupMember(const Context& ctx, std::string_view tenant,
                                                                std::string_view rg_id,
                                                                std::string_view member) const {
  // rg_id goes into the path as the group's place, while the member is named in the body.
  json::Value b = sortedBody({{"name", json::Value(member)}});
  return adminRecord<ResourceGroupMember>(ctx, AdminID::kAddTrovaResourceGroupMember, tenant, names({rg_id}), &b);
}

Result<ResourceGroupMember> Client::GetTrovaResourceGroupMember(const Context& ctx, std::string_view tenant,
                                                                std::string_view rg_id,
                                                                std::string_view member) const {
  return adminRecord<ResourceGroupMember>(ctx, AdminID::kGetTrovaResourceGroupMember, tenant,
                                          names({rg_id, member}), nullptr);
}

Result<ResourceGroupMemberList> Client::ListTrovaResourceGroupMembers(const Context& ctx, std::string_view tenant,
                                                                      std::string_view rg_id,
                                                                      const Query& query) const {
  return adminList<ResourceGroupMemberList>(ctx, AdminID::kListTrovaResourceGroupMembers, tenant, names({rg_id}),
                                            query);
}

Error Client::RemoveTrovaResourceGroupMember(const Context& ctx, std::string_view tenant, std::string_view rg_id,
                                             std::string_view member) const {
  return admin(ctx, AdminID::kRemoveTrovaResourceGroupMember, tenant, names({rg_id, member}), nullptr, nullptr,
               nullptr);
}

// Tenants

Result<runtime::Tenant> Client::CreateTenant(const Context& ctx, std::string_view tenant,
                                             const std::optional<std::string>& creator,
                                             std::optional<bool> lightweight) const {
  // A null pointer stands for no metadata, and the body then has no "qoMetadata" member.
  return createTenant(ctx, tenant, creator, lightweight, nullptr);
}

Result<runtime::Tenant> Client::CreateTenantWithQoMetadata(const Context& ctx, std::string_view tenant,
                                                           const std::optional<std::string>& creator,
                                                           std::optional<bool> lightweight,
                                                           const runtime::QoMetadata& metadata) const {
  return createTenant(ctx, tenant, creator, lightweight, &metadata);
}

// Shared by both ways to create a tenant. The new name is in the body and also on the core, unless
// the operation runs as "system". creator and metadata are left out when absent, while lightweight
// travels in the query and not in the body.
Result<runtime::Tenant> Client::createTenant(const Context& ctx, std::string_view tenant,
                                             const std::optional<std::string>& creator,
                                             std::optional<bool> lightweight,
                                             const runtime::QoMetadata* metadata) const {
  Members body{{"name", json::Value(tenant)}};
  if (metadata) body.emplace_back("qoMetadata", qoMetadataJSON(*metadata));
  if (creator) body.emplace_back("createdBy", json::Value(*creator));
  json::Value b = sortedBody(std::move(body));
  httpx::Params query;
  // Three states: true and false are both sent as text, and an absent value sends no parameter, so
  // the service can tell false from not given.
  if (lightweight) query["isLightweight"] = {*lightweight ? "true" : "false"};
  runtime::Tenant out;
  // A query reaches the service only for GET and POST, so the operation has to stay one of these
  // for isLightweight to arrive.
  if (Error e = admin(ctx, AdminID::kCreateTenant, tenant, {}, &b, lightweight ? &query : nullptr, freshInto(out))) {
    return e;
  }
  return out;
}

Result<runtime::Tenant> Client::GetTenant(const Context& ctx, std::string_view tenant) const {
  // The tenant serves twice: as the tenant the request acts for and as the name in the path.
  return adminRecord<runtime::Tenant>(ctx, AdminID::kGetTenant, tenant, names({tenant}), nullptr);
}

Result<runtime::TenantList> Client::ListTenants(const Context& ctx, const Query& query) const {
  // Lists across tenants, hence "system" and no tenant argument.
  return adminList<runtime::TenantList>(ctx, AdminID::kListTenants, "system", {}, query);
}

Result<runtime::TenantList> Client::ListTenantsByCreator(const Context& ctx, std::string_view principal,
                                                         const Query& query) const {
  // Starts from the same parameters a plain ListTenants sends, page size included, and then adds
  // the filter. It calls adminPages because adminList takes no extra parameters.
  httpx::Params first = requestx::FirstParameters(query);
  // Appended, so a created_by value the caller already put into the query is kept next to this
  // one.
  first["created_by"].emplace_back(principal);
  return adminPages<runtime::TenantList>(ctx, AdminID::kListTenants, "system", {}, query, first);
}

Error Client::DeleteTenant(const Context& ctx, std::string_view tenant) const {
  return admin(ctx, AdminID::kDeleteTenant, tenant, names({tenant}), nullptr, nullptr, nullptr);
}

Error Client::UpdateTenant(const Context& ctx, std::string_view tenant, const std::optional<std::string>& status,
                           std::optional<bool> lightweight) const {
  // Only what is given is sent, and with neither the body is an empty object. Unlike at creation,
  // isLightweight is a JSON boolean in the body here, not text in the query.
  Members body;
  if (status) body.emplace_back("status", json::Value(*status));
  if (lightweight) body.emplace_back("isLightweight", json::Value(*lightweight));
  json::Value b = sortedBody(std::move(body));
  return admin(ctx, AdminID::kUpdateTenant, tenant, names({tenant}), &b, nullptr, nullptr);
}

Error Client::UpdateTenantQoMetadata(const Context& ctx, std::string_view tenant,
                                     const runtime::QoMetadata& metadata) const {
  // The same operation as UpdateTenant, with the metadata as the only member, so status and
  // isLightweight are not mentioned in the request.
  json::Value b = sortedBody({{"qoMetadata", qoMetadataJSON(metadata)}});
  return admin(ctx, AdminID::kUpdateTenant, tenant, names({tenant}), &b, nullptr, nullptr);
}

// Apps

Result<App> Client::CreateApp(const Context& ctx, std::string_view tenant, const CreateAppBody& body) const {
  json::Value b = appBody(body);
  return adminRecord<App>(ctx, AdminID::kCreateApp, tenant, {}, &b);
}

Result<App> Client::CreateAppAsAdmin(const Context& ctx, std::string_view tenant, const CreateAppBody& body) const {
  json::Value b = appBody(body);
  // The tenant is still passed, but whether it counts is up to the operation: one marked as system
  // puts "system" on the core instead.
  return adminRecord<App>(ctx, AdminID::kCreateAppAsAdmin, tenant, {}, &b);
}

Result<App> Client::GetApp(const Context& ctx, std::string_view tenant, std::string_view app) const {
  return adminRecord<App>(ctx, AdminID::kGetApp, tenant, names({app}), nullptr);
}

Result<App> Client::GetAppAsAdmin(const Context& ctx, std::string_view app) const {
  // No tenant argument is taken: the app is looked up by name alone, acting as "system".
  return adminRecord<App>(ctx, AdminID::kGetAppAsAdmin, "system", names({app}), nullptr);
}

Result<AppList> Client::ListApps(const Context& ctx, std::string_view tenant, const Query& query) const {
  return adminList<AppList>(ctx, AdminID::kListApps, tenant, {}, query);
}

Error Client::DeleteApp(const Context& ctx, std::string_view tenant, std::string_view app) const {
  return admin(ctx, AdminID::kDeleteApp, tenant, names({app}), nullptr, nullptr, nullptr);
}

Result<App> Client::UpdateApp(const Context& ctx, std::string_view tenant, std::string_view app,
                              const TextList& redirect_uris) const {
  // Redirect URIs are the only member. Passing no list does not skip the member: it sends null.
  json::Value b = sortedBody({{"redirectUris", textList(redirect_uris)}});
  return adminRecord<App>(ctx, AdminID::kUpdateApp, tenant, names({app}), &b);
}

Result<App> Client::UpdateAppAsAdmin(const Context& ctx, std::string_view tenant, std::string_view app,
                                     const TextList& redirect_uris) const {
  json::Value b = sortedBody({{"redirectUris", textList(redirect_uris)}});
  return adminRecord<App>(ctx, AdminID::kUpdateAppAsAdmin, tenant, names({app}), &b);
}

// The body is the JSON literal null.
Result<AppSecretWithPlainSecretString> Client::CreateAppSecret(const Context& ctx, std::string_view tenant,
                                                               std::string_view app) const {
  return adminRecord<AppSecretWithPlainSecretString>(ctx, AdminID::kCreateAppSecret, tenant, names({app}), nullptr);
}

Result<AppSecretList> Client::ListAppSecrets(const Context& ctx, std::string_view tenant,
                                             std::string_view app) const {
  // A single request without page parameters, read as one record, so no next link is followed.
  return adminRecord<AppSecretList>(ctx, AdminID::kListAppSecrets, tenant, names({app}), nullptr);
}

Error Client::DeleteAppSecret(const Context& ctx, std::string_view tenant, std::string_view app,
                              std::string_view secret_id) const {
  // The secret is named by its id after the app it belongs to.
  return admin(ctx, AdminID::kDeleteAppSecret, tenant, names({app, secret_id}), nullptr, nullptr, nullptr);
}

// Subscriptions

Result<Subscription> Client::CreateSubscription(const Context& ctx, std::string_view tenant, std::string_view app,
                                                const TextList& app_permissions,
                                                const TextList& user_permissions) const {
  // The app is named in the body here but in the path when a subscription is read or deleted. Both
  // permission lists are sent each time, an absent one as null.
  json::Value b = sortedBody({{"app", json::Value(app)},
                              {"appPermissions", textList(app_permissions)},
                              {"userPermissions", textList(user_permissions)}});
  return adminRecord<Subscription>(ctx, AdminID::kCreateSubscription, tenant, {}, &b);
}

Result<Subscription> Client::GetSubscription(const Context& ctx, std::string_view tenant,
                                             std::string_view app) const {
  return adminRecord<Subscription>(ctx, AdminID::kGetSubscription, tenant, names({app}), nullptr);
}

Result<SubscriptionList> Client::ListSubscriptions(const Context& ctx, std::string_view tenant,
                                                   const Query& query) const {
  return adminList<SubscriptionList>(ctx, AdminID::kListSubscriptions, tenant, {}, query);
}

Result<runtime::TenantList> Client::ListAppSubscriptions(const Context& ctx, std::string_view tenant,
                                                         std::string_view app, const Query& query) const {
  // Gives tenants, not subscriptions: the answer is read with the tenant list type.
  return adminList<runtime::TenantList>(ctx, AdminID::kListAppSubscriptions, tenant, names({app}), query);
}

Error Client::DeleteSubscription(const Context& ctx, std::string_view tenant, std::string_view app) const {
  return admin(ctx, AdminID::kDeleteSubscription, tenant, names({app}), nullptr, nullptr, nullptr);
}

// Audit

Result<ImmutableApps> Client::ListImmutableApps(const Context& ctx) const {
  // One request with neither arguments nor page parameters, acting as "system".
  return adminRecord<ImmutableApps>(ctx, AdminID::kListImmutableApps, "system", {}, nullptr);
}

Result<ServiceAccountPeers> Client::ListImmutableAppPeers(const Context& ctx, std::string_view app_principal) const {
  return adminRecord<ServiceAccountPeers>(ctx, AdminID::kListImmutableAppPeers, "system", names({app_principal}),
                                          nullptr);
}

Result<ServiceAccountList> Client::ListServiceAccounts(const Context& ctx, const Query& query) const {
  // Unlike the peer lists around it this one is paged, so without a query all accounts are
  // gathered.
  return adminList<ServiceAccountList>(ctx, AdminID::kListServiceAccounts, "system", {}, query);
}

Result<ServiceAccountPeers> Client::ListServiceAccountPeers(const Context& ctx, std::string_view account) const {
  return adminRecord<ServiceAccountPeers>(ctx, AdminID::kListServiceAccountPeers, "system", names({account}),
                                          nullptr);
}

// Principals

Result<runtime::Principal> Client::CreatePrincipal(const Context& ctx, std::string_view principal,
                                                   std::string_view kind, const std::optional<ECJwk>& key) const {
  // An absent key is sent as null and not left out. In the body the members stand in the order
  // key, kind, name.
  json::Value b = sortedBody({{"name", json::Value(principal)},
                              {"kind", json::Value(kind)},
                              {"key", key ? MarshalJSON(*key) : json::Value()}});
  return adminRecord<runtime::Principal>(ctx, AdminID::kCreatePrincipal, "system", {}, &b);
}

Result<runtime::Principal> Client::CreatePrincipalWithLabel(const Context& ctx, std::string_view principal,
                                                            std::string_view kind, std::string_view label,
                                                            const std::optional<ECJwk>& key) const {
  // The same operation as CreatePrincipal with one member more. The label is sent even when it is
  // empty, so a caller without one should use the plain form.
  json::Value b = sortedBody({{"name", json::Value(principal)},
                              {"kind", json::Value(kind)},
                              {"key", key ? MarshalJSON(*key) : json::Value()},
                              {"label", json::Value(label)}});
  return adminRecord<runtime::Principal>(ctx, AdminID::kCreatePrincipal, "system", {}, &b);
}

Result<runtime::Principal> Client::GetPrincipal(const Context& ctx, std::string_view principal) const {
  return adminRecord<runtime::Principal>(ctx, AdminID::kGetPrincipal, "system", names({principal}), nullptr);
}

Result<runtime::PrincipalList> Client::ListPrincipals(const Context& ctx, const Query& query) const {
  return adminList<runtime::PrincipalList>(ctx, AdminID::kListPrincipals, "system", {}, query);
}

Error Client::DeletePrincipal(const Context& ctx, std::string_view principal) const {
  return admin(ctx, AdminID::kDeletePrincipal, "system", names({principal}), nullptr, nullptr, nullptr);
}

Error Client::UpdatePassword(const Context& ctx, std::string_view principal, std::string_view current_password,
                             std::string_view password) const {
  // Both passwords travel in the body, which admin keeps out of the log, while the principal is
  // named in the path.
  json::Value b =
      sortedBody({{"current_password", json::Value(current_password)}, {"password", json::Value(password)}});
  return admin(ctx, AdminID::kUpdatePassword, "system", names({principal}), &b, nullptr, nullptr);
}

// Principal public keys

Result<PrincipalKey> Client::AddPrincipalPublicKey(const Context& ctx, std::string_view principal,
                                                   const ECJwk& key) const {
  // The key's own JSON is the whole body; at creation the same form sits under "key" instead.
  json::Value b = MarshalJSON(key);
  return adminRecord<PrincipalKey>(ctx, AdminID::kAddPrincipalPublicKey, "system", names({principal}), &b);
}

Result<std::vector<PrincipalKey>> Client::GetPrincipalPublicKeys(const Context& ctx,
                                                                 std::string_view principal) const {
  // The answer is a bare array, so adminRecord does not fit. A principal for whom the service
  // answers null gives an empty list and no error.
  std::vector<PrincipalKey> out;
  if (Error e = admin(ctx, AdminID::kGetPrincipalPublicKeys, "system", names({principal}), nullptr, nullptr,
                      freshArray(out))) {
    return e;
  }
  return out;
}

Result<PrincipalKey> Client::GetPrincipalPublicKey(const Context& ctx, std::string_view principal,
                                                   std::string_view key_id) const {
  return adminRecord<PrincipalKey>(ctx, AdminID::kGetPrincipalPublicKey, "system", names({principal, key_id}),
                                   nullptr);
}

Result<PrincipalKey> Client::UpdatePrincipalPublicKey(const Context& ctx, std::string_view principal,
                                                      std::string_view key_id, std::string_view status) const {
  // Only the status can be changed this way: the body carries nothing of the key itself, which is
  // found by principal and then key id.
  json::Value b = sortedBody({{"status", json::Value(status)}});
  return adminRecord<PrincipalKey>(ctx, AdminID::kUpdatePrincipalPublicKey, "system", names({principal, key_id}),
                                   &b);
}

Error Client::DeletePrincipalPublicKey(const Context& ctx, std::string_view principal,
                                       std::string_view key_id) const {
  return admin(ctx, AdminID::kDeletePrincipalPublicKey, "system", names({principal, key_id}), nullptr, nullptr,
               nullptr);
}

// API keys

Result<ApiKeySecret> Client::CreateKey(const Context& ctx, std::string_view tenant, std::string_view name,
                                       const TextList& permissions, const DateTime& expires_at) const {
  // The expiry is sent as text made by FormatNanos and has no absent form, so each request names
  // one. It is not compared with the current time here. Absent permissions are sent as null.
  json::Value b = sortedBody({{"name", json::Value(name)},
                              {"permissions", textList(permissions)},
                              {"expiresAt", json::Value(runtime::FormatNanos(expires_at))}});
  return adminRecord<ApiKeySecret>(ctx, AdminID::kCreateKey, tenant, {}, &b);
}

Result<ApiKey> Client::GetKey(const Context& ctx, std::string_view tenant, std::string_view key) const {
  return adminRecord<ApiKey>(ctx, AdminID::kGetKey, tenant, names({key}), nullptr);
}

Result<ApiKeyList> Client::ListKeys(const Context& ctx, std::string_view tenant, const Query& query) const {
  return adminList<ApiKeyList>(ctx, AdminID::kListKeys, tenant, {}, query);
}

Error Client::DeleteKey(const Context& ctx, std::string_view tenant, std::string_view key) const {
  return admin(ctx, AdminID::kDeleteKey, tenant, names({key}), nullptr, nullptr, nullptr);
}

Result<ApiKey> Client::UpdateKey(const Context& ctx, std::string_view tenant, std::string_view key,
                                 const TextList& permissions) const {
  // The name and expiry given at creation are not part of this request. As in CreateKey, absent
  // permissions go out as null.
  json::Value b = sortedBody({{"permissions", textList(permissions)}});
  return adminRecord<ApiKey>(ctx, AdminID::kUpdateKey, tenant, names({key}), &b);
}

// Identity providers

Result<IdentityProviderBody> Client::CreateIdentityProvider(const Context& ctx, std::string_view tenant,
                                                            const IdentityProviderBody& body) const {
  // Sent as MarshalJSON writes it, without sortedBody, so the order of the members is that of the
  // record's own writer.
  json::Value b = MarshalJSON(body);
  return adminRecord<IdentityProviderBody>(ctx, AdminID::kCreateIdentityProvider, tenant, {}, &b);
}

Result<IdentityProviderBody> Client::GetIdentityProvider(const Context& ctx, std::string_view tenant,
                                                         std::string_view provider) const {
  return adminRecord<IdentityProviderBody>(ctx, AdminID::kGetIdentityProvider, tenant, names({provider}), nullptr);
}

Result<std::vector<IdentityProviderBody>> Client::ListIdentityProvider(const Context& ctx, std::string_view tenant,
                                                                       const Query& query) const {
  // The first parameters are sent as for other lists, but a bare array has no next link. Even
  // without a query the answer is therefore this one page.
  const httpx::Params first = requestx::FirstParameters(query);
  std::vector<IdentityProviderBody> out;
  if (Error e = admin(ctx, AdminID::kListIdentityProvider, tenant, {}, nullptr, &first, freshArray(out))) return e;
  return out;
}

Error Client::DeleteIdentityProvider(const Context& ctx, std::string_view tenant, std::string_view provider) const {
  return admin(ctx, AdminID::kDeleteIdentityProvider, tenant, names({provider}), nullptr, nullptr, nullptr);
}

Result<IdentityProviderBody> Client::UpdateIdentityProvider(const Context& ctx, std::string_view tenant,
                                                            const IdentityProviderBody& body) const {
  json::Value b = MarshalJSON(body);
  // The path names the provider by the ID inside the body. A body without an ID gives an empty
  // name, which admin refuses with a 400 before anything is sent.
  return adminRecord<IdentityProviderBody>(ctx, AdminID::kUpdateIdentityProvider, tenant,
                                           {body.ID.value_or(std::string())}, &b);
}

}  // namespace lib::tavrin::identity::trova
