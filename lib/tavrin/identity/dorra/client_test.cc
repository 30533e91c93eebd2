/*
 * Tests the Dorra client over real HTTPS requests to a shared identity peer that plays back
 * scripted answers and records what it was asked. A test scripts the answers for a path, calls a
 * client built by the fixture, then compares the result with the expected one and often the
 * recorded request too. Script has to come before the call, since answers are taken in order, one
 * per request. The peer and the signing key cache outlive a single test, so tests rescript the
 * paths they use, and the key test gives each scenario its own resource group.
 */
#include "lib/tavrin/identity/dorra/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lib/tavrin/httpx/identity_error.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::dorra {
namespace {

namespace json = lib::json;

// Takes only JSON that the test itself builds: the parse result is dereferenced without a check,
// so the text must be valid.
json::Value parse(std::string_view text) { return *json::Parse(text); }
// A null pointer or a value that is not a text reads as "", so the result of Find can be passed
// straight in. A missing member and an empty one therefore look alike; where that matters, compare
// the pointer with nullptr instead.
std::string text(const json::Value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

// Holds what the clients under test share: the peer, the captured log and one HTTP client that
// trusts the peer's certificate authority. Clients keep a raw pointer to that HTTP client through
// Via, so none may outlive the fixture.
struct DorraTest : ::testing::Test {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log;
  std::unique_ptr<httpx::Client> http;

  // Runs before each test body, so http is set by the time client() hands out its pointer. The
  // peer's CA file has to be among the trusted roots, or the TLS handshake with the peer would
  // fail.
  void SetUp() override {
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    const std::string port = std::to_string(peer.Port());
    o.connect_to.push_back("dorra.localhost:" + port + ":127.0.0.1:" + port);
    http = std::make_unique<httpx::Client>(std::move(o));
  }
  // The scheme is a parameter only so that a test can ask for plain http and see the token
  // refused. The token given here is the one OperationTable expects back as "Bearer dorra-token".
  Client client(std::string scheme = "https") {
    ServerOptions o;
    o.Scheme = std::move(scheme);
    o.Host = "dorra.localhost";
    o.Port = std::to_string(peer.Port());
    o.Via = http.get();
    return NewClient("dorra-token", std::move(o));
  }
  void script(const std::string& path, int status, std::string_view body) {
    peer.Script(path, parse(std::string(R"([{"status":)") + std::to_string(status) + R"(,"body":)" +
                            std::string(body) + "}]"));
  }
};

// Every row of the operation table against the peer: the request seen, the
// accepted statuses and the decoded result; a status outside them is refused.
TEST_F(DorraTest, OperationTable) {
  using Call = std::function<Result<std::string>(const Client&, const Context&)>;
  // Gives calls that return a bare Error the same Result shape as the others, so that one Call
  // type fits every row. An Error that tests true is a failure; otherwise the row's result is
  // "done".
  auto done = [](Error e) -> Result<std::string> {
    if (e) return e;
    return std::string("done");
  };
  // Only two members are set, so the expected creation body also shows that unset members are sent
  // as null.
  SamlClientInfo saml;
  saml.Name = "app";
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and 120000000 nanoseconds add .120, which gives
  // the text in the creation row. The fraction is a whole number of milliseconds, so the value
  // survives being written with three decimals and read back.
  saml.CreatedAt = runtime::DateTime{1700000000, 120000000, 0};
  OIDCClient oidc;
  // The slash is deliberate: in the path it must become "%2F", as in "clients/c%2F1", while in the
  // body it stays "c/1". Unescaped, it would split into two segments.
  oidc.ClientId = "c/1";
  oidc.RedirectUris = std::vector<std::string>{"https://x/cb"};
  // One operation's expectations. The path is the escaped form the peer sees, the answer is the
  // body served with each status, and the result is a short text that the call makes from the
  // decoded record.
  struct Row {
    const char* path;
    const char* answer;
    const char* body;  // sent; nullptr: none
    const char* query;
    Call call;
    const char* result;
  };
  // Keyed by operation, so each table entry finds its row whatever the order. Several rows share a
  // path and differ only in method, so a row's script must replace the one before it.
  const std::map<OperationID, Row> rows = {
      {OperationID::kCreateDorraResourceGroup,
       {"/acme/dorra/v1/rg", R"({"rg":"g","tenant":"acme","service_url":"https://s"})",
        R"({"rg":"g","service_url":"https://s"})", "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          // The tenant in the result comes from the answer, as the body sent carries only rg and
          // service_url.
          auto r = c.CreateDorraResourceGroup(ctx, "acme", "g", "https://s");
          if (!r.ok()) return r.error();
          return r->Rg + "@" + r->Tenant;
        },
        "g@acme"}},
      {OperationID::kGetDorraResourceGroup,
       {"/acme/dorra/v1/rg/g%201", R"({"rg":"g 1"})", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.GetDorraResourceGroup(ctx, "acme", "g 1");
          if (!r.ok()) return r.error();
          return r->Rg;
        },
        "g 1"}},
      {OperationID::kListDorraResourceGroups,
       {"/acme/dorra/v1/rg", R"([{"rg":"a"},{"rg":"b"}])", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.ListDorraResourceGroups(ctx, "acme");
          if (!r.ok()) return r.error();
          return r->at(0).Rg + r->at(1).Rg;
        },
        "ab"}},
      {OperationID::kDeleteDorraResourceGroup,
       {"/acme/dorra/v1/rg/g", "null", nullptr, "",
        [&](const Client& c, const Context& ctx) { return done(c.DeleteDorraResourceGroup(ctx, "acme", "g")); },
        "done"}},
      {OperationID::kAddDorraResourceGroupPublicKey,
       {"/acme/dorra/v1/rg/g/.well-known/jwks.json", R"({"kty":"RSA","kid":"k1","n":"AQ","e":"AQAB"})",
        R"({"kty":"RSA","kid":"k1","n":"AQ","e":"AQAB"})", "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          // The members go in the order kty, use, kid, alg, n, e. The empty use and alg must be
          // missing from the body, not sent as "".
          auto r = c.AddDorraResourceGroupPublicKey(ctx, "acme", "g", {"RSA", "", "k1", "", "AQ", "AQAB"});
          if (!r.ok()) return r.error();
          return r->Kid;
        },
        "k1"}},
      {OperationID::kListDorraResourceGroupPublicKeys,
       {"/acme/dorra/v1/rg/g/.well-known/jwks.json", R"({"keys":[{"kid":"k1"},{"kid":"k2"}]})", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.ListDorraResourceGroupPublicKeys(ctx, "acme", "g");
          if (!r.ok()) return r.error();
          return r->at(0).Kid + r->at(1).Kid;
        },
        "k1k2"}},
      {OperationID::kGetDorraResourceGroupPublicKey,
       {"/acme/dorra/v1/rg/g/.well-known/jwks.json/k%2F1", R"({"kid":"k/1"})", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.GetDorraResourceGroupPublicKey(ctx, "acme", "g", "k/1");
          if (!r.ok()) return r.error();
          return r->Kid;
        },
        "k/1"}},
      {OperationID::kDeleteDorraResourceGroupPublicKey,
       {"/acme/dorra/v1/rg/g/.well-known/jwks.json/k1", "null", nullptr, "",
        [&](const Client& c, const Context& ctx) {
          return done(c.DeleteDorraResourceGroupPublicKey(ctx, "acme", "g", "k1"));
        },
        "done"}},
      {OperationID::kDeleteDorraResourceGroupPublicKeys,
       {"/acme/dorra/v1/rg/g/.well-known/jwks.json", "null", nullptr, "",
        [&](const Client& c, const Context& ctx) { return done(c.DeleteDorraResourceGroupPublicKeys(ctx, "acme", "g")); },
        "done"}},
      {OperationID::kCreateSamlClient,
       {"/acme/identity/v3/clients/saml", R"({"name":"app","createdAt":"2023-11-14T22:13:20.120Z"})",
        R"({"name":"app","displayName":null,"description":null,"logo":null,"signOnUri":null,"logoutUri":null,"allowedReplyUris":null,"createdBy":null,"createdAt":"2023-11-14T22:13:20.120Z","updatedBy":null,"updatedAt":null})",
        "",
        [&](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.CreateSamlClient(ctx, "acme", saml);
          if (!r.ok()) return r.error();
          // Comparing the times checks the whole round trip: written as text, answered by the peer
          // as text and parsed back to an equal value.
          return *r->Name + (r->CreatedAt == saml.CreatedAt ? " same time" : " other time");
        },
        "app same time"}},
      {OperationID::kListSamlClients,
       {"/acme/identity/v3/clients/saml", R"(["a","b"])", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.ListSamlClients(ctx, "acme");
          if (!r.ok()) return r.error();
          return r->at(0) + r->at(1);
        },
        "ab"}},
      {OperationID::kGetSamlClient,
       {"/acme/identity/v3/clients/saml/app", R"({"name":"app","logo":null})", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.GetSamlClient(ctx, "acme", "app");
          if (!r.ok()) return r.error();
          return *r->Name + (r->Logo ? " logo" : " no logo");
        },
        "app no logo"}},
      {OperationID::kUpdateSamlClient,
       {"/acme/identity/v3/clients/saml/app", R"({"name":"app"})", nullptr, "",
        [&](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.UpdateSamlClient(ctx, "acme", "app", saml);
          if (!r.ok()) return r.error();
          return *r->Name;
        },
        "app"}},
      {OperationID::kDeleteSamlClient,
       {"/acme/identity/v3/clients/saml/app", "null", nullptr, "",
        [&](const Client& c, const Context& ctx) { return done(c.DeleteSamlClient(ctx, "acme", "app")); }, "done"}},
      {OperationID::kListOktaAppsAsAdmin,
       {"/system/identity/v3/admin/okta/apps", R"([{"id":"a1","label":"x"}])", nullptr, "page_size=1000",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          // With no query given, the default page_size=1000 must appear in the request. The result
          // is serialized again to show that the apps keep their members and order.
          auto r = c.ListOktaAppsAsAdmin(ctx);
          if (!r.ok()) return r.error();
          return r->MarshalJson();
        },
        R"([{"id":"a1","label":"x"}])"}},
      {OperationID::kGetOktaAppAsAdmin,
       {"/system/identity/v3/admin/okta/apps/a1", R"({"id":"a1"})", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.GetOktaAppAsAdmin(ctx, "a1");
          if (!r.ok()) return r.error();
          return json::Serialize(*r);
        },
        R"({"id":"a1"})"}},
      {OperationID::kUpdateOktaAppAsAdmin,
       {"/system/identity/v3/admin/okta/apps/a1", R"({"id":"a1","label":"new"})", R"({"id":"a1","label":"old"})", "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          // The answer's label differs from the one sent, "new" against "old", so the result can
          // only come from the response.
          auto r = c.UpdateOktaAppAsAdmin(ctx, parse(R"({"id":"a1","label":"old"})"));
          if (!r.ok()) return r.error();
          return text(r->Find("label"));
        },
        "new"}},
      {OperationID::kGetOktaClientAsAdmin,
       {"/system/identity/v3/admin/okta/clients/c1", R"({"client_id":"c1","client_id_issued_at":7})", nullptr, "",
        [](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.GetOktaClientAsAdmin(ctx, "c1");
          if (!r.ok()) return r.error();
          return r->MarshalJson();
        },
        R"({"client_id":"c1","client_id_issued_at":7})"}},
      {OperationID::kUpdateOktaClientAsAdmin,
       {"/system/identity/v3/admin/okta/clients/c%2F1", R"({"client_id":"c/1"})",
        R"({"client_id":"c/1","redirect_uris":["https://x/cb"]})", "",
        [&](const Client& c, const Context& ctx) -> Result<std::string> {
          auto r = c.UpdateOktaClientAsAdmin(ctx, oidc);
          if (!r.ok()) return r.error();
          return *r->ClientId;
        },
        "c/1"}},
      {OperationID::kDeleteOktaClientAsAdmin,
       {"/system/identity/v3/admin/okta/clients/c1", "null", nullptr, "",
        [&](const Client& c, const Context& ctx) { return done(c.DeleteOktaClientAsAdmin(ctx, "c1")); }, "done"}},
      {OperationID::kRegisterOktaClientAsAdmin,
       {"/system/identity/v3/admin/okta/clients", R"({"client_id":"new"})",
        R"({"client_id":"c/1","redirect_uris":["https://x/cb"]})", "",
        [&](const Client& c, const Context& ctx) -> Result<std::string> {
          // The peer answers with another client_id than the one sent, which shows that the
          // returned record is decoded from the answer and is not the argument handed back.
          auto r = c.RegisterOktaClientAsAdmin(ctx, oidc);
          if (!r.ok()) return r.error();
          return *r->ClientId;
        },
        "new"}},
  };
  // A new operation without a row stops the test here with a clear message; otherwise rows.at
  // below would throw for the missing id.
  ASSERT_EQ(rows.size(), Operations().size()) << "every row has a call";
  Client c = client();
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(std::string(op.name));
    const Row& row = rows.at(op.id);
    // Builds one answer for each accepted status, then a 202. For an operation accepting 200 and
    // 201 the script is 200, 201, 202: the two calls in the loop take the first two, and the call
    // after it gets the 202.
    json::Array answers;
    for (int status : op.accepted) {
      if (status == 0) continue;
      answers.push_back(parse(std::string(R"({"status":)") + std::to_string(status) + R"(,"body":)" + row.answer + "}"));
    }
    // 202 stands for a success status that the table does not list, so an operation that came to
    // accept 202 would need another status here.
    answers.push_back(parse(R"({"status":202,"body":{"message":"not this"}})"));
    peer.Script(row.path, json::Value(std::move(answers)));
    // Must walk the statuses in the same order as the loop that built the answers, with the same
    // skip of 0, so that each call meets the status named in its failure message.
    for (int status : op.accepted) {
      if (status == 0) continue;
      Context ctx = log.context();
      auto got = row.call(c, ctx);
      ASSERT_TRUE(got.ok()) << status << ": " << got.error().Message();
      EXPECT_EQ(*got, row.result) << status;
    }
    // One more call than there are accepted statuses, to use up the 202. The error must be an
    // identity error that carries the status, not a plain decoding failure.
    auto refused = row.call(c, log.context());
    ASSERT_FALSE(refused.ok());
    ASSERT_NE(httpx::AsIdentityError(refused.error()), nullptr) << refused.error().Message();
    EXPECT_EQ(httpx::AsIdentityError(refused.error())->StatusCode, 202);
    auto seen = peer.Requests(row.path);
    ASSERT_FALSE(seen.empty());
    // The first request is enough: the calls for a row are identical and only the scripted status
    // changes.
    const json::Value& r = seen[0];
    EXPECT_EQ(text(r.Find("method")), op.method);
    EXPECT_EQ(text(r.Find("query")), row.query);
    EXPECT_EQ(text(r.Find("headers")->Find("authorization")), "Bearer dorra-token");
    if (op.body) {
      EXPECT_EQ(text(r.Find("headers")->Find("content-type")), "application/json");
      // A row without an expected body skips the comparison even when the operation sends one;
      // then only the content type is checked.
      EXPECT_TRUE(row.body == nullptr || text(r.Find("body")) == row.body) << text(r.Find("body"));
    } else {
      EXPECT_EQ(text(r.Find("body")), "");
    }
    auto completed = log.withMessage("Tavrin request completed");
    ASSERT_FALSE(completed.empty());
    // The last completed request in the log belongs to this operation, since earlier rows have
    // logged theirs before it. Its mark must be the table's name.
    EXPECT_EQ(text(completed.back().Find("clientOperation")), op.name);
  }
}

