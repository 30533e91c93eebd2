/*
 * Runs validators, writers and a mixed reader against one shared mock state, to show that its
 * locking neither deadlocks nor loses or doubles entries. Base tenants and their members are set
 * up before any thread starts, so the validators have fixed data to check while new tenants appear
 * around them. Threads report through a shared failure counter, and a watchdog bounds the run.
 * After the joins a single thread counts tenants, groups and roles and compares them with what the
 * writers must have left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "lib/tavrin/identity/mocks/service_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::mocks {
namespace {

constexpr int kPrincipals = 4;
constexpr int kBaseTenants = 3;
constexpr int kWriters = 2;
constexpr int kRounds = 40;

std::string principal(int i) { return "p" + std::to_string(i); }
std::string token(int i) { return "token-" + std::to_string(i); }

// Ends the process when the threads have not finished in time: a lock
// taken twice by one operation would otherwise hang the run.
class Watchdog {
 public:
  // Waits on its own thread until the destructor reports completion or the limit passes. The
  // predicate also covers a wake-up without cause and a done_ set before the wait began.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "in-memory identity service: operations did not finish within %llds\n",
                         static_cast<long long>(limit.count()));
            // Aborts the process because a thread stuck on a lock cannot be joined, so the test
            // could not end by failing normally.
            std::abort();
          }
        }) {}
  // Sets done_ under the mutex, so the change cannot fall between the waiter's check and its sleep
  // and be missed. The join must come before the members the thread uses are destroyed.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  // Declared last on purpose: members are initialized in this order, and the thread uses the
  // mutex, the condition variable and the flag as soon as it starts.
  std::thread thread_;
};

TEST(MockConcurrencyTest, ClonesValidateTheirOwnTokensWhileTenantsAreCreated) {
  std::vector<MockPrincipal> principals;
  for (int i = 0; i < kPrincipals; ++i) principals.push_back(MockPrincipal{principal(i), token(i), "", "user"});
  // Admin is listed here as well as passed as the acting principal, since the factory does not add
  // that one to the list.
  principals.push_back(MockPrincipal{"admin", "admin-token", "", "user"});
  auto service = NewMockClientWithPrincipal(MockPrincipal{"admin", "admin-token", "", "user"}, {},
                                            std::move(principals));
  const Context ctx;
  for (int t = 0; t < kBaseTenants; ++t) {
    const std::string name = "base" + std::to_string(t);
    ASSERT_TRUE(service->CreateTenant(ctx, name).ok());
    for (int i = 0; i < kPrincipals; ++i) ASSERT_TRUE(service->AddMember(ctx, name, principal(i)).ok());
  }

  std::atomic<int> failures{0};
  // Used in place of ASSERT inside the threads, where ASSERT would return only from the lambda and
  // leave the test running. It records the failure and lets the thread go on.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      failures.fetch_add(1);
      ADD_FAILURE() << what;
    }
  };
  {
    // Declared before the threads in this block, so it is destroyed after the joins and its limit
    // covers them too.
    Watchdog watchdog(std::chrono::seconds(120));
    std::vector<std::thread> threads;
    // Validators: each on its own clone with its own token.
    for (int i = 0; i < kPrincipals; ++i) {
      // Takes i by value, because the loop changes it while the thread runs. The references stay
      // valid since the threads are joined before those objects go away.
      threads.emplace_back([&, i] {
        auto clone = std::static_pointer_cast<mockAPIClient>(service->CloneWithToken(token(i)));
        const Context named = runtime::WithValue(ctx, runtime::IdentityPrincipalNameContextKey, principal(i));
        for (int round = 0; round < kRounds; ++round) {
          // Cycles through the base tenants: rounds 0, 1, 2, 3 use base0, base1, base2, base0.
          const std::string tenant = "base" + std::to_string(round % kBaseTenants);
          Result<runtime::ValidateInfo> info = clone->ValidateToken(ctx, tenant, std::vector<std::string>{"principal"});
          // Each clone must see its own principal; another name here would mean that tokens mix
          // between clones sharing the state.
          check(info.ok() && info->Name == principal(i) && info->Principal_.Name == principal(i),
                "validation of " + principal(i) + " in " + tenant);
          Result<trova::PermissionList> permissions = clone->ListMemberPermissions(ctx, tenant, principal(i));
          check(permissions.ok(), "member permissions");
          Result<std::vector<runtime::PermissionSet>> sets = clone->GetTokenPermissions(named, tenant);
          check(sets.ok() && sets->size() == 1 && (*sets)[0].Name == principal(i), "token permissions");
          check(clone->IsMockToken(token(i)), "mock token");
        }
      });
    }
    // Writers: new tenants, and members added to them.
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int round = 0; round < kRounds; ++round) {
          // The writer's number is part of the name, as in "w0-7" and "w1-7", so writers never
          // compete for a tenant and the first creation must succeed.
          const std::string tenant = "w" + std::to_string(w) + "-" + std::to_string(round);
          check(service->CreateTenant(ctx, tenant).ok(), "create " + tenant);
          // The same name again must conflict, and the counts after the joins show that the
          // refused call left nothing behind.
          check(service->CreateTenant(ctx, tenant).error().Is(ErrMockConflict()), "conflict on " + tenant);
          check(service->AddMember(ctx, tenant, principal(round % kPrincipals)).ok(), "member of " + tenant);
        }
      });
    }
    // Composite reads and the composite removal, next to the writers.
    threads.emplace_back([&] {
      auto admin = std::static_pointer_cast<mockAPIClient>(service->CloneWithToken("admin-token"));
      for (int round = 0; round < kRounds; ++round) {
        check(admin->GetTenant(ctx, "base0").ok(), "tenant read");
        check(admin->ListTenants(ctx).ok(), "tenant list");
        check(admin->ListTenantsByCreator(ctx, "admin").ok(), "tenants by creator");
        // No other thread touches "churn", so each round must find it absent when adding and
        // present when removing.
        check(admin->AddMember(ctx, "base1", "churn").ok(), "churn added");
        check(!admin->RemoveMember(ctx, "base1", "churn"), "churn removed");
      }
    });
    for (std::thread& t : threads) t.join();
  }
  // Stops here after any failure in a thread, as the counts below assume that every write
  // succeeded.
  ASSERT_EQ(failures.load(), 0);

  // Every tenant holds its five groups and two roles, once each.
  Result<runtime::TenantList> tenants = service->ListTenants(ctx);
  ASSERT_TRUE(tenants.ok());
  // 3 base tenants plus 2 writers times 40 rounds make 83; the refused creations add none.
  ASSERT_EQ(tenants->Items.size(), static_cast<size_t>(kBaseTenants + kWriters * kRounds));
  Result<trova::RoleList> systemRoles = service->ListRoles(ctx, "system");
  ASSERT_TRUE(systemRoles.ok());
  EXPECT_EQ(systemRoles->Items.size(), tenants->Items.size());
  std::set<std::string> systemRoleNames;
  for (const trova::Role& r : systemRoles->Items) systemRoleNames.insert(r.Name);
  // Comparing the distinct names as well as the list size catches a role entered twice in place of
  // another.
  EXPECT_EQ(systemRoleNames.size(), tenants->Items.size());
  Result<trova::GroupList> systemGroups = service->ListMemberGroups(ctx, "system", "admin");
  ASSERT_TRUE(systemGroups.ok());
  // Admin, who created all the tenants, is in one system group for each of them.
  EXPECT_EQ(systemGroups->Items.size(), tenants->Items.size());
  for (const runtime::Tenant& t : tenants->Items) {
    SCOPED_TRACE(t.Name);
    Result<trova::GroupList> groups = service->ListGroups(ctx, t.Name);
    ASSERT_TRUE(groups.ok());
    std::set<std::string> names;
    for (const trova::Group& g : groups->Items) names.insert(g.Name);
    // Four of the five groups are in the tenant itself. The fifth is in "system" under a name
    // built from the tenant's, for base0 "default.groups.tenant.base0.admins". The two roles are
    // split likewise, one in each place.
    EXPECT_EQ(groups->Items.size(), 4u);
    EXPECT_EQ(names, (std::set<std::string>{"tenant.super_admins", "tenant.admins", "tenant.users", "identity.members"}));
    EXPECT_TRUE(service->GetGroup(ctx, "system", "default.groups.tenant." + t.Name + ".admins").ok());
    EXPECT_TRUE(systemRoleNames.count("default.groups.tenant." + t.Name + ".admin"));
    Result<trova::RoleList> roles = service->ListRoles(ctx, t.Name);
    ASSERT_TRUE(roles.ok());
    ASSERT_EQ(roles->Items.size(), 1u);
    EXPECT_EQ(roles->Items[0].Name, "identity.admin");
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
