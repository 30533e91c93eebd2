/*
 * Runs the Trova client against a scripted peer and checks both the requests it sends and the
 * values it decodes. The fixture tests follow one path: script the answers for a URL path, call
 * the client with the capture log's context, then read back the requests recorded for that path
 * and the log entries. The operation test is driven by Operations(), so what it expects of method,
 * address, status, body kind and log text comes from the table the client sends from. The other
 * suites look at construction, token JSON and claim signing without a peer. Keys are minted during
 * the run, so no test relies on fixed key material.
 */
#include "lib/tavrin/identity/trova/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "lib/jose/jws.h"
#include "lib/tavrin/identity/cfg/cfg.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/trova/signing_key_source.h"
#include "lib/tavrin/identity/trova/trova_peer_fixture_test.h"
#include "testing/token_minter.h"
#include "lib/tavrin/identity/trova/signing_key_source.h"

namespace lib::tavrin::identity::trova {
namespace {

namespace json = lib::json;

// Dereferences the parse result unchecked, so it is only for JSON the tests write themselves and
// know to be well formed.
json::Value parse(std::string_view text) { return *json::Parse(text); }

// A missing member, a null pointer and a value that is not a string all give "", so comparing with
// "" cannot prove absence. Tests that need absence compare Find with nullptr instead.
std::string text(const json::Value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

struct TrovaClientTest : TrovaPeerTest {
  // Via and Requests are overwritten whatever the caller passes, so a test sets only the options
  // it is about. Both addresses use the peer's one port under different host names, which leaves
  // the authority of a request as the sign of which address was chosen.
  Client client(std::string token = "tok", ServerOptions o = {}) {
    o.Via = http.get();
    o.Requests = requests.get();
    return newClientFromServerConfig(token, {"https", "trova.localhost", port(), "auth.localhost", port()}, {o});
  }
  // The completion log entries naming an operation.
  std::vector<std::string> completedOperations() const {
    // Keeps the order of the log, since the operation test takes back() as the entry of the call
    // it has just made.
    std::vector<std::string> out;
    for (const auto& e : log.withMessage("Tavrin request completed")) out.push_back(text(e.Find("clientOperation")));
    return out;
  }
};

// Every row of the operation table is sent as the table says and its
// answer decoded; another status than the accepted one is refused.
TEST_F(TrovaClientTest, OperationTable) {
  using Call = std::function<Result<std::string>(Client&, const Context&)>;
  // Serializes the decoded token again, so that token calls fit the common Call type and one
  // string comparison covers decoding and encoding together.
  auto tokenText = [](const Result<TokenInfo>& t) -> Result<std::string> {
    if (!t.ok()) return t.error();
    return json::Serialize(MarshalJSON(*t));
  };
  // Called on the spot: one signer is minted and then used by both client assertion calls, which
  // hold it by reference.
  auto signer = [] {
    json::Value minted = ambry::testing::MintTokens(parse(R"({"keys":[{"kid":"k1","kind":"P-256","alg":"ES256"}]})"));
    return *ClaimsSigner::New(*jose::JwkFromJSON(*minted.Find("keys")->Find("k1")->Find("private")));
  }();
  // The arguments contain characters that need escaping, and differently by place: "id 1" becomes
  // id+1 in a form, while "C 1" becomes C%201 and "m/1" becomes m%2F1 in a path. An unescaped
  // slash would split the member into two segments and miss the scripted path.
  const std::map<OperationID, Call> calls = {
      {OperationID::kCreateToken,
       [&](Client& c, const Context& ctx) { return tokenText(c.CreateToken(ctx, "id 1", "s&cret", "client_credentials")); }},
      {OperationID::kCreateTenantToken,
       [&](Client& c, const Context& ctx) {
         return tokenText(c.CreateTenantToken(ctx, "acme", "id 1", "s&cret", "client_credentials"));
       }},
      {OperationID::kCreateTokenFromClientAssertion,
       [&](Client& c, const Context& ctx) { return tokenText(c.CreateTokenFromClientAssertion(ctx, signer, "svc")); }},
      {OperationID::kCreateTenantTokenFromClientAssertion,
       [&](Client& c, const Context& ctx) {
         return tokenText(c.CreateTenantTokenFromClientAssertion(ctx, "acme", signer, "svc"));
       }},
      {OperationID::kTokenExchange,
       [&](Client& c, const Context& ctx) { return tokenText(c.TokenExchange(ctx, "acme", "subj", "act")); }},
      {OperationID::kValidateUserCode,
       [&](Client& c, const Context& ctx) -> Result<std::string> {
         auto got = c.ValidateUserCode(ctx, "acme", "C 1");
         if (!got.ok()) return got.error();
         // The scripted answer has "device":null, which must decode to an absent device, so the
         // expected text is "C-1/NZ/no device".
         return *got->UserCode + "/" + *got->Country + "/" + (got->Device ? "device" : "no device");
       }},
      {OperationID::kConsentUserCode,
       [&](Client& c, const Context& ctx) -> Result<std::string> {
         // An Error tests true when it holds a failure. The call yields no value on success, so a
         // fixed word stands for it.
         if (Error e = c.ConsentUserCode(ctx, "acme", "C 1", false)) return e;
         return std::string("consented");
       }},
      {OperationID::kGetTokenPermissions,
       [&](Client& c, const Context& ctx) -> Result<std::string> {
         auto got = c.GetTokenPermissions(ctx, "acme");
         if (!got.ok()) return got.error();
         return got->at(0).Name + ":" + got->at(0).Permissions->at(0);
       }},
      {OperationID::kValidateToken,
       [&](Client& c, const Context& ctx) -> Result<std::string> {
         auto got = c.ValidateToken(ctx, "acme");
         if (!got.ok()) return got.error();
         return got->Name;
       }},
      {OperationID::kListMemberPermissions,
       [&](Client& c, const Context& ctx) -> Result<std::string> {
         auto got = c.ListMemberPermissions(ctx, "acme", "m/1");
         if (!got.ok()) return got.error();
         return got->Items.at(0);
       }},
      {OperationID::kListMemberPermissionsPages,
       [&](Client& c, const Context& ctx) -> Result<std::string> {
         // The extra list of parameters, even an empty one, selects the paged overload. That one
         // uses the v3 path, adds page_size=1000 and returns a PermissionList instead of plain
         // strings.
         auto got = c.ListMemberPermissions(ctx, "acme", "m/1", std::vector<httpx::Params>{});
         if (!got.ok()) return got.error();
         // A null nextLink decodes to no value and shows as "-", which keeps it distinct from an
         // empty link.
         return got->Items.at(0) + " " + got->NextLink.value_or("-");
       }},
  };
  struct Expect {
    const char* path;
    const char* body;    // the answer
    const char* result;  // the decoded result
    const char* sent;    // form or body sent, "" for a GET
    const char* query;
  };
  const char* kToken = R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"scope":"s"})";
  // Equal to the answer on purpose: 3600 is read into a duration and must be written back as the
  // same number of whole seconds, with the scope kept.
  const char* kTokenResult = R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"scope":"s"})";
  const std::map<OperationID, Expect> expect = {
      {OperationID::kCreateToken, {"/token", kToken, kTokenResult, "client_id=id+1&client_secret=s%26cret&grant_type=client_credentials", ""}},
      {OperationID::kCreateTenantToken, {"/acme/token", kToken, kTokenResult, "client_id=id+1&client_secret=s%26cret&grant_type=client_credentials", ""}},
      {OperationID::kCreateTokenFromClientAssertion, {"/token", kToken, kTokenResult, "client_assertion=", ""}},
      {OperationID::kCreateTenantTokenFromClientAssertion, {"/acme/token", kToken, kTokenResult, "client_assertion=", ""}},
      {OperationID::kTokenExchange, {"/acme/token", kToken, kTokenResult, "actor_token=act&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=subj", ""}},
      {OperationID::kValidateUserCode, {"/acme/identity/v3/device/codes/C%201", R"({"country":"NZ","device":null,"user_code":"C-1"})", "C-1/NZ/no device", "null", ""}},
      {OperationID::kConsentUserCode, {"/acme/identity/v3/device/codes/C%201/consent", "{}", "consented", "consent=false", ""}},
      {OperationID::kGetTokenPermissions, {"/acme/identity/v3/permissions", R"([{"kind":"user","name":"u","permissions":["acme:a:b.c"]}])", "u:acme:a:b.c", "", ""}},
      {OperationID::kValidateToken, {"/acme/identity/v3/validate", R"({"name":"u1"})", "u1", "", ""}},
      {OperationID::kListMemberPermissions, {"/acme/identity/v2beta1/members/m%2F1/permissions", R"(["acme:a:b.c"])", "acme:a:b.c", "", ""}},
      {OperationID::kListMemberPermissionsPages, {"/acme/identity/v3/members/m%2F1/permissions", R"({"items":["acme:x:y.z"],"nextLink":null})", "acme:x:y.z -", "", "page_size=1000"}},
  };
  // Both maps are read with at(), which throws on a missing key, so a new row in the operation
  // table needs an entry in calls and in expect.
  ASSERT_EQ(calls.size(), Operations().size()) << "every row has a call";
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(std::string(op.mark) + " " + std::string(op.path));
    const Expect& want = expect.at(op.id);
    // The path as the peer sees it, after its own decoding of %2F in none.
    peer.Script(want.path, parse(std::string(R"([{"status":)") + std::to_string(op.status) + R"(,"body":)" +
                                 want.body + R"(},{"status":201,"body":)" + want.body + "}]"));
    Client c = client();
    Context ctx = log.context();
    auto got = calls.at(op.id)(c, ctx);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want.result);
    auto seen = peer.Requests(want.path);
    ASSERT_EQ(seen.size(), 1u);
    const json::Value& r = seen[0];
    EXPECT_EQ(text(r.Find("method")), op.method);
    // The port is the same for both addresses, so the host name alone shows that the row's address
    // was used.
    EXPECT_EQ(text(r.Find("authority")),
              std::string(op.address == Address::kAuth ? "auth.localhost:" : "trova.localhost:") + port());
    // Holds for the token requests as well: a client that has a token sends it as bearer on every
    // row of the table.
    EXPECT_EQ(text(r.Find("headers")->Find("authorization")), "Bearer tok");
    EXPECT_EQ(text(r.Find("query")), want.query);
    const std::string content_type = text(r.Find("headers")->Find("content-type"));
    switch (op.body) {
      case BodyKind::kForm:
        EXPECT_EQ(content_type, "application/x-www-form-urlencoded");
        // Only the start of the form is compared, because a client assertion differs on each call
        // and nothing after "client_assertion=" can be fixed. The expected forms list their fields
        // in alphabetical order, so client_id comes before grant_type.
        EXPECT_TRUE(text(r.Find("body")).starts_with(want.sent)) << text(r.Find("body"));
        break;
      case BodyKind::kJSONNull:
        EXPECT_EQ(content_type, "application/json");
        EXPECT_EQ(text(r.Find("body")), want.sent);
        break;
      case BodyKind::kNone:
        EXPECT_EQ(text(r.Find("body")), "");
        break;
    }
    // The two client assertion rows have no mark and are left out here, as their context is not
    // marked with an operation name.
    if (!op.mark.empty()) {
      EXPECT_EQ(completedOperations().back(), op.mark);
    }
    // The second answer has a status the operation does not accept.
    if (op.id != OperationID::kListMemberPermissions) {
      // Counted before the call because the log lives through the whole loop and three rows share
      // "Failed to create a token". At the second of these rows the count goes from 1 to 2, and
      // only the difference belongs to this call. Rows without an error text must add nothing.
      const size_t logged_before = log.withMessage(std::string(op.error_log)).size();
      auto refused = calls.at(op.id)(c, ctx);
      ASSERT_FALSE(refused.ok());
      ASSERT_NE(httpx::AsIdentityError(refused.error()), nullptr) << refused.error().Message();
      EXPECT_EQ(httpx::AsIdentityError(refused.error())->StatusCode, 201);
      auto logged = log.withMessage(std::string(op.error_log));
      EXPECT_EQ(logged.size() - logged_before, op.error_log.empty() ? 0u : 1u);
    }
  }
}

