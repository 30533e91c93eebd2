/*
 * Exercises the app and app secret calls of the in-memory service directly, with no server in
 * between. Most tests start from one app, shop in tenant alpha, and compare whole records or whole
 * table snapshots, so an unexpected change to a neighbouring field or record shows up as well.
 * Time comes from a fake clock, which makes creation and expiry times exact. The expiry test at
 * the end stands apart from the fixture because each of its cases needs a clock that starts at a
 * moment of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "lib/json/value.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/mocks/tables_fixture_test.h"
#include "testing/log_capture.h"

namespace lib::tavrin::identity::mocks {
namespace {

using std::chrono::hours;

// Apart from the name, the apps made here are alike. CreateApp also uses the principal as the
// client id, which is why "app-principal" turns up twice in the records expected below.
trova::CreateAppBody body(std::string name) {
  return trova::CreateAppBody{std::move(name), "app-principal", std::vector<std::string>{"https://a/cb"},
                              "Title", "Description", "web"};
}

// Accepts "mock" followed by a random (version 4) UUID in lower case: the third group starts with
// 4 and the fourth with 8, 9, a or b. That makes 4 + 36 = 40 characters.
bool isMockIdentifier(std::string_view id) {
  // Static, so the pattern is compiled once and not on each call.
  static const std::regex kForm("mock[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id.begin(), id.end(), kForm);
}

struct AppsTest : MockClientTest {
  void SetUp() override {
    addTenants({"alpha", "beta"});
    ASSERT_TRUE(client->CreateApp(ctx, "alpha", body("shop")).ok());
  }
  // Reads the record by name, whatever its tenant. The result is dereferenced unchecked, so the
  // app must exist.
  trova::App stored(std::string_view name) { return *client->GetAppAsAdmin(ctx, name); }
};

TEST_F(AppsTest, CreateAppAnswersTheStoredRecord) {
  const DateTime created = now();
  // Sets cart an hour apart from shop, so the test can tell that each app keeps the time of its
  // own creation.
  clock->Advance(hours(1));
  trova::CreateAppBody b = body("cart");
  b.RedirectUris = std::nullopt;
  Result<trova::App> app = client->CreateAppAsAdmin(ctx, "beta", b);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  // Fields not set here must come back at their defaults; RedirectUris stays absent because the
  // request left it out.
  trova::App want;
  want.Name = "cart";
  want.Tenant = "beta";
  want.Principal = "app-principal";
  want.CreatedAt = now();
  want.CreatedBy = "svc";
  want.ClientId = "app-principal";
  // One day is 24 * 3600 = 86400 seconds, written out here independently of the service's own
  // arithmetic.
  want.ClientSecretExpiresAt = DateTime{now().seconds + 24 * 3600, 0, 0};
  want.Title = "Title";
  want.Description = "Description";
  want.Kind = "web";
  EXPECT_EQ(*app, want);
  EXPECT_EQ(*client->GetApp(ctx, "beta", "cart"), want);
  EXPECT_EQ(stored("shop").CreatedAt, created);
  EXPECT_EQ(stored("shop").RedirectUris, (trova::TextList{{"https://a/cb"}}));
}

TEST_F(AppsTest, AppNamesAreUniqueAcrossTenants) {
  // A refused creation must leave no trace, so the tables are compared as a whole after all the
  // attempts.
  const Tables before = tables();
  // SetUp adds no tenant gamma, yet the answer there is a conflict too: the name is checked and
  // the tenant is not looked up.
  for (const std::string tenant : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(client->CreateApp(ctx, tenant, body("shop")).error().Is(ErrMockConflict())) << tenant;
    EXPECT_TRUE(client->CreateAppAsAdmin(ctx, tenant, body("shop")).error().Is(ErrMockConflict())) << tenant;
  }
  EXPECT_EQ(tables(), before);
}

// The tenant-bound operations on another tenant's app find nothing and
// change nothing; on the app's own tenant they do their work.
TEST_F(AppsTest, TenantBoundOperationsSeeOnlyTheirTenantsApps) {
  // Created before the cases run, so that DeleteAppSecret has a real id to fail on under the wrong
  // tenant and to remove under the right one.
  const std::string secret = client->CreateAppSecret(ctx, "alpha", "shop")->SecretID;
  const trova::TextList uris{{"https://evil/cb"}};
  struct Case {
    const char* name;
    std::function<Error(std::string_view tenant, std::string_view app)> call;
  };
  // The order matters: each case ends with a successful call on alpha, and DeleteApp takes away
  // the app the others need, so it has to come last. The lambdas reduce the different result types
  // to a plain Error.
  const std::vector<Case> cases = {
      {"GetApp", [&](auto t, auto a) { return client->GetApp(ctx, t, a).error(); }},
      {"UpdateApp", [&](auto t, auto a) { return client->UpdateApp(ctx, t, a, uris).error(); }},
      {"CreateAppSecret", [&](auto t, auto a) { return client->CreateAppSecret(ctx, t, a).error(); }},
      {"DeleteAppSecret", [&](auto t, auto a) { return client->DeleteAppSecret(ctx, t, a, secret); }},
      {"DeleteApp", [&](auto t, auto a) { return client->DeleteApp(ctx, t, a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh in each round, because the successful call that ended the round before may have
    // changed the tables.
    const Tables before = tables();
    EXPECT_TRUE(c.call("beta", "shop").Is(ErrMockNotFound()));
    EXPECT_TRUE(c.call("", "shop").Is(ErrMockNotFound()));
    EXPECT_TRUE(c.call("alpha", "nothing").Is(ErrMockNotFound()));
    EXPECT_EQ(tables(), before);
    // An Error tests false when it holds none, so this expects success. It shows that the refusals
    // above were due to the tenant or the app name and not to a call that fails regardless.
    EXPECT_FALSE(c.call("alpha", "shop")) << "on the app's own tenant";
  }
  EXPECT_TRUE(client->GetAppAsAdmin(ctx, "shop").error().Is(ErrMockNotFound())) << "deleted last";
}

TEST_F(AppsTest, AdminFormsLookAtTheNameAlone) {
  Result<trova::App> got = client->GetAppAsAdmin(ctx, "shop");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Tenant, "alpha");
  // Passes beta for an app of alpha: the update still goes through, and the answer names the app's
  // real tenant.
  Result<trova::App> updated = client->UpdateAppAsAdmin(ctx, "beta", "shop", trova::TextList{{"https://b/cb"}});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->Tenant, "alpha");
  EXPECT_EQ(stored("shop").RedirectUris, (trova::TextList{{"https://b/cb"}}));
  EXPECT_TRUE(client->GetAppAsAdmin(ctx, "nothing").error().Is(ErrMockNotFound()));
  EXPECT_TRUE(client->UpdateAppAsAdmin(ctx, "alpha", "nothing", {}).error().Is(ErrMockNotFound()));
}

TEST_F(AppsTest, UpdateAppReplacesTheRedirectUrisAndAnswersTheIdentity) {
  const trova::App before = stored("shop");
  // The three values are an absent list, a list that is present but empty, and one with two
  // entries. Each must be stored as it is, so absent and empty stay distinct.
  for (const trova::TextList& uris : {trova::TextList{}, trova::TextList{std::vector<std::string>{}},
                                      trova::TextList{{"https://x/1", "https://x/2"}}}) {
    Result<trova::App> r = client->UpdateApp(ctx, "alpha", "shop", uris);
    ASSERT_TRUE(r.ok());
    // The answer to an update leaves out the client id, the expiry, the title, the description and
    // the kind, so they are unset in want.
    trova::App want;
    want.Name = "shop";
    want.Tenant = "alpha";
    want.Principal = "app-principal";
    want.RedirectUris = uris;
    want.CreatedAt = before.CreatedAt;
    want.CreatedBy = "svc";
    EXPECT_EQ(*r, want);
    // The stored record, unlike the answer, keeps all its other fields; just the redirect URIs
    // differ from before.
    trova::App kept = before;
    kept.RedirectUris = uris;
    EXPECT_EQ(stored("shop"), kept);
  }
}

TEST_F(AppsTest, ListAppsGivesTheTenantsAppsInStoredOrder) {
  // Filed between the two apps of alpha, so the listing must skip it and still keep shop ahead of
  // a2.
  ASSERT_TRUE(client->CreateApp(ctx, "beta", body("b1")).ok());
  ASSERT_TRUE(client->CreateApp(ctx, "alpha", body("a2")).ok());
  std::vector<std::string> names;
  const trova::AppList listed = *client->ListApps(ctx, "alpha");
  for (const trova::App& a : listed.Items) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"shop", "a2"}));
  EXPECT_EQ(client->ListApps(ctx, "alpha")->Items.front(), stored("shop"));
  EXPECT_TRUE(client->ListApps(ctx, "gamma")->Items.empty());
  EXPECT_FALSE(client->ListApps(ctx, "gamma")->NextLink);
}

TEST_F(AppsTest, AppSecretsAreFiledWithoutThePlainSecret) {
  // The calls run with a context that logs into this capture, so that the log can be searched for
  // the secret further down.
  ambry::testing::LogCapture logs;
  const Context logged = logs.context();
  Result<trova::AppSecretWithPlainSecretString> first = client->CreateAppSecret(logged, "alpha", "shop");
  Result<trova::AppSecretWithPlainSecretString> second = client->CreateAppSecret(logged, "alpha", "shop");
  ASSERT_TRUE(first.ok() && second.ok());
  for (const auto* s : {&*first, &*second}) {
    EXPECT_EQ(s->SecretID.size(), 40u);
    EXPECT_TRUE(isMockIdentifier(s->SecretID)) << s->SecretID;
    // The prefix of 15 letters plus a UUID of 36 characters, 51 in all.
    EXPECT_EQ(s->PlainSecret.size(), 15u + 36u);
    // Puts "mock" in front of the bare UUID so that the same matcher can check it.
    EXPECT_TRUE(isMockIdentifier("mock" + s->PlainSecret.substr(15))) << "a second random UUID";
    EXPECT_EQ(s->AppName, "shop");
    EXPECT_EQ(s->Tenant, "alpha");
    EXPECT_EQ(s->CreatedBy, "svc");
    EXPECT_EQ(s->CreatedAt, now());
  }
  EXPECT_NE(first->SecretID, second->SecretID);
  EXPECT_NE(first->PlainSecret, second->PlainSecret);
  EXPECT_EQ(first->PlainSecret.substr(0, 15), second->PlainSecret.substr(0, 15));

  Result<trova::AppSecretList> listed = client->ListAppSecrets(logged, "alpha", "shop");
  ASSERT_TRUE(listed.ok());
  const std::vector<trova::AppSecret> want = {
      {first->CreatedAt, "svc", first->ExpiresAt, first->SecretID},
      {second->CreatedAt, "svc", second->ExpiresAt, second->SecretID},
  };
  EXPECT_EQ(listed->Items, want);

  // Nothing keeps the plain secret: not the tables, not a log entry, not an
  // error text of a later call.
  const Tables t = tables();
  for (const MockApp& a : t.Apps) EXPECT_TRUE(a.ClientSecret.empty() && a.ClientSecretId.empty());
  std::vector<std::string> texts;
  for (const auto& [app, secrets] : t.AppSecrets) {
    for (const MockAppSecret& s : secrets) texts.push_back(s.SecretID + s.CreatedBy);
  }
  // Passes the plain secret where an id is expected. The call fails, and its message must not
  // repeat what it was given.
  texts.push_back(client->DeleteAppSecret(logged, "alpha", "shop", first->PlainSecret).Message());
  texts.push_back(client->CreateAppSecret(logged, "beta", "shop").error().Message());
  for (const auto& e : logs.entries()) texts.push_back(lib::json::Serialize(e));
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(first->PlainSecret), std::string::npos) << text;
    // Looks for the UUID part alone as well, which would catch a text that dropped the prefix but
    // kept the random part.
    EXPECT_EQ(text.find(first->PlainSecret.substr(15)), std::string::npos) << text;
  }
}

// Tells three outcomes apart: an app of another tenant gives an empty list, an unknown app gives
// not found, and an app of one's own without secrets gives an empty list.
TEST_F(AppsTest, ListAppSecretsOfAnotherTenantIsEmpty) {
  ASSERT_TRUE(client->CreateAppSecret(ctx, "alpha", "shop").ok());
  Result<trova::AppSecretList> other = client->ListAppSecrets(ctx, "beta", "shop");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->Items.empty());
  EXPECT_TRUE(client->ListAppSecrets(ctx, "alpha", "nothing").error().Is(ErrMockNotFound()));
  ASSERT_TRUE(client->CreateApp(ctx, "alpha", body("bare")).ok());
  EXPECT_TRUE(client->ListAppSecrets(ctx, "alpha", "bare")->Items.empty()) << "no secret filed yet";
}

TEST_F(AppsTest, DeleteAppSecretRemovesTheFirstWithThatId) {
  // No list exists under shop yet. The same call further down meets a list that holds two other
  // ids, so not found is reached by a different path.
  EXPECT_TRUE(client->DeleteAppSecret(ctx, "alpha", "shop", "any").Is(ErrMockNotFound())) << "none filed";
  const std::string a = client->CreateAppSecret(ctx, "alpha", "shop")->SecretID;
  const std::string b = client->CreateAppSecret(ctx, "alpha", "shop")->SecretID;
  EXPECT_TRUE(client->DeleteAppSecret(ctx, "alpha", "shop", "any").Is(ErrMockNotFound()));
  EXPECT_FALSE(client->DeleteAppSecret(ctx, "alpha", "shop", a));
  // A second deletion of the same id finds nothing, and the other secret must remain.
  EXPECT_TRUE(client->DeleteAppSecret(ctx, "alpha", "shop", a).Is(ErrMockNotFound()));
  const auto left = client->ListAppSecrets(ctx, "alpha", "shop")->Items;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].SecretID, b);
}

// Secrets are filed under the app's name and not removed with the app. They are out of reach while
// no such app exists and reappear when one is created under that name.
TEST_F(AppsTest, SecretsOutliveTheirApp) {
  const std::string id = client->CreateAppSecret(ctx, "alpha", "shop")->SecretID;
  ASSERT_FALSE(client->DeleteApp(ctx, "alpha", "shop"));
  EXPECT_TRUE(client->ListAppSecrets(ctx, "alpha", "shop").error().Is(ErrMockNotFound()));
  ASSERT_TRUE(client->CreateApp(ctx, "alpha", body("shop")).ok());
  const auto listed = client->ListAppSecrets(ctx, "alpha", "shop")->Items;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SecretID, id);
}

TEST(AppSecretExpiry, IsSixCalendarMonthsLater) {
  struct Case {
    const char* name;
    const char* created;
    const char* expires;
  };
  // Six months are counted from the first of the month and the day is added after: 29 February
  // 2024 becomes 1 August plus 28 days, 29 August. For 31 August 2023 it is 1 February 2024 plus
  // 30 days, and as that February has 29 days the result is 2 March, a day earlier than in the
  // case above it.
  const Case cases[] = {
      {"same day of the month", "2024-01-15T10:20:30.250Z", "2024-07-15T10:20:30.250Z"},
      {"into the next year", "2024-07-01T23:59:59.999Z", "2025-01-01T23:59:59.999Z"},
      {"31 August runs on past February", "2024-08-31T08:00:00.000Z", "2025-03-03T08:00:00.000Z"},
      {"into a leap February", "2023-08-31T00:00:00.000Z", "2024-03-02T00:00:00.000Z"},
      {"29 February is kept in August", "2024-02-29T12:00:00.000Z", "2024-08-29T12:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DateTime created = *runtime::ParseDateTime(c.created);
    // Joins seconds and nanoseconds so that the milliseconds of the case reach the clock; the cast
    // brings the sum to the clock's own unit.
    const auto wall = lib::runtime::WallTime(std::chrono::duration_cast<lib::runtime::WallTime::duration>(
        std::chrono::seconds(created.seconds) + std::chrono::nanoseconds(created.nanos)));
    auto clock = std::make_shared<lib::runtime::FakeClock>(lib::runtime::SteadyTime(std::chrono::hours(24)), wall);
    auto client = NewMockClientWithPrincipal(MockPrincipal{"svc", "t", "", ""}, {mockTenant("alpha")}, {}, {}, {},
                                             clock);
    const Context ctx;
    ASSERT_TRUE(client->CreateApp(ctx, "alpha", body("shop")).ok());
    Result<trova::AppSecretWithPlainSecretString> s = client->CreateAppSecret(ctx, "alpha", "shop");
    ASSERT_TRUE(s.ok());
    // Checks first that the clock handed on the intended moment, so a mismatch in the line below
    // points to the month arithmetic.
    EXPECT_EQ(runtime::FormatMillis(s->CreatedAt), c.created);
    EXPECT_EQ(runtime::FormatMillis(s->ExpiresAt), c.expires);
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
