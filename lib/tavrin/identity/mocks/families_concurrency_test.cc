/*
 * Runs six writers and three readers against one in-memory state, then checks the tables once all
 * have finished. Writers compete for a few shared names and also create records of their own,
 * counting wins in atomics and keeping returned identifiers in per-writer slots. The readers list
 * the same tables until a flag stops them, so the flag must be cleared before they are waited for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "lib/tavrin/identity/mocks/tables_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

using ConcurrentFamiliesTest = MockClientTest;

// Writers on clones race for the same names while readers list: each
// check-then-add runs under one lock, so every name ends up stored once and
// no answer is lost.
TEST_F(ConcurrentFamiliesTest, RacingWritersStoreEachNameOnce) {
  constexpr int kWriters = 6, kSecrets = 8, kReaders = 3;
  std::vector<std::string> tenants;
  for (int i = 0; i < kWriters; ++i) tenants.push_back("t" + std::to_string(i));
  addTenants(tenants);

  std::atomic<int> sharedAppWins{0}, trovaWins{0}, dorraWins{0};
  std::atomic<bool> writing{true};
  // Sized before the tasks start, so each writer fills only its own slot and needs no lock;
  // growing either vector during the run would move the slots.
  std::vector<std::vector<std::string>> secretIds(kWriters);
  std::vector<std::string> principals(kWriters);
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kWriters; ++i) {
    tasks.push_back(std::async(std::launch::async, [&, i] {
      auto c = std::static_pointer_cast<mockAPIClient>(client->CloneWithToken("writer-" + std::to_string(i)));
      const std::string& t = tenants[i];
      trova::CreateAppBody shared{"shared", "p", std::nullopt, "", "", ""};
      // Losing this race is a normal outcome and is only left uncounted.
      if (c->CreateApp(ctx, t, shared).ok()) ++sharedAppWins;
      trova::CreateAppBody own{"app-" + t, "p", std::nullopt, "", "", ""};
      // A fatal assertion here leaves the lambda, not the test, so a failing writer just ends
      // early.
      ASSERT_TRUE(c->CreateApp(ctx, t, own).ok());
      for (int k = 0; k < kSecrets; ++k) secretIds[i].push_back(c->CreateAppSecret(ctx, t, own.Name)->SecretID);
      if (c->CreateTrovaResourceGroup(ctx, "t0", "rg").ok()) ++trovaWins;
      // Winner and losers alike must find the group afterwards; a false Error means success.
      ASSERT_FALSE(c->EnsureTrovaResourceGroupExists(ctx, "t0", "rg"));
      if (c->CreateDorraResourceGroup(ctx, "t0", "rg", "https://" + t).ok()) ++dorraWins;
      ASSERT_FALSE(c->EnsureDorraResourceGroupExists(ctx, "t0", "rg", ""));
      // One subscription per tenant to the same app gives the six items counted at the end.
      ASSERT_TRUE(c->CreateSubscription(ctx, t, "shared", {}, {}).ok());
      principals[i] = c->CreatePrincipal(ctx, "", "service", std::nullopt)->Name;
    }));
  }
  std::vector<std::future<void>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::async(std::launch::async, [&] {
      while (writing) {
        ASSERT_TRUE(client->ListApps(ctx, "t0").ok());
        const Result<trova::AppSecretList> secrets = client->ListAppSecrets(ctx, "t1", "app-t1");
        ASSERT_TRUE(secrets.ok() || secrets.error().Is(ErrMockNotFound())) << "not created yet";
        ASSERT_TRUE(client->ListTrovaResourceGroups(ctx, "t0").ok());
        ASSERT_TRUE(client->ListDorraResourceGroups(ctx, "t0").ok());
        ASSERT_TRUE(client->ListAppSubscriptions(ctx, "", "shared").ok());
      }
    }));
  }
  // One deadline covers writers and readers together, so the waits add up to 60 seconds at most
  // rather than 60 for each task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& t : tasks) ASSERT_EQ(t.wait_until(deadline), std::future_status::ready) << "a writer stalled";
  writing = false;
  for (auto& r : readers) ASSERT_EQ(r.wait_until(deadline), std::future_status::ready) << "a reader stalled";
  // Waiting does not surface an exception thrown in a task; get rethrows it here.
  for (auto& t : tasks) t.get();
  for (auto& r : readers) r.get();

  EXPECT_EQ(sharedAppWins, 1);
  EXPECT_EQ(trovaWins, 1);
  EXPECT_EQ(dorraWins, 1);
  const Tables after = tables();
  // Six apps of the writers' own plus the single shared one, so 7.
  EXPECT_EQ(after.Apps.size(), static_cast<size_t>(kWriters + 1));
  std::set<std::string> ids;
  for (int i = 0; i < kWriters; ++i) {
    const trova::AppSecretList listed = *client->ListAppSecrets(ctx, tenants[i], "app-" + tenants[i]);
    std::vector<std::string> listedIds;
    for (const trova::AppSecret& s : listed.Items) listedIds.push_back(s.SecretID);
    // The comparison is ordered: secrets must be listed in the order their writer created them.
    EXPECT_EQ(listedIds, secretIds[i]) << tenants[i];
    ids.insert(listedIds.begin(), listedIds.end());
  }
  // 6 writers with 8 secrets each must give 48 distinct identifiers across all apps.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kWriters * kSecrets));
  EXPECT_EQ(after.ResourceGroups.at("t0").size(), 1u);
  EXPECT_EQ(after.DorraRgs.at("t0").size(), 1u);
  EXPECT_EQ(client->ListAppSubscriptions(ctx, "", "shared")->Items.size(), static_cast<size_t>(kWriters));
  // All writers passed identical arguments, so distinct names show that the service generated them
  // without a collision.
  EXPECT_EQ(std::set<std::string>(principals.begin(), principals.end()).size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