// The peer gets the public key set and the expected audience with each script, so signature and
// audience are judged by code other than the signer's. The test itself then checks the remaining
// form fields and claims.
TEST_F(TrovaClientTest, ClientAssertionCheckedByAnIndependentVerifier) {
  json::Value minted = ambry::testing::MintTokens(parse(R"({"keys":[{"kid":"ca1","kind":"P-256","alg":"ES256"}]})"));
  auto signer = ClaimsSigner::New(*jose::JwkFromJSON(*minted.Find("keys")->Find("ca1")->Find("private")));
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  // The audience is the token URL without a port, although the request goes to one. With
  // multi-region on, the host gets the tenant in front, as in acme.auth.localhost, or "region-"
  // and the region when there is no tenant, as in region-r.auth.localhost.
  struct Case {
    const char* name;
    ServerOptions options;
    const char* tenant;
    const char* path;
    const char* audience;
    const char* authority;  // host without the port
  } cases[] = {
      {"no tenant", {}, "", "/token", "https://auth.localhost/token", "auth.localhost"},
      {"tenant", {}, "acme", "/acme/token", "https://auth.localhost/acme/token", "auth.localhost"},
      {"multi-region tenant", {.Region = "r", .EnableMultiRegion = true}, "acme", "/acme/token",
       "https://acme.auth.localhost/acme/token", "acme.auth.localhost"},
      {"multi-region system", {.Region = "r", .EnableMultiRegion = true}, "", "/token",
       "https://region-r.auth.localhost/token", "region-r.auth.localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value answer = parse(R"({"body":{"access_token":"at","token_type":"Bearer","expires_in":60}})");
    json::Value check = json::Object();
    check.Set("jwks", *minted.Find("jwks"));
    check.Set("audience", json::Value(c.audience));
    answer.Set("checkAssertion", std::move(check));
    // A single answer is scripted and serves both sends of the case.
    json::Array answers;
    answers.push_back(answer);
    peer.Script(c.path, json::Value(std::move(answers)));
    // The empty token is what allows the check below that no authorization header is sent at all,
    // rather than an empty bearer.
    Client trova = client("", c.options);
    // An empty tenant selects the call without a tenant, whose path is /token. Each run signs a
    // new assertion with the same signer.
    auto send = [&] {
      return *c.tenant ? trova.CreateTenantTokenFromClientAssertion(log.context(), c.tenant, *signer, "svc-1")
                       : trova.CreateTokenFromClientAssertion(log.context(), *signer, "svc-1");
    };
    auto first = send();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->AccessToken, "at");
    EXPECT_EQ(first->ExpiresIn, std::chrono::seconds(60));
    // The second send exists for the last check of the loop: two assertions for the same service
    // must differ in their jti.
    ASSERT_TRUE(send().ok());
    auto seen = peer.Requests(c.path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(text(seen[0].Find("authority")), std::string(c.authority) + ":" + port());
    EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr) << "no token, no bearer";
    const json::Value& form = *seen[0].Find("form");
    EXPECT_EQ(text(form.Find("grant_type")), "client_credentials");
    EXPECT_EQ(text(form.Find("client_assertion_type")), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    const json::Value& claims = *seen[0].Find("assertion");
    EXPECT_EQ(text(claims.Find("iss")), "svc-1");
    EXPECT_EQ(text(claims.Find("sub")), "svc-1");
    EXPECT_EQ(claims.Find("nbf"), nullptr);
    EXPECT_EQ(claims.Find("iat"), nullptr);
    EXPECT_NE(text(claims.Find("jti")), text(seen[1].Find("assertion")->Find("jti")));
  }
  // A key the verifier does not know is refused by it.
  json::Value other = ambry::testing::MintTokens(parse(R"({"keys":[{"kid":"ca1","kind":"P-256","alg":"ES256"}]})"));
  auto stranger = ClaimsSigner::New(*jose::JwkFromJSON(*other.Find("keys")->Find("ca1")->Find("private")));
  // The script of the last case for /token is still in place and answers this call.
  auto refused = client().CreateTokenFromClientAssertion(log.context(), *stranger, "svc-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(httpx::AsIdentityError(refused.error())->StatusCode, 401);
  // The count covers the whole test, so it also shows that the successful sends in the loop logged
  // no failure.
  EXPECT_EQ(log.withMessage("Failed to create a token").size(), 1u);
}

TEST_F(TrovaClientTest, ValidateTokenNeedsAToken) {
  // The peer is ready to answer with success, so the 422 below can only come from the client
  // itself, before a request is sent.
  peer.Script("/acme/identity/v3/validate", parse(R"([{"body":{"name":"u"}}])"));
  auto got = client("").ValidateToken(log.context(), "acme");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(httpx::AsIdentityError(got.error())->StatusCode, 422);
  EXPECT_TRUE(peer.Requests("/acme/identity/v3/validate").empty());
  // Token permissions go without a check of the token.
  peer.Script("/acme/identity/v3/permissions", parse(R"([{"body":[]}])"));
  ASSERT_TRUE(client("").GetTokenPermissions(log.context(), "acme").ok());
  auto seen = peer.Requests("/acme/identity/v3/permissions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr);
}

// Clones by token or tenant get a core of their own, so a change in one does not reach another,
// yet all of them use one key cache. A clone by audience keeps the core of its origin, and writes
// through either are seen by both.
TEST_F(TrovaClientTest, ClonesAreIndependentAndShareTheKeyCache) {
  Client base = client("t0", {.Tenant = "acme"});
  auto token_clone = std::static_pointer_cast<Client>(base.CloneWithToken("t1"));
  auto tenant_clone = std::static_pointer_cast<Client>(token_clone->CloneWithTenant("beta"));
  EXPECT_EQ(base.core()->Token, "t0");
  EXPECT_EQ(token_clone->core()->Token, "t1");
  EXPECT_EQ(tenant_clone->core()->Token, "t1");
  EXPECT_EQ(tenant_clone->core()->Tenant, "beta");
  // Written through the clone to show that the base keeps "acme"; a shared core would show "gamma"
  // there.
  token_clone->core()->Tenant = "gamma";
  EXPECT_EQ(base.core()->Tenant, "acme");
  EXPECT_EQ(base.core()->jwkCache(), tenant_clone->core()->jwkCache());

  Client audience = base.CloneWithAudience({"aud-1"});
  audience.core()->Tenant = "delta";
  EXPECT_EQ(base.core()->Tenant, "delta") << "the core is shared";
  // A fixed audience wins over the tenant passed in, so "acme" has no effect here. The base
  // derives its audience from the token URL, and without an argument names no tenant even though
  // its core now holds "delta".
  EXPECT_EQ(*audience.Audience("acme"), std::vector<std::string>{"aud-1"});
  EXPECT_EQ(*base.Audience(), std::vector<std::string>{"https://auth.localhost/token"});
  // The tenant becomes a segment of the token path, so a value that could climb out of it is an
  // error and not a URL.
  EXPECT_FALSE(base.Audience("../x").ok());
}

// The environment name is matched without regard to case or surrounding blanks, and an unknown or
// unset one means production. The cases run in one process, so the variable has to be read at each
// construction; a value kept from the first case would give the staging host to the production
// ones.
TEST(TrovaConstructionTest, ServerConfigurations) {
  struct Case {
    const char* value;  // nullptr: unset
    cfg::IdentityServerConfig want;
  } cases[] = {
      {" Staging ", cfg::StagingIdentityServerConfig()},
      {"PLAYGROUND", cfg::PlaygroundIdentityServerConfig()},
      {"production", cfg::ProductionIdentityServerConfig()},
      {"elsewhere", cfg::ProductionIdentityServerConfig()},
      {nullptr, cfg::ProductionIdentityServerConfig()},
  };
  const char* saved = std::getenv(utils::kEnvironmentVariable);
  // Copied before the loop because setenv may invalidate the text getenv returned. Afterwards the
  // old pointer is only tested for null, which tells unset from empty.
  const std::string saved_value = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.value) {
      setenv(utils::kEnvironmentVariable, c.value, 1);
    } else {
      unsetenv(utils::kEnvironmentVariable);
    }
    Client got = NewDefaultClient("t");
    EXPECT_EQ(got.host(), c.want.Host) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(got.scheme(), "https");
    EXPECT_EQ(got.port(), "443");
  }
  // The loop uses EXPECT and not ASSERT, so a failed case still gets here and later tests see the
  // environment as it was.
  if (saved) {
    setenv(utils::kEnvironmentVariable, saved_value.c_str(), 1);
  } else {
    unsetenv(utils::kEnvironmentVariable);
  }
  // If the two hosts were equal, the cases above could not tell staging from production.
  EXPECT_NE(cfg::StagingIdentityServerConfig().Host, cfg::ProductionIdentityServerConfig().Host);
  EXPECT_EQ(cfg::StagingIdentityServerConfig().Host, cfg::PellixAPIHostOf(utils::Environment::kStaging));

  // Of the options only the first counts, and of it no address field.
  Client one = newClientFromServerConfig("t", cfg::ProductionIdentityServerConfig(),
                                         {{.Host = "elsewhere", .Tenant = "", .EnableMultiRegion = true},
                                          {.Tenant = "ignored", .Region = "ignored"}});
  // The empty tenant and region of the first options are taken as they are and not filled from the
  // second, while its multi-region switch does take effect.
  EXPECT_EQ(one.core()->Tenant, "");
  EXPECT_EQ(one.host(), cfg::ProductionIdentityServerConfig().Host);
  EXPECT_TRUE(one.multiRegion());
  EXPECT_EQ(one.region(), "");
}

// One log serves both clients, so the order matters: it must hold no warning after the TLS client
// and exactly one after the plain one.
TEST(TrovaConstructionTest, InternalServicesUseTLSUnlessSetOtherwise) {
  ambry::testing::LogCapture log;
  Client internal = NewInternalClient(log.context(), "");
  EXPECT_EQ(internal.scheme(), "https");
  EXPECT_EQ(internal.port(), "8443");
  EXPECT_TRUE(log.withMessage("Identity services reached without TLS: bearer tokens and signing keys travel in clear")
                  .empty());
  cfg::IdentityServerConfig plain = cfg::InternalIdentityServerConfig();
  // Changes a local copy of the internal configuration; the scheme is the only difference from the
  // default.
  plain.Scheme = "http";
  Client clear = NewInternalClient(log.context(), "", plain);
  EXPECT_EQ(clear.scheme(), "http");
  EXPECT_EQ(
      log.withMessage("Identity services reached without TLS: bearer tokens and signing keys travel in clear").size(),
      1u);
}

// A default-constructed client has no core, and each call must return an error instead of reaching
// through a null pointer. ValidateToken reports this as a missing token, with the same 422 that a
// client with an empty token gives.
TEST(TrovaConstructionTest, ClientWithoutCoreFailsInsteadOfCrashing) {
  Client none;
  EXPECT_FALSE(none.ListMemberPermissions(Context(), "acme", "m").ok());
  EXPECT_FALSE(none.GetTokenPermissions(Context(), "acme").ok());
  EXPECT_FALSE(none.GetTrovaSigningKeys(Context()).ok());
  EXPECT_EQ(none.ValidateToken(Context(), "acme").error().Message(), R"({"status_code":422,"status":"Unprocessable Entity","message":"no token set"})");
}

TEST(TrovaTokenInfoTest, JSONForm) {
  // The 90,900 milliseconds are cut to 90 whole seconds, not rounded to 91, so the written
  // lifetime is never longer than the real one. The empty scope is left out of the JSON.
  TokenInfo t{"a", "Bearer", std::chrono::milliseconds(90'900), ""};
  EXPECT_EQ(json::Serialize(MarshalJSON(t)), R"({"access_token":"a","token_type":"Bearer","expires_in":90})");
  TokenInfo read{"", "", {}, "kept"};
  // UnmarshalJSON returns an Error, which is true on failure, so ASSERT_FALSE is the check for
  // success here.
  ASSERT_FALSE(UnmarshalJSON(parse(R"({"access_token":"b","expires_in":5,"scope":""})"), read));
  EXPECT_EQ(read.AccessToken, "b");
  EXPECT_EQ(read.ExpiresIn, std::chrono::seconds(5));
  EXPECT_EQ(read.Scope, "kept") << "an empty scope leaves it";
  EXPECT_TRUE(UnmarshalJSON(parse(R"({"expires_in":"soon"})"), read));
}

// Covers what each kind of key allows: an EC private key signs and gives out its public half, an
// RSA private key makes a signer but gives no verification key, and a public key makes no signer.
TEST(TrovaClaimsSignerTest, VerificationKeys) {
  json::Value minted = ambry::testing::MintTokens(
      parse(R"({"keys":[{"kid":"e1","kind":"P-256","alg":"ES256"},{"kid":"r1","kind":"RSA-2048","alg":"RS256"}]})"));
  auto ec = ClaimsSigner::New(*jose::JwkFromJSON(*minted.Find("keys")->Find("e1")->Find("private")));
  ASSERT_TRUE(ec.ok());
  auto key = ec->VerificationKey();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Kty, "EC");
  EXPECT_EQ(key->Kid, "e1");
  EXPECT_EQ(key->Crv, "P-256");
  EXPECT_FALSE(key->X.empty());
  EXPECT_FALSE(key->Y.empty());
  EXPECT_TRUE(key->D.empty()) << "the public half only";
  auto rsa = ClaimsSigner::New(*jose::JwkFromJSON(*minted.Find("keys")->Find("r1")->Find("private")));
  ASSERT_TRUE(rsa.ok());
  EXPECT_FALSE(rsa->VerificationKey().ok()) << "an RSA key would lose its material";
  EXPECT_FALSE(ClaimsSigner::New(*jose::JwkFromJSON(*minted.Find("keys")->Find("e1")->Find("public"))).ok());

  // A null claim is dropped before signing, so the payload is exactly {"sub":"s"}. The header
  // carries the kid of the key, by which a verifier can find the public half.
  auto token = ec->Sign(parse(R"({"sub":"s","skip":null})"));
  ASSERT_TRUE(token.ok());
  auto jws = jose::Jws::ParseCompact(*token, std::array{jose::Algorithm::kES256});
  ASSERT_TRUE(jws.ok());
  EXPECT_EQ(text(jws->header().Find("typ")), "JWT");
  EXPECT_EQ(jws->kid(), "e1");
  EXPECT_EQ(jws->payload(), R"({"sub":"s"})");
  EXPECT_EQ(NewUniqueID().size(), 20u);
}

// Follows one key list through its life: fetched by the client, reused by the key source, and
// fetched again when a kid is not in it.
TEST_F(TrovaClientTest, SigningKeys) {
  json::Value minted = ambry::testing::MintTokens(
      parse(R"({"keys":[{"kid":"s1","kind":"P-256","alg":"ES256"},{"kid":"s2","kind":"RSA-2048","alg":"RS256"}]})"));
  json::Array answers;
  json::Value answer = json::Object();
  answer.Set("body", *minted.Find("jwks"));
  answers.push_back(answer);
  peer.Script("/keys", json::Value(std::move(answers)));
  // The client does have a token, so the missing authorization header below shows that the key
  // request leaves it out on purpose.
  auto trova = std::make_shared<Client>(client("bearer-not-sent"));
  auto keys = trova->GetTrovaSigningKeys(log.context());
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->Keys.size(), 2u);
  EXPECT_EQ(text(keys->Keys[0].Find("kid")), "s1");
  EXPECT_EQ(keys->Keys[0].Find("d"), nullptr) << "public halves only";
  // The source works through the same client, so it finds "s2" in the list already fetched and the
  // request count stays at one.
  auto source = NewSigningKeySource(trova);
  auto s2 = source->GetSigningKey(log.context(), "s2");
  ASSERT_TRUE(s2.ok()) << s2.error().Message();
  EXPECT_EQ(s2->kid(), "s2");
  auto seen = peer.Requests("/keys");
  ASSERT_EQ(seen.size(), 1u) << "the list is kept";
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr);
  EXPECT_EQ(text(seen[0].Find("authority")), "auth.localhost:" + port());
  // "s3" is not in the kept list, which causes one new fetch. The peer answers with the same two
  // keys, so the lookup fails and the count ends at 2.
  EXPECT_FALSE(source->GetSigningKey(log.context(), "s3").ok());
  EXPECT_EQ(peer.Requests("/keys").size(), 2u) << "one refresh for an unknown kid";

  peer.Script("/keys", parse(R"([{"body":{"keys":[]}}])"));
  // Uses a new client, since the first one holds a list already. An empty key set counts as a
  // failure that names the URL, not as a success with no keys.
  auto empty = client().GetTrovaSigningKeys(log.context());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "jwks: no signing keys returned from https://auth.localhost:" + port() + "/keys");
}

TEST_F(TrovaClientTest, ValidateGoesRemoteWithTheTokenWithoutALocalHandler) {
  peer.Script("/acme/identity/v3/validate", parse(R"([{"body":{"name":"remote-user"}}])"));
  // The two tokens differ so that the header shows which one was sent. The request's token is used
  // for this call alone, and the client's own must be unchanged afterwards.
  Client trova = client("service-token");
  auto got = trova.Validate(log.context(), "request-token", {{.Tenant = "acme"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "remote-user");
  auto seen = peer.Requests("/acme/identity/v3/validate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(text(seen[0].Find("headers")->Find("authorization")), "Bearer request-token");
  EXPECT_EQ(trova.core()->Token, "service-token");
}

}  // namespace
}  // namespace lib::tavrin::identity::trova
