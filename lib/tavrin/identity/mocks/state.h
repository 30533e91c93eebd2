// The shared state of the in-memory identity service: the service's own
// principal and every table, under one lock, held by a client and all its
// clones. The lookups give the first matching entry (or none) and expect
// the caller to hold mux in a mode that fits what it does with the entry.
// Thread-safe: only under mux; clock and TokenExpiry are set at
// construction and read without it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/clock.h"
#include "lib/tavrin/identity/dorra/records.h"
#include "lib/tavrin/identity/mocks/records.h"

namespace lib::tavrin::identity::mocks {

struct mockState {
  mutable std::shared_mutex mux;

  // Set at construction, read without mux.
  std::shared_ptr<const lib::runtime::Clock> clock;
  std::chrono::nanoseconds TokenExpiry{std::chrono::hours(12)};

  // guarded by mux
  MockPrincipal Principal;  // its Name is the creator of what the service creates
  std::vector<MockTenant> Tenants;
  std::vector<MockPrincipal> Principals;
  std::vector<MockGroup> Groups;  // keyed by (Tenant, Name)
  std::vector<MockRole> Roles;    // keyed by (Tenant, Name)
  std::map<std::string, std::map<std::string, MockResourceGroup>> ResourceGroups;  // tenant, rg
  std::map<std::string, std::map<std::string, std::string>> DorraRgs;  // tenant, rg: service URL
  std::vector<MockApp> Apps;  // keyed by Name across tenants
  std::map<std::string, dorra::OktaApp> OktaApps;        // by app id
  std::map<std::string, dorra::OIDCClient> OktaClients;  // by client id
  std::map<std::string, std::vector<MockAppSecret>> AppSecrets;  // by app name
  std::vector<MockSubscription> Subscriptions;  // keyed by (Tenant, App)

  // The wall-clock time now, from clock.
  DateTime Now() const;

  MockTenant* getMockTenant(std::string_view name);
  MockGroup* getMockGroup(std::string_view name, std::string_view tenant);
  MockRole* getMockRole(std::string_view name, std::string_view tenant);
  MockPrincipal* getMockPrincipal(std::string_view name);
  // By name alone: app names are unique across tenants.
  MockApp* getMockApp(std::string_view name);
  // By name, and none when the app belongs to another tenant.
  MockApp* getMockApp(std::string_view name, std::string_view tenant);
  MockSubscription* getMockSubscription(std::string_view app, std::string_view tenant);
  dorra::OktaApp* getMockOktaApp(std::string_view id);
  dorra::OIDCClient* getMockOktaClient(std::string_view id);

  const MockTenant* getMockTenant(std::string_view name) const;
  const MockGroup* getMockGroup(std::string_view name, std::string_view tenant) const;
  const MockRole* getMockRole(std::string_view name, std::string_view tenant) const;
  const MockPrincipal* getMockPrincipal(std::string_view name) const;
  const MockApp* getMockApp(std::string_view name) const;
  const MockApp* getMockApp(std::string_view name, std::string_view tenant) const;
  const MockSubscription* getMockSubscription(std::string_view app, std::string_view tenant) const;
  const dorra::OktaApp* getMockOktaApp(std::string_view id) const;
  const dorra::OIDCClient* getMockOktaClient(std::string_view id) const;

  // The role names of the tenant's groups that hold member, in group order,
  // repeats kept.
  std::vector<std::string> memberRoleNames(std::string_view tenant, std::string_view member) const;
  // The permissions of those roles that exist in the tenant, in order,
  // repeats kept. Looks at no token.
  std::vector<std::string> memberPermissions(std::string_view tenant, std::string_view member) const;
};

bool isContained(std::string_view text, const std::vector<std::string>& list);

// Removes the first entry equal to text; false when there is none.
bool removeFirst(std::vector<std::string>& list, std::string_view text);

// A point in time of the records from a wall-clock time (UTC).
DateTime toDateTime(lib::runtime::WallTime t);

}  // namespace lib::tavrin::identity::mocks
