/*
 * Drives the resource group operations through the client and checks their results, error kinds
 * and message texts. Every test starts with two tenants, one of them marked deleted. The Trova
 * tests show that a tenant must be in the table, the Dorra tests that it need not be. Table
 * snapshots taken before and after a batch of refused calls show that a refusal changes nothing,
 * and moving the clock tells an old creation time from a new one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/tavrin/identity/mocks/tables_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Tests built on this may use "alpha" as an ordinary tenant and "beta" as one that is still in the
// table with the status "deleted".
struct ResourceGroupsTest : MockClientTest {
  void SetUp() override {
    addTenants({"alpha", "beta"});
    std::unique_lock lock(state->mux);
    // Index 1 is "beta" because it is the second name given to addTenants; changing that order
    // changes which tenant is deleted.
    state->Tenants[1].Status = "deleted";
  }
};

TEST_F(ResourceGroupsTest, TrovaGroupsBelongToKnownTenants) {
  const Tables before = tables();
  // Wrapping the calls gives them one type: operations that return a Result pass on its error, the
  // others return their Error directly.
  const std::vector<std::pair<const char*, std::function<Error()>>> calls = {
      {"create", [&] { return client->CreateTrovaResourceGroup(ctx, "ghost", "rg").error(); }},
      {"ensure", [&] { return client->EnsureTrovaResourceGroupExists(ctx, "ghost", "rg"); }},
      {"get", [&] { return client->GetTrovaResourceGroup(ctx, "ghost", "rg").error(); }},
      {"list", [&] { return client->ListTrovaResourceGroups(ctx, "ghost").error(); }},
      {"delete", [&] { return client->DeleteTrovaResourceGroup(ctx, "ghost", "rg"); }},
  };
  for (const auto& [name, call] : calls) EXPECT_TRUE(call().Is(ErrMockNotFoundTrovaError())) << name;
  // An operation that made an entry for "ghost" before refusing would show up as a difference
  // here.
  EXPECT_EQ(tables(), before);

  // A deleted tenant still counts.
  Result<trova::ResourceGroup> made = client->CreateTrovaResourceGroup(ctx, "beta", "rg");
  ASSERT_TRUE(made.ok());
  // The creator is "svc" because new groups are stamped with the principal of the service, not
  // with anything the caller passes.
  EXPECT_EQ(*made, (trova::ResourceGroup{"beta", "rg", now(), "svc"}));
}

TEST_F(ResourceGroupsTest, TrovaGroupLifecycle) {
  EXPECT_TRUE(client->ListTrovaResourceGroups(ctx, "alpha")->Items.empty());
  ASSERT_TRUE(client->CreateTrovaResourceGroup(ctx, "alpha", "one").ok());
  // Taken before the clock moves on by a minute, so that a group rewritten by a later call would
  // be given away by its time.
  const DateTime first = now();
  clock->Advance(std::chrono::minutes(1));
  EXPECT_TRUE(client->CreateTrovaResourceGroup(ctx, "alpha", "one").error().Is(ErrMockConflict()));

  // Ensure keeps what is there and adds what is not.
  ASSERT_FALSE(client->EnsureTrovaResourceGroupExists(ctx, "alpha", "one"));
  // An Error tests true when it carries a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(client->EnsureTrovaResourceGroupExists(ctx, "alpha", "two"));
  // "one" must still carry the time of its creation, while "two", added by ensure after the clock
  // moved, carries the present one.
  EXPECT_EQ(*client->GetTrovaResourceGroup(ctx, "alpha", "one"), (trova::ResourceGroup{"alpha", "one", first, "svc"}));
  EXPECT_EQ(*client->GetTrovaResourceGroup(ctx, "alpha", "two"), (trova::ResourceGroup{"alpha", "two", now(), "svc"}));
  // "beta" is a known tenant, so this error comes from the group lookup: a group's name counts
  // only within its tenant.
  EXPECT_TRUE(client->GetTrovaResourceGroup(ctx, "beta", "one").error().Is(ErrMockNotFoundTrovaError()));
  EXPECT_EQ(client->ListTrovaResourceGroups(ctx, "alpha")->Items.size(), 2u);
  EXPECT_TRUE(client->ListTrovaResourceGroups(ctx, "beta")->Items.empty());

  ASSERT_FALSE(client->DeleteTrovaResourceGroup(ctx, "alpha", "one"));
  // Deleting is not repeatable without an error, unlike ensure.
  EXPECT_TRUE(client->DeleteTrovaResourceGroup(ctx, "alpha", "one").Is(ErrMockNotFoundTrovaError()));
  EXPECT_TRUE(client->GetTrovaResourceGroup(ctx, "alpha", "one").error().Is(ErrMockNotFoundTrovaError()));
  const trova::ResourceGroupList left = *client->ListTrovaResourceGroups(ctx, "alpha");
  ASSERT_EQ(left.Items.size(), 1u);
  EXPECT_EQ(left.Items[0].Rg, "two");
}

// The argument checks come first, in their order, and show the arguments
// quoted with their special characters escaped.
TEST_F(ResourceGroupsTest, ArgumentTexts) {
  // Four characters, two of which need escaping: the quote and the line break. In the messages
  // they appear as a\"b\n, six characters between the surrounding quotes.
  const std::string quoted = "a\"b\n";
  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* text;
  };
  // Several cases leave out more than one argument to pin the order of the checks: create with
  // three empty strings must name the tenant alone. "ensure, new without URL" is the one case that
  // gets as far as the table, since ensure asks for a URL only after finding no group.
  const std::vector<Case> cases = {
      {"ensure Trova, no tenant", [&] { return client->EnsureTrovaResourceGroupExists(ctx, "", ""); },
       "ensure rg exists in Trova: missing tenant"},
      {"ensure Trova, no rg", [&] { return client->EnsureTrovaResourceGroupExists(ctx, quoted, ""); },
       R"(ensure rg exists in Trova: missing rg (tenant="a\"b\n"))"},
      {"create, no tenant", [&] { return client->CreateDorraResourceGroup(ctx, "", "", "").error(); },
       "create Dorra RG: missing tenant"},
      {"create, no rg", [&] { return client->CreateDorraResourceGroup(ctx, "alpha", "", "").error(); },
       R"(create Dorra RG: missing rg (tenant="alpha"))"},
      {"create, no URL", [&] { return client->CreateDorraResourceGroup(ctx, quoted, "r\tg", "").error(); },
       R"(create Dorra RG: missing serviceUrl (tenant="a\"b\n", rg="r\tg"))"},
      {"ensure, no tenant", [&] { return client->EnsureDorraResourceGroupExists(ctx, "", "rg", "u"); },
       "ensure rg exists in Dorra: missing tenant"},
      {"ensure, no rg", [&] { return client->EnsureDorraResourceGroupExists(ctx, "alpha", "", "u"); },
       R"(ensure rg exists in Dorra: missing rg (tenant="alpha"))"},
      {"ensure, new without URL", [&] { return client->EnsureDorraResourceGroupExists(ctx, "alpha", "new", ""); },
       R"(ensure rg exists in Dorra: missing serviceUrl (tenant="alpha", rg="new"))"},
      {"get, no tenant", [&] { return client->GetDorraResourceGroup(ctx, "", "rg").error(); },
       "get Dorra RG: missing tenant"},
      {"get, no rg", [&] { return client->GetDorraResourceGroup(ctx, "t\\", "").error(); },
       R"(get Dorra RG: missing rg (tenant="t\\"))"},
      {"list, no tenant", [&] { return client->ListDorraResourceGroups(ctx, "").error(); },
       "list Dorra RGs: missing tenant"},
      {"delete, no tenant", [&] { return client->DeleteDorraResourceGroup(ctx, "", ""); },
       "delete Dorra RG: missing tenant"},
      {"delete, no rg", [&] { return client->DeleteDorraResourceGroup(ctx, "alpha", ""); },
       R"(delete Dorra RG: missing rg (tenant="alpha"))"},
  };
  const Tables before = tables();
  for (const Case& c : cases) {
    const Error e = c.call();
    // The whole text is compared, so the prefix, the order of the arguments and the quoting all
    // matter.
    EXPECT_EQ(e.Message(), c.text) << c.name;
  }
  EXPECT_EQ(tables(), before);
}

// "ghost" is never added as a tenant, yet the whole life of its groups works, because Dorra
// operations do not consult the tenant table.
TEST_F(ResourceGroupsTest, DorraGroupLifecycle) {
  EXPECT_TRUE(client->ListDorraResourceGroups(ctx, "ghost")->empty()) << "any tenant, known or not";
  Result<dorra::DorraRg> made = client->CreateDorraResourceGroup(ctx, "ghost", "one", "https://one");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, (dorra::DorraRg{"one", "ghost", "https://one"}));
  // Tenant and name alone decide the conflict; a different URL does not make it a different group.
  EXPECT_TRUE(client->CreateDorraResourceGroup(ctx, "ghost", "one", "https://other").error().Is(ErrMockConflict()));

  // An existing group is kept, whatever URL ensure brings.
  for (const char* url : {"", "https://other"}) {
    ASSERT_FALSE(client->EnsureDorraResourceGroupExists(ctx, "ghost", "one", url)) << url;
  }
  ASSERT_FALSE(client->EnsureDorraResourceGroupExists(ctx, "ghost", "two", "https://two"));
  // Still the URL given at creation, after ensure was called once with an empty URL and once with
  // another.
  EXPECT_EQ(*client->GetDorraResourceGroup(ctx, "ghost", "one"), (dorra::DorraRg{"one", "ghost", "https://one"}));
  EXPECT_EQ(*client->GetDorraResourceGroup(ctx, "ghost", "two"), (dorra::DorraRg{"two", "ghost", "https://two"}));
  // The same group name under another tenant is not found, as the table is keyed by tenant first.
  EXPECT_TRUE(client->GetDorraResourceGroup(ctx, "alpha", "one").error().Is(ErrMockNotFound()));
  EXPECT_EQ(client->ListDorraResourceGroups(ctx, "ghost")->size(), 2u);

  ASSERT_FALSE(client->DeleteDorraResourceGroup(ctx, "ghost", "one"));
  EXPECT_TRUE(client->DeleteDorraResourceGroup(ctx, "ghost", "one").Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetDorraResourceGroup(ctx, "ghost", "one").error().Is(ErrMockNotFound()));
  // Comparing the whole list shows that deleting "one" left its neighbour's URL and tenant
  // untouched.
  EXPECT_EQ(*client->ListDorraResourceGroups(ctx, "ghost"),
            (std::vector<dorra::DorraRg>{{"two", "ghost", "https://two"}}));
  EXPECT_TRUE(tables().ResourceGroups.empty()) << "Dorra groups are a table of their own";
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
