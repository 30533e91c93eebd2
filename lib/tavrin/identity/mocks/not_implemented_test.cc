/*
 * Calls every operation in one table on a second thread while the test thread holds the state's
 * lock, then checks the answers and the state. The fixture first fills the tables, so that an
 * operation which did look something up would find it. Each call is stored as a function returning
 * a plain Error, which lets operations with different result types share one loop. Snapshots taken
 * before and after the run show whether anything was changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "lib/tavrin/identity/mocks/tables_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Together with the overload for Error below, this lets CALL wrap an operation whether it returns
// a Result or a bare Error.
template <class T>
Error errorOf(const Result<T>& r) {
  return r.error();
}
Error errorOf(const Error& e) { return e; }

struct NotImplementedTest : MockClientTest {
  void SetUp() override {
    addTenants({"alpha"});
    // Held only until SetUp returns; the test body locks the same mutex itself and would wait
    // forever if it were still taken.
    std::unique_lock lock(state->mux);
    state->Principals.push_back(MockPrincipal{"ann", "ann-token", "", "user"});
    state->Groups.push_back(MockGroup{"admins", "alpha", {"ann"}, {"admin"}});
    state->Roles.push_back(MockRole{"alpha", "admin", {"alpha:*:*"}});
    state->ResourceGroups["alpha"]["rg"] = MockResourceGroup{"alpha", "rg", now(), "svc"};
    state->DorraRgs["alpha"]["rg"] = "https://rg";
  }
};

// Every operation the service does not implement, called on entries that
// exist, answers the one not-implemented value and leaves every table as it
// was. They run while the test holds the lock exclusively: an operation
// that took the lock would stall there.
TEST_F(NotImplementedTest, AnswerTheOneValueTakeNoLockAndChangeNothing) {
  // Calling through a const reference makes the compiler check that these operations are const.
  const mockAPIClient& c = *client;
  const trova::TextList perms{{"alpha:*:read"}};
  trova::IdentityProviderBody provider;
  provider.ID = "idp";
  dorra::SamlClientInfo saml;
  saml.Name = "saml";
  using Call = std::function<Error()>;
// A macro, because the call has to be made when the worker runs the function, not while the table
// is being built. The lambdas capture by reference, so c, perms, provider and saml must outlive
// the run.
#define CALL(expr) [&]() -> Error { return errorOf(expr); }
  const std::vector<std::pair<const char*, Call>> calls = {
      {"UpdateGroup", CALL(c.UpdateGroup(ctx, "alpha", "admins", "Admins", "all of them"))},
      {"GetGroupRole", CALL(c.GetGroupRole(ctx, "alpha", "admins", "admin"))},
      {"UpdateRole", CALL(c.UpdateRole(ctx, "alpha", "admin", "Admin", std::nullopt))},
      {"GetRolePermission", CALL(c.GetRolePermission(ctx, "alpha", "admin", "alpha:*:*"))},
      {"ListRolePermissions", CALL(c.ListRolePermissions(ctx, "alpha", "admin"))},
      {"ListPrincipals", CALL(c.ListPrincipals(ctx))},
      {"UpdatePassword", CALL(c.UpdatePassword(ctx, "ann", "old", "new"))},
      {"AddPrincipalPublicKey", CALL(c.AddPrincipalPublicKey(ctx, "ann", trova::ECJwk{}))},
      {"GetPrincipalPublicKeys", CALL(c.GetPrincipalPublicKeys(ctx, "ann"))},
      {"GetPrincipalPublicKey", CALL(c.GetPrincipalPublicKey(ctx, "ann", "k1"))},
      {"UpdatePrincipalPublicKey", CALL(c.UpdatePrincipalPublicKey(ctx, "ann", "k1", "inactive"))},
      {"DeletePrincipalPublicKey", CALL(c.DeletePrincipalPublicKey(ctx, "ann", "k1"))},
      {"AddTrovaResourceGroupMember", CALL(c.AddTrovaResourceGroupMember(ctx, "alpha", "rg", "ann"))},
      {"GetTrovaResourceGroupMember", CALL(c.GetTrovaResourceGroupMember(ctx, "alpha", "rg", "ann"))},
      {"ListTrovaResourceGroupMembers", CALL(c.ListTrovaResourceGroupMembers(ctx, "alpha", "rg"))},
      {"RemoveTrovaResourceGroupMember", CALL(c.RemoveTrovaResourceGroupMember(ctx, "alpha", "rg", "ann"))},
      {"ListKeys", CALL(c.ListKeys(ctx, "alpha"))},
      {"GetKey", CALL(c.GetKey(ctx, "alpha", "key"))},
      {"DeleteKey", CALL(c.DeleteKey(ctx, "alpha", "key"))},
      {"CreateKey", CALL(c.CreateKey(ctx, "alpha", "key", perms, now()))},
      {"UpdateKey", CALL(c.UpdateKey(ctx, "alpha", "key", perms))},
      {"AddDorraResourceGroupPublicKey", CALL(c.AddDorraResourceGroupPublicKey(ctx, "alpha", "rg", dorra::Jwk{}))},
      {"ListDorraResourceGroupPublicKeys", CALL(c.ListDorraResourceGroupPublicKeys(ctx, "alpha", "rg"))},
      {"GetDorraResourceGroupPublicKey", CALL(c.GetDorraResourceGroupPublicKey(ctx, "alpha", "rg", "k1"))},
      {"DeleteDorraResourceGroupPublicKey", CALL(c.DeleteDorraResourceGroupPublicKey(ctx, "alpha", "rg", "k1"))},
      {"DeleteDorraResourceGroupPublicKeys", CALL(c.DeleteDorraResourceGroupPublicKeys(ctx, "alpha", "rg"))},
      {"ListServiceAccountPeers", CALL(c.ListServiceAccountPeers(ctx, "ann"))},
      {"ListServiceAccounts", CALL(c.ListServiceAccounts(ctx))},
      {"ListImmutableApps", CALL(c.ListImmutableApps(ctx))},
      {"ListImmutableAppPeers", CALL(c.ListImmutableAppPeers(ctx, "ann"))},
      {"CreateIdentityProvider", CALL(c.CreateIdentityProvider(ctx, "alpha", provider))},
      {"GetIdentityProvider", CALL(c.GetIdentityProvider(ctx, "alpha", "idp"))},
      {"DeleteIdentityProvider", CALL(c.DeleteIdentityProvider(ctx, "alpha", "idp"))},
      {"ListIdentityProvider", CALL(c.ListIdentityProvider(ctx, "alpha"))},
      {"UpdateIdentityProvider", CALL(c.UpdateIdentityProvider(ctx, "alpha", provider))},
      {"ValidateUserCode", CALL(c.ValidateUserCode(ctx, "alpha", "ABCD-EFGH"))},
      {"ConsentUserCode", CALL(c.ConsentUserCode(ctx, "alpha", "ABCD-EFGH", true))},
      {"CreateSamlClient", CALL(c.CreateSamlClient(ctx, "alpha", saml))},
      {"ListSamlClients", CALL(c.ListSamlClients(ctx, "alpha"))},
      {"GetSamlClient", CALL(c.GetSamlClient(ctx, "alpha", "saml"))},
      {"UpdateSamlClient", CALL(c.UpdateSamlClient(ctx, "alpha", "saml", saml))},
      {"DeleteSamlClient", CALL(c.DeleteSamlClient(ctx, "alpha", "saml"))},
      {"GetTrovaSigningKeys", CALL(client->GetTrovaSigningKeys(ctx))},
  };
#undef CALL

  const Tables before = tables();
  // Sized up front so the worker only assigns by index. The test thread reads the answers after
  // run.get(), when the worker has finished writing.
  std::vector<Error> answers(calls.size());
  // Atomic because the test thread reads it while the worker may still be running.
  std::atomic<size_t> at{0};
  std::unique_lock held(state->mux);
  std::future<void> run = std::async(std::launch::async, [&] {
    // The counter moves on only after a call returns: while call 3 runs, it still reads 3, which
    // names the operation that is stuck. After the last call it equals calls.size().
    for (size_t i = 0; i < calls.size(); at = ++i) answers[i] = calls[i].second();
  });
  // The wait has a limit because a call that wants the lock cannot return while this thread holds
  // it.
  const bool finished = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Read before the unlock, since a stalled worker would then move on and the index would name the
  // wrong call.
  const size_t stalled = at;
  // Must come before get() and before the assertion: both get() and the destructor of a future
  // from std::async wait for the worker, which may itself be waiting for this lock.
  held.unlock();
  run.get();
  ASSERT_TRUE(finished) << calls[stalled].first << " waited for the lock";

  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(answers[i].Is(ErrMockNotImplemented())) << calls[i].first << ": " << answers[i].Message();
    // Stricter than Is() above: the failure behind the error must equal the shared one, so an
    // error that merely matches it is not enough.
    EXPECT_EQ(answers[i].failure(), ErrMockNotImplemented().failure()) << calls[i].first << ": the very value";
  }
  EXPECT_EQ(tables(), before);
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