// Walks the decisions of the ensure call: a found group ends it, a 404 leads to creation, and
// another failure is returned without trying to create. A 409 from creation counts as success,
// because the group then exists after all.
TEST_F(DorraTest, EnsureResourceGroup) {
  const std::string get = "/acme/dorra/v1/rg/ensure", create = "/acme/dorra/v1/rg";
  struct Case {
    const char* name;
    const char* get_answer;
    const char* create_answer;  // nullptr: no create
    const char* service_url;
    const char* want;  // "" for success
  } cases[] = {
      {"exists", R"({"status":200,"body":{"rg":"ensure"}})", nullptr, "", ""},
      {"created", R"({"status":404,"body":{}})", R"({"status":201,"body":{"rg":"ensure"}})", "https://s", ""},
      {"created meanwhile", R"({"status":404,"body":{}})", R"({"status":409,"body":{}})", "https://s", ""},
      {"creation fails", R"({"status":404,"body":{}})", R"({"status":422,"body":{"message":"down"}})", "https://s",
       "down"},
      {"missing without a service URL", R"({"status":404,"body":{}})", nullptr, "",
       R"(ensure Dorra RG exists: missing serviceUrl (tenant="acme", resourceGroup="ensure"); required to create resource group)"},
      {"other failure", R"({"status":403,"body":{"message":"no"}})", nullptr, "https://s", "no"},
  };
  for (const Case& c : cases) {
    peer.Script(get, parse(std::string("[") + c.get_answer + "]"));
    // Scripted even when no creation is expected. This replaces the earlier case's script for the
    // path, and the count of 0 below then shows that the "{}" answer was never asked for.
    peer.Script(create, parse(std::string("[") + (c.create_answer ? c.create_answer : "{}") + "]"));
    Error got = client().EnsureDorraResourceGroupExists(log.context(), "acme", "ensure", c.service_url);
    // An empty text means that the call must succeed.
    if (*c.want == 0) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      // An error answered by the service is compared by the service's own message, such as "down".
      // An error raised by the client itself, like the missing service URL, is no identity error
      // and is compared whole.
      const httpx::IdentityError* ie = httpx::AsIdentityError(got);
      EXPECT_EQ(ie ? ie->Message_ : got.Message(), c.want) << c.name;
    }
    // Counts start again with each case, as the path is scripted anew. The lookup must happen
    // once; a second one would mean a retry or a recheck after creation.
    EXPECT_EQ(peer.Requests(get).size(), 1u) << c.name;
    EXPECT_EQ(peer.Requests(create).size(), c.create_answer ? 1u : 0u) << c.name;
  }
}

