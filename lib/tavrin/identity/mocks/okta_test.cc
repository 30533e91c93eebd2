/*
 * Checks reading, replacing and deleting of Okta apps and clients. Since the service offers no way
 * to add either, the tests write entries straight into the state under its lock, then go through
 * the client and compare what comes back. Failed calls are checked against a snapshot of the
 * tables, which must stay equal.
 */
#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/tavrin/identity/mocks/tables_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

namespace json = lib::json;

// The smallest app the service can find again: a text id, plus a label that tells one version from
// another.
json::Value app(std::string_view id, std::string_view label) {
  json::Value v = json::Object();
  v.Set("id", json::Value(id));
  v.Set("label", json::Value(label));
  return v;
}

// Pass std::nullopt to build a client that has no id to look up.
dorra::OIDCClient oidc(std::optional<std::string> id, std::string name) {
  dorra::OIDCClient c;
  c.ClientId = std::move(id);
  c.ClientName = std::move(name);
  return c;
}

using OktaTest = MockClientTest;

TEST_F(OktaTest, NothingIsRegisteredByTheService) {
  // A separate service, so entries put into the fixture's state cannot show up here.
  auto fresh = NewMockClientWithPrincipal(std::nullopt);
  EXPECT_TRUE(fresh->ListOktaAppsAsAdmin(ctx)->Apps.empty());
  EXPECT_TRUE(fresh->GetOktaAppAsAdmin(ctx, "a").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(fresh->GetOktaClientAsAdmin(ctx, "c").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(fresh->UpdateOktaAppAsAdmin(ctx, app("a", "x")).error().Is(ErrMockNotFound()));
  EXPECT_TRUE(fresh->UpdateOktaClientAsAdmin(ctx, oidc("c", "x")).error().Is(ErrMockNotFound()));
  EXPECT_TRUE(fresh->DeleteOktaClientAsAdmin(ctx, "c").Is(ErrMockNotFound()));
  EXPECT_TRUE(fresh->RegisterOktaClientAsAdmin(ctx, oidc("c", "x")).error().Is(ErrMockConflict()));
  EXPECT_TRUE(fresh->GetOktaClientAsAdmin(ctx, "c").error().Is(ErrMockNotFound())) << "registering stores nothing";
}

TEST_F(OktaTest, AppsAreReadAndReplacedByTheirId) {
  {
    // The block ends the lock before the first client call, which takes the same mutex and would
    // otherwise wait on this thread.
    std::unique_lock lock(state->mux);
    state->OktaApps["a1"] = app("a1", "first");
    state->OktaApps["a2"] = app("a2", "second");
  }
  EXPECT_EQ(client->ListOktaAppsAsAdmin(ctx, httpx::Params{})->Apps.size(), 2u);
  EXPECT_EQ(*client->GetOktaAppAsAdmin(ctx, "a1"), app("a1", "first"));

  Result<dorra::OktaApp> updated = client->UpdateOktaAppAsAdmin(ctx, app("a1", "renamed"));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, app("a1", "renamed"));
  // Reading again shows that the table was changed, not just that the argument was handed back.
  EXPECT_EQ(*client->GetOktaAppAsAdmin(ctx, "a1"), app("a1", "renamed"));

  // An app without a text id names nothing.
  json::Value numbered = json::Object();
  numbered.Set("id", json::Value(1));
  json::Value unnamed = json::Object();
  unnamed.Set("label", json::Value("x"));
  const Tables before = tables();
  // Even the bare string "a1" fails, though an app with that id exists, because only an object can
  // carry an id. app("a3", "new") is well formed but unknown, which shows that an update does not
  // insert.
  for (const json::Value& bad : {numbered, unnamed, json::Value("a1"), json::Value(), app("a3", "new")}) {
    EXPECT_TRUE(client->UpdateOktaAppAsAdmin(ctx, bad).error().Is(ErrMockNotFound())) << json::Serialize(bad);
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(OktaTest, ClientsAreReadReplacedAndDeletedByTheirId) {
  {
    std::unique_lock lock(state->mux);
    state->OktaClients["c1"] = oidc("c1", "first");
    state->OktaClients["c2"] = oidc("c2", "second");
  }
  EXPECT_EQ(*client->GetOktaClientAsAdmin(ctx, "c1"), oidc("c1", "first"));
  const Tables before = tables();
  EXPECT_TRUE(client->UpdateOktaClientAsAdmin(ctx, oidc(std::nullopt, "x")).error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->UpdateOktaClientAsAdmin(ctx, oidc("c3", "x")).error().Is(ErrMockNotFound()));
  // The id c3 is free, yet registering it conflicts: the answer says nothing about what is stored.
  EXPECT_TRUE(client->RegisterOktaClientAsAdmin(ctx, oidc("c3", "x")).error().Is(ErrMockConflict()));
  EXPECT_EQ(tables(), before);

  dorra::OIDCClient renamed = oidc("c1", "renamed");
  // A second changed field, so the comparisons below would notice an update that copied only the
  // name.
  renamed.RedirectUris = std::vector<std::string>{"https://cb"};
  EXPECT_EQ(*client->UpdateOktaClientAsAdmin(ctx, renamed), renamed);
  EXPECT_EQ(*client->GetOktaClientAsAdmin(ctx, "c1"), renamed);

  // A false Error is success. The second delete finds nothing, and c2 must survive the removal of
  // its neighbour.
  ASSERT_FALSE(client->DeleteOktaClientAsAdmin(ctx, "c1"));
  EXPECT_TRUE(client->DeleteOktaClientAsAdmin(ctx, "c1").Is(ErrMockNotFound()));
  EXPECT_TRUE(client->GetOktaClientAsAdmin(ctx, "c1").error().Is(ErrMockNotFound()));
  EXPECT_EQ(*client->GetOktaClientAsAdmin(ctx, "c2"), oidc("c2", "second"));
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
