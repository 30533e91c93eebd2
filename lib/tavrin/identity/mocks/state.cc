/*
 * Finds records in the in-memory tables, gathers a member's permissions and converts clock time to
 * the stored form. Lookups return a pointer into the table, or null when nothing matches. No
 * function here takes the lock, so callers must hold it for as long as they use such a pointer.
 * Permissions are reached in two steps: from the member's groups to role names, and from those to
 * the roles of the same tenant.
 */
#include "lib/tavrin/identity/mocks/state.h"

#include <algorithm>

namespace lib::tavrin::identity::mocks {
namespace {

// Walks from the front, so the earliest of several matches wins. Adding to or erasing from the
// vector can leave the returned pointer dangling.
template <class T, class P>
T* first(std::vector<T>& list, P match) {
  auto it = std::find_if(list.begin(), list.end(), match);
  return it == list.end() ? nullptr : &*it;
}

// Uses find so that asking for an unknown id does not add an empty entry.
template <class V>
V* entry(std::map<std::string, V>& table, std::string_view key) {
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

DateTime toDateTime(lib::runtime::WallTime t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = since / 1'000'000'000;
  int64_t nanos = since % 1'000'000'000;
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder. One
  // second is borrowed to keep nanos between 0 and 999,999,999: -1,500,000,000 ns gives -1 and
  // -500,000,000, which become -2 and 500,000,000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return DateTime{seconds, static_cast<int32_t>(nanos), 0};
}

DateTime mockState::Now() const { return toDateTime(clock->WallNow()); }

MockTenant* mockState::getMockTenant(std::string_view name) {
  return first(Tenants, [&](const MockTenant& t) { return t.Name == name; });
}
MockGroup* mockState::getMockGroup(std::string_view name, std::string_view tenant) {
  return first(Groups, [&](const MockGroup& g) { return g.Name == name && g.Tenant == tenant; });
}
MockRole* mockState::getMockRole(std::string_view name, std::string_view tenant) {
  return first(Roles, [&](const MockRole& r) { return r.Name == name && r.Tenant == tenant; });
}
MockPrincipal* mockState::getMockPrincipal(std::string_view name) {
  return first(Principals, [&](const MockPrincipal& p) { return p.Name == name; });
}
MockApp* mockState::getMockApp(std::string_view name) {
  return first(Apps, [&](const MockApp& a) { return a.Name == name; });
}
// Takes the first app of that name in any tenant and only then compares the tenant, unlike groups
// and roles, which are matched on both at once.
MockApp* mockState::getMockApp(std::string_view name, std::string_view tenant) {
  MockApp* app = getMockApp(name);
  return app != nullptr && app->Tenant == tenant ? app : nullptr;
}
MockSubscription* mockState::getMockSubscription(std::string_view app, std::string_view tenant) {
  return first(Subscriptions, [&](const MockSubscription& s) { return s.App == app && s.Tenant == tenant; });
}
dorra::OktaApp* mockState::getMockOktaApp(std::string_view id) { return entry(OktaApps, id); }
dorra::OIDCClient* mockState::getMockOktaClient(std::string_view id) { return entry(OktaClients, id); }

// The const lookups reuse the non-const ones. The cast holds only while those change nothing,
// which matters because readers such as GetRole call them under a shared lock.
const MockTenant* mockState::getMockTenant(std::string_view name) const {
  return const_cast<mockState*>(this)->getMockTenant(name);
}
const MockGroup* mockState::getMockGroup(std::string_view name, std::string_view tenant) const {
  return const_cast<mockState*>(this)->getMockGroup(name, tenant);
}
const MockRole* mockState::getMockRole(std::string_view name, std::string_view tenant) const {
  return const_cast<mockState*>(this)->getMockRole(name, tenant);
}
const MockPrincipal* mockState::getMockPrincipal(std::string_view name) const {
  return const_cast<mockState*>(this)->getMockPrincipal(name);
}
const MockApp* mockState::getMockApp(std::string_view name) const {
  return const_cast<mockState*>(this)->getMockApp(name);
}
const MockApp* mockState::getMockApp(std::string_view name, std::string_view tenant) const {
  return const_cast<mockState*>(this)->getMockApp(name, tenant);
}
const MockSubscription* mockState::getMockSubscription(std::string_view app, std::string_view tenant) const {
  return const_cast<mockState*>(this)->getMockSubscription(app, tenant);
}
const dorra::OktaApp* mockState::getMockOktaApp(std::string_view id) const {
  return const_cast<mockState*>(this)->getMockOktaApp(id);
}
const dorra::OIDCClient* mockState::getMockOktaClient(std::string_view id) const {
  return const_cast<mockState*>(this)->getMockOktaClient(id);
}

// Names come in group order and are repeated when several of the member's groups carry the same
// role.
std::vector<std::string> mockState::memberRoleNames(std::string_view tenant, std::string_view member) const {
  std::vector<std::string> names;
  for (const MockGroup& g : Groups) {
    if (g.Tenant != tenant || !isContained(member, g.Members)) continue;
    names.insert(names.end(), g.Roles.begin(), g.Roles.end());
  }
  return names;
}

std::vector<std::string> mockState::memberPermissions(std::string_view tenant, std::string_view member) const {
  std::vector<std::string> permissions;
  for (const std::string& name : memberRoleNames(tenant, member)) {
    // A group may still name a deleted role; such a name is skipped and grants nothing. Repeats
    // are kept: if one group has roles a and b, another has b, and they hold p and q, the result
    // is p, q, q.
    if (const MockRole* role = getMockRole(name, tenant)) {
      permissions.insert(permissions.end(), role->Permissions.begin(), role->Permissions.end());
    }
  }
  return permissions;
}

bool isContained(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Later repeats stay: removing "p" from p, q, p leaves q, p. False means the list was left as it
// was.
bool removeFirst(std::vector<std::string>& list, std::string_view text) {
  auto it = std::find(list.begin(), list.end(), text);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace lib::tavrin::identity::mocks
