/*
 * Holds a fixed, compile-time table that describes HTTP calls to an identity REST API, one row per
 * operation, and gives read-only access to it. A row ties an ID to a name, a method, a path
 * template, a tenant choice, a set of HTTP status codes and a flag. Nothing here sends a request
 * or fills in a path; callers get the data either as a view of the whole table or as one row
 * picked by ID. Both routes expose the same static array, so nothing is copied or allocated, and
 * no call has to come before another.
 */
#include "lib/tavrin/identity/trova/admin_operations.h"

namespace lib::tavrin::identity::trova {

namespace {

using enum AdminTenant;
using ID = AdminID;

// Row order is part of the contract, because lookup uses the numeric value of the ID as the array
// index: kCreateGroup must be 0 and kAdminInvite, the seventh row, must be 6. Insert, move or
// remove a row only together with its enumerator, or later IDs will silently select the wrong
// operation. The array size is deduced from the rows. Paths hold zero to two %s slots, filled left
// to right, so GetGroupMember takes the group first and then the member. Codes vary within a
// method: AddRolePermission lists 200 where the other POST rows list 201, and DeleteTenant accepts
// 202 besides 204. The final flag is true on exactly the List rows.
constexpr std::array kAdminOperations{
    AdminOperation{ID::kCreateGroup, "CreateGroup", "POST", "/identity/v3/groups", kCaller, {201}, false},
    AdminOperation{ID::kGetGroup, "GetGroup", "GET", "/identity/v3/groups/%s", kCaller, {200}, false},
    AdminOperation{ID::kListGroups, "ListGroups", "GET", "/identity/v3/groups", kCaller, {200}, true},
    AdminOperation{ID::kUpdateGroup, "UpdateGroup", "PATCH", "/identity/v3/groups/%s", kCaller, {200}, false},
    AdminOperation{ID::kDeleteGroup, "DeleteGroup", "DELETE", "/identity/v3/groups/%s", kCaller, {204}, false},
    AdminOperation{ID::kAddGroupMember, "AddGroupMember", "POST", "/identity/v3/groups/%s/members", kCaller, {201},
                   false},
    AdminOperation{ID::kAdminInvite, "AdminInvite", "POST", "/identity/v3/admin/tenants/%s/invites", kSystem, {201},
                   false},
    AdminOperation{ID::kGetGroupMember, "GetGroupMember", "GET", "/identity/v3/groups/%s/members/%s", kCaller, {200},
                   false},
    AdminOperation{ID::kListGroupMembers, "ListGroupMembers", "GET", "/identity/v3/groups/%s/members", kCaller, {200},
                   true},
    AdminOperation{ID::kRemoveGroupMember, "RemoveGroupMember", "DELETE", "/identity/v3/groups/%s/members/%s",
                   kCaller, {204}, false},
    AdminOperation{ID::kAddMember, "AddMember", "POST", "/identity/v3/members", kCaller, {201}, false},
    AdminOperation{ID::kGetMember, "GetMember", "GET", "/identity/v3/members/%s", kCaller, {200}, false},
    AdminOperation{ID::kListMembers, "ListMembers", "GET", "/identity/v3/members", kCaller, {200}, true},
    AdminOperation{ID::kRemoveMember, "RemoveMember", "DELETE", "/identity/v3/members/%s", kCaller, {204}, false},
    AdminOperation{ID::kListMemberGroups, "ListMemberGroups", "GET", "/identity/v3/members/%s/groups", kCaller,
                   {200}, true},
    AdminOperation{ID::kListMemberRoles, "ListMemberRoles", "GET", "/identity/v3/members/%s/roles", kCaller, {200},
                   true},
    AdminOperation{ID::kCreateRole, "CreateRole", "POST", "/identity/v3/roles", kCaller, {201}, false},
    AdminOperation{ID::kGetRole, "GetRole", "GET", "/identity/v3/roles/%s", kCaller, {200}, false},
    AdminOperation{ID::kListRoles, "ListRoles", "GET", "/identity/v3/roles", kCaller, {200}, true},
    AdminOperation{ID::kUpdateRole, "UpdateRole", "PATCH", "/identity/v3/roles/%s", kCaller, {200}, false},
    AdminOperation{ID::kDeleteRole, "DeleteRole", "DELETE", "/identity/v3/roles/%s", kCaller, {204}, false},
    AdminOperation{ID::kListRoleGroups, "ListRoleGroups", "GET", "/identity/v3/roles/%s/groups", kCaller, {200},
                   true},
    AdminOperation{ID::kAddGroupRole, "AddGroupRole", "POST", "/identity/v3/groups/%s/roles", kCaller, {201}, false},
    AdminOperation{ID::kGetGroupRole, "GetGroupRole", "GET", "/identity/v3/groups/%s/roles/%s", kCaller, {200},
                   false},
    AdminOperation{ID::kListGroupRoles, "ListGroupRoles", "GET", "/identity/v3/groups/%s/roles", kCaller, {200},
                   true},
    AdminOperation{ID::kRemoveGroupRole, "RemoveGroupRole", "DELETE", "/identity/v3/groups/%s/roles/%s", kCaller,
                   {204}, false},
    AdminOperation{ID::kAddRolePermission, "AddRolePermission", "POST", "/identity/v3/roles/%s/permissions", kCaller,
                   {200}, false},
    AdminOperation{ID::kGetRolePermission, "GetRolePermission", "GET", "/identity/v3/roles/%s/permissions/%s",
                   kCaller, {200}, false},
    AdminOperation{ID::kListRolePermissions, "ListRolePermissions", "GET", "/identity/v3/roles/%s/permissions",
                   kCaller, {200}, true},
    AdminOperation{ID::kRemoveRolePermission, "RemoveRolePermission", "DELETE",
                   "/identity/v3/roles/%s/permissions/%s", kCaller, {204}, false},
    AdminOperation{ID::kCreateTrovaResourceGroup, "CreateTrovaResourceGroup", "POST", "/identity/v3/rg", kCaller,
                   {201}, false},
    AdminOperation{ID::kGetTrovaResourceGroup, "GetTrovaResourceGroup", "GET", "/identity/v3/rg/%s", kCaller, {200},
                   false},
    AdminOperation{ID::kListTrovaResourceGroups, "ListTrovaResourceGroups", "GET", "/identity/v3/rg", kCaller, {200},
                   true},
    AdminOperation{ID::kDeleteTrovaResourceGroup, "DeleteTrovaResourceGroup", "DELETE", "/identity/v3/rg/%s",
                   kCaller, {204}, false},
    AdminOperation{ID::kAddTrovaResourceGroupMember, "AddTrovaResourceGroupMember", "POST",
                   "/identity/v3/rg/%s/members", kCaller, {201}, false},
    AdminOperation{ID::kGetTrovaResourceGroupMember, "GetTrovaResourceGroupMember", "GET",
                   "/identity/v3/rg/%s/members/%s", kCaller, {200}, false},
    AdminOperation{ID::kListTrovaResourceGroupMembers, "ListTrovaResourceGroupMembers", "GET",
                   "/identity/v3/rg/%s/members", kCaller, {200}, true},
    AdminOperation{ID::kRemoveTrovaResourceGroupMember, "RemoveTrovaResourceGroupMember", "DELETE",
                   "/identity/v3/rg/%s/members/%s", kCaller, {204}, false},
    AdminOperation{ID::kCreateTenant, "CreateTenant", "POST", "/identity/v3/tenants", kSystem, {201}, false},
    AdminOperation{ID::kGetTenant, "GetTenant", "GET", "/identity/v3/tenants/%s", kSystem, {200}, false},
    AdminOperation{ID::kListTenants, "ListTenants", "GET", "/identity/v3/tenants", kSystem, {200}, true},
    AdminOperation{ID::kDeleteTenant, "DeleteTenant", "DELETE", "/identity/v3/tenants/%s", kSystem, {204, 202},
                   false},
    AdminOperation{ID::kUpdateTenant, "UpdateTenant", "PATCH", "/identity/v3/tenants/%s", kSystem, {}, false},
};

}  // namespace

// The span points straight at the constexpr array, which has static storage duration, so it stays
// valid for the whole program and may be kept by the caller. Elements come in table order, which
// means an element's position in the span is also the index that AdminOperationOf would use for
// it.
std::span<const AdminOperation> AdminOperations() { return kAdminOperations; }

// Finds the row by direct indexing in constant time, without searching or comparing the ID stored
// in the row, so a misplaced row goes unnoticed here. The id must have a value below the number of
// rows: operator[] on std::array makes no promise to check bounds, and a larger value, such as one
// cast from an arbitrary integer, is undefined behaviour. The returned reference refers to static
// data and never dangles.
const AdminOperation& AdminOperationOf(AdminID id) { return kAdminOperations[static_cast<size_t>(id)]; }

}  // namespace lib::tavrin::identity::trova
