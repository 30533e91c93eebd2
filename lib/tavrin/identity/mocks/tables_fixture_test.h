// Test support for the in-memory identity service: a client over a state
// the test builds and can look into, a fake clock for "now", and a copy of
// every table to show what an operation changed.
// Not thread-safe: one per test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {

// Every table of the state, copied under its lock.
struct Tables {
  MockPrincipal Principal;
  std::vector<MockTenant> Tenants;
  std::vector<MockPrincipal> Principals;
  std::vector<MockGroup> Groups;
  std::vector<MockRole> Roles;
  std::map<std::string, std::map<std::string, MockResourceGroup>> ResourceGroups;
  std::map<std::string, std::map<std::string, std::string>> DorraRgs;
  std::vector<MockApp> Apps;
  std::map<std::string, dorra::OktaApp> OktaApps;
  std::map<std::string, dorra::OIDCClient> OktaClients;
  std::map<std::string, std::vector<MockAppSecret>> AppSecrets;
  std::vector<MockSubscription> Subscriptions;
  bool operator==(const Tables&) const = default;
};

inline Tables tablesOf(const mockState& s) {
  std::shared_lock lock(s.mux);
  return Tables{s.Principal, s.Tenants, s.Principals, s.Groups,      s.Roles,      s.ResourceGroups,
                s.DorraRgs,  s.Apps,    s.OktaApps,   s.OktaClients, s.AppSecrets, s.Subscriptions};
}

inline MockTenant mockTenant(std::string name) {
  MockTenant t;
  t.Name = std::move(name);
  t.Status = "ready";
  return t;
}

// A client whose own principal is "svc", over a state the test may fill
// before the first call.
struct MockClientTest : ::testing::Test {
  std::shared_ptr<lib::runtime::FakeClock> clock = std::make_shared<lib::runtime::FakeClock>();
  std::shared_ptr<mockState> state = makeState();
  std::shared_ptr<mockAPIClient> client = std::make_shared<mockAPIClient>(state, "svc-token");
  Context ctx = Context::Background();

  std::shared_ptr<mockState> makeState() {
    auto s = std::make_shared<mockState>();
    s->clock = clock;
    s->Principal = MockPrincipal{"svc", "svc-token", "", "service"};
    s->Principals.push_back(s->Principal);
    return s;
  }
  DateTime now() const { return toDateTime(clock->WallNow()); }
  Tables tables() const { return tablesOf(*state); }
  void addTenants(const std::vector<std::string>& names) {
    std::unique_lock lock(state->mux);
    for (const std::string& n : names) state->Tenants.push_back(mockTenant(n));
  }
};

}  // namespace lib::tavrin::identity::mocks