// Covers arguments the client must turn down by itself. Complete messages are compared, so a
// reworded message needs a change here too. The tenant a"b shows that names are quoted with
// escapes inside the message.
TEST_F(DorraTest, RefusedBeforeSending) {
  Client c = client();
  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* want;
  } cases[] = {
      {"ensure, tenant", [&] { return c.EnsureDorraResourceGroupExists(log.context(), "", "g", "u"); },
       "ensure Dorra RG exists: missing tenant"},
      {"ensure, rg", [&] { return c.EnsureDorraResourceGroupExists(log.context(), "acme", "", "u"); },
       R"(ensure Dorra RG exists: missing rg (tenant="acme"))"},
      {"create, tenant", [&] { return c.CreateDorraResourceGroup(log.context(), "", "g", "u").error(); },
       "create Dorra RG: missing tenant"},
      {"create, rg", [&] { return c.CreateDorraResourceGroup(log.context(), "acme", "", "u").error(); },
       R"(create Dorra RG: missing rg (tenant="acme"))"},
      {"create, service URL", [&] { return c.CreateDorraResourceGroup(log.context(), "acme", "g", "").error(); },
       R"(create Dorra RG: missing serviceUrl (tenant="acme", rg="g"))"},
      {"get, tenant", [&] { return c.GetDorraResourceGroup(log.context(), "", "g").error(); },
       "get Dorra RG: missing tenant"},
      {"get, rg", [&] { return c.GetDorraResourceGroup(log.context(), "a\"b", "").error(); },
       R"(get Dorra RG: missing rg (tenant="a\"b"))"},
      {"list, tenant", [&] { return c.ListDorraResourceGroups(log.context(), "").error(); },
       "list Dorra RGs: missing tenant"},
      {"delete, tenant", [&] { return c.DeleteDorraResourceGroup(log.context(), "", "g"); },
       "delete Dorra RG: missing tenant"},
      {"delete, rg", [&] { return c.DeleteDorraResourceGroup(log.context(), "acme", ""); },
       R"(delete Dorra RG: missing rg (tenant="acme"))"},
      {"okta client without id", [&] { return c.UpdateOktaClientAsAdmin(log.context(), {}).error(); },
       "update Okta client: missing client_id"},
      {"okta app without text id",
       [&] { return c.UpdateOktaAppAsAdmin(log.context(), parse(R"({"id":7})")).error(); },
       "update Okta app: the app has no text \"id\""},
      {"plain http", [&] { return client("http").ListSamlClients(log.context(), "acme").error(); },
       "dorra: refusing to send a token over \"http\""},
  };
  for (const Case& k : cases) EXPECT_EQ(k.call().Message(), k.want) << k.name;
  // Names are single segments: a dot segment is refused before sending.
  for (const char* name : {".", ".."}) {
    peer.Script("/acme/identity/v3/clients", parse(R"([{"status":204}])"));
    // An Error that tests true is a refusal. Sent as it is, "clients/saml/.." could be folded to
    // the level above, and a request meant for one SAML client would reach another resource.
    EXPECT_TRUE(c.DeleteSamlClient(log.context(), "acme", name)) << name;
    EXPECT_TRUE(c.GetDorraResourceGroup(log.context(), name, "g").error()) << name;
    EXPECT_TRUE(peer.Requests("/acme/identity/v3/clients").empty()) << name;
  }
}

// A query given by the caller replaces the default, so page_size must not appear next to q. The
// space in "x y" is sent as "+".
TEST_F(DorraTest, OktaAppQueries) {
  const std::string path = "/system/identity/v3/admin/okta/apps";
  // The link header offers a next page that the client must not fetch; the request count below
  // checks that.
  peer.Script(path, parse(R"([{"body":[{"id":"a"}],"headers":{"link":"</next>; rel=next"}}])"));
  auto got = client().ListOktaAppsAsAdmin(log.context(), httpx::Params{{"q", {"x y"}}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Apps.size(), 1u);
  auto seen = peer.Requests(path);
  ASSERT_EQ(seen.size(), 1u) << "one page only";
  EXPECT_EQ(text(seen[0].Find("query")), "q=x+y");
}

// Follows the ways to the signing keys: a single key at the resource group's key path, the shared
// cache, an empty set, and an issuer's discovery document. The groups g1, g2 and g3 keep the URLs
// apart, since a cached list would otherwise answer a later scenario without a request.
TEST_F(DorraTest, SigningKeys) {
  // Makes two key pairs, of which the test uses only the public set under "jwks". The reference d1
  // points into this value, so minted must stay alive and unchanged.
  json::Value minted = ambry::testing::MintTokens(
      parse(R"({"keys":[{"kid":"d1","kind":"RSA-2048","alg":"RS256"},{"kid":"d2","kind":"P-256","alg":"ES256"}]})"));
  const json::Value& d1 = minted.Find("jwks")->Find("keys")->as_array()[0];
  const std::string base = "https://dorra.localhost:" + std::to_string(peer.Port());
  // Builds options for either route: a non-empty issuer selects discovery, otherwise rg and kid
  // make up the key path. The tenant is the same for both.
  auto options = [&](std::string issuer, std::string rg, std::string kid) {
    ServerOptions o;
    o.Scheme = "https";
    o.Host = "dorra.localhost";
    o.Port = std::to_string(peer.Port());
    o.Via = http.get();
    o.Issuer = std::move(issuer);
    o.Tenant = "acme";
    o.RGID = std::move(rg);
    o.KeyID = std::move(kid);
    return o;
  };
  // A key path answering one key object.
  json::Value one = json::Object();
  one.Set("body", d1);
  json::Array answers;
  answers.push_back(one);
  peer.Script("/acme/dorra/v1/rg/g1/.well-known/jwks.json/d1", json::Value(std::move(answers)));
  auto single = NewClient("", options("", "g1", "d1")).GetSigningKeys(log.context());
  ASSERT_TRUE(single.ok()) << single.error().Message();
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].kid(), "d1");
  auto seen = peer.Requests("/acme/dorra/v1/rg/g1/.well-known/jwks.json/d1");
  ASSERT_EQ(seen.size(), 1u);
  // Checked as a pointer, because text() would read an absent header and an empty one alike.
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr);
  // Another client with another token asks for the same URL. It must find d1 in the list the first
  // client fetched, so the peer's count stays at 1.
  ASSERT_TRUE(NewClient("t", options("", "g1", "d1")).GetSigningKey(log.context(), "d1").ok());
  EXPECT_EQ(peer.Requests("/acme/dorra/v1/rg/g1/.well-known/jwks.json/d1").size(), 1u) << "one cache for all clients";

  // No key id: the path ends in "/"; an empty set is refused.
  peer.Script("/acme/dorra/v1/rg/g2/.well-known/jwks.json/", parse(R"([{"body":{"keys":[]}}])"));
  auto empty = NewClient("", options("", "g2", "")).GetSigningKeys(log.context());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(),
            "jwks: no signing keys returned from " + base + "/acme/dorra/v1/rg/g2/.well-known/jwks.json/");

  // An issuer's keys come through its discovery document.
  const std::string issuer = base + "/acme/dorra/v1/rg/g3";
  json::Value config = json::Object();
  // The document names the same issuer as the client's option, as OpenID Connect Discovery
  // requires.
  config.Set("issuer", json::Value(issuer));
  config.Set("jwks_uri", json::Value(issuer + "/.well-known/jwks.json"));
  json::Value config_answer = json::Object();
  config_answer.Set("body", std::move(config));
  json::Array config_answers;
  config_answers.push_back(std::move(config_answer));
  peer.Script("/acme/dorra/v1/rg/g3/.well-known/openid-configuration", json::Value(std::move(config_answers)));
  json::Value set_answer = json::Object();
  set_answer.Set("body", *minted.Find("jwks"));
  json::Array set_answers;
  set_answers.push_back(std::move(set_answer));
  peer.Script("/acme/dorra/v1/rg/g3/.well-known/jwks.json", json::Value(std::move(set_answers)));
  // The group and key id are empty, so only the issuer can lead to the keys. The set holds both
  // minted keys, and the one with kid "d2" must be picked.
  auto d2 = NewClient("", options(issuer, "", "")).GetSigningKey(log.context(), "d2");
  ASSERT_TRUE(d2.ok()) << d2.error().Message();
  EXPECT_EQ(d2->kid(), "d2");
  EXPECT_EQ(peer.Requests("/acme/dorra/v1/rg/g3/.well-known/openid-configuration").size(), 1u);
}

}  // namespace
}  // namespace lib::tavrin::identity::dorra
