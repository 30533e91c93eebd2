/*
 * Drives the identity middleware end to end against a scripted peer on the loopback address, and
 * checks its helper functions with small tables. A fixture builds the HTTP and Trova clients,
 * wraps a next handler that records the context it receives, and hands back the recorded reply.
 * Tests script the peer, send a minted token on a path, then look at three places: the reply, the
 * requests the peer saw, and the log. A second fixture extends the first with the discovery
 * documents and key sets needed by tokens whose issuers publish their own keys. Scripts must be in
 * place before the request that needs them.
 */
#include "lib/tavrin/identity/auth_middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/trova/client.h"
#include "testing/identity_peer.h"
#include "testing/oidc_provider.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity {
namespace {

namespace json = lib::json;
// The parse result is dereferenced without a check, so the text must be valid JSON. That holds for
// the literals here and is expected of the reply bodies passed in.
json::Value parse(std::string_view text) { return *json::Parse(text); }

// Equals the iss claim of the minted Pellix tokens and is the one issuer that handler(true)
// accepts. Changing it alone would make the good token fail local validation.
constexpr const char* kIssuer = "https://idp.test/pellix";

// The Trova client of the tests, with Trova's signing keys handed in (the
// local validator's key source); every other call goes to the peer.
class KeyedTrovaClient : public trova::RuntimeClient {
 public:
  KeyedTrovaClient(std::shared_ptr<trova::RuntimeClient> inner, json::Value jwks)
      : inner_(std::move(inner)), jwks_(std::move(jwks)) {}
  // The clones come straight from inner_ and are not wrapped again, so a clone no longer answers
  // GetTrovaSigningKeys from jwks_.
  std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view t) const override { return inner_->CloneWithTenant(t); }
  std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view t) const override { return inner_->CloneWithToken(t); }
  // Answers from memory without a request to the peer. jwks_ must hold a "keys" array, because the
  // result of Find is used unchecked.
  Result<trova::TrovaPublicKeys> GetTrovaSigningKeys(const Context&) override {
    trova::TrovaPublicKeys k;
    for (const json::Value& key : jwks_.Find("keys")->as_array()) k.Keys.push_back(key);
    return k;
  }
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context& c, std::string_view t) override {
    return inner_->GetTokenPermissions(c, t);
  }
  Result<trova::PermissionList> ListMemberPermissions(const Context& c, std::string_view t, std::string_view m,
                                                      const std::optional<std::vector<httpx::Params>>& q) override {
    return inner_->ListMemberPermissions(c, t, m, q);
  }
  Result<runtime::ValidateInfo> ValidateToken(const Context& c, std::string_view t,
                                              const std::optional<std::vector<std::string>>& i) override {
    return inner_->ValidateToken(c, t, i);
  }

 private:
  std::shared_ptr<trova::RuntimeClient> inner_;
  json::Value jwks_;
};

// Tokens are minted once per process, on the first call, and shared by the tests that follow. The
// expiry is relative to that moment: 600 ahead for usable tokens, 600 back for "expired". "unknown
// type" and "both headers" carry just a tenant claim, because they are refused for their type
// headers and need neither issuer nor expiry. The "form" entries bend the signature or the layout
// of a token whose claims are otherwise acceptable.
const json::Value& minted() {
  static const json::Value m = ambry::testing::MintTokens(parse(R"({
    "keys": [{"kid": "k1", "kind": "RSA-2048"}],
    "tokens": [
      {"name": "acme", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "beta", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "beta", "exp": {"$now": 600}}},
      {"name": "system", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "system", "exp": {"$now": 600}}},
      {"name": "no tenant", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "exp": {"$now": 600}}},
      {"name": "unknown type", "kid": "k1", "alg": "RS256", "header": {"typ": "JOSE"},
       "claims": {"tenant": "acme"}},
      {"name": "both headers", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT", "type": "JWT"},
       "claims": {"tenant": "acme"}},
      {"name": "standard at+jwt", "kid": "k1", "alg": "RS256", "header": {"typ": "at+jwt"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "expired", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": -600}}},
      {"name": "hs256 with the public key", "kid": "k1", "alg": "HS256", "header": {"typ": "JWT"}, "form": "hs256-pem",
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "alg none", "kid": "k1", "alg": "none", "header": {"typ": "JWT"}, "form": "none",
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "padded", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"}, "form": "padded",
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "four parts", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"}, "form": "parts4",
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "oversized", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"}, "form": {"size": 16500},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "forged tenant beta", "kid": "k1", "alg": "HS256", "header": {"typ": "JWT"}, "form": "hs256-pem",
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "beta", "exp": {"$now": 600}}}
    ]})"));
  return m;
}

// The name must be one from the table in minted(); an unknown name is not handled. Tokens of the
// issuer policies live in a separate table and are reached through bearer().
std::string token(std::string_view name) { return std::string(minted().Find("tokens")->Find(name)->as_string()); }

struct AuthMiddlewareTest : ::testing::Test {
  // A reference to one peer shared between tests, so what a test scripts is not private to it.
  // Tests therefore script the paths they depend on themselves.
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log;
  std::shared_ptr<lib::runtime::FakeClock> clock = std::make_shared<lib::runtime::FakeClock>();
  // Only handed to the middleware when local validation is configured; remote validation runs
  // without it.
  std::unique_ptr<lib::runtime::Runtime> rt = std::make_unique<lib::runtime::Runtime>(clock);
  std::unique_ptr<httpx::Client> http;
  std::shared_ptr<trova::RuntimeClient> trova_client;

  // What next saw.
  int calls = 0;
  // Copy of the request context taken inside next. It has to be copied there, since the middleware
  // puts the caller's context back on the request once next is done.
  Context seen;

  std::string port() const { return std::to_string(peer.Port()); }

  void SetUp() override {
    httpx::ClientOptions o;
    // The peer's certificate authority has to be among the trusted roots, otherwise the https
    // connections to it would fail.
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    // These names are used with the peer's own port in the URL, so the port is the same on both
    // sides of the mapping.
    for (const char* host : {"trova.localhost", "acme.trova.localhost", "auth.localhost"}) {
      o.connect_to.push_back(std::string(host) + ":" + port() + ":127.0.0.1:" + port());
    }
    // Pellix issuer URLs name no port and so mean 443, which is mapped to the peer's port.
    // evil.example is included so that a request sent there would show up at the peer instead of
    // failing unseen.
    for (const char* host : {"acme.pellix.localhost", "beta.pellix.localhost", "evil.example"}) {
      o.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + port());
    }
    http = std::make_unique<httpx::Client>(std::move(o));
    trova::ServerOptions so;
    // Trova calls go through the same HTTP client and so share its mappings and trusted roots.
    so.Via = http.get();
    trova_client = std::make_shared<trova::Client>(trova::newClientFromServerConfig(
        "", {"https", "trova.localhost", port(), "auth.localhost", port()}, {so}));
  }
  void TearDown() override { rt->Stop(); }

  // Reads http when called, so it must run after SetUp. The host and the suffix match the mapped
  // names once a tenant is put in front: acme gives acme.pellix.localhost and
  // acme.ostrel.localhost.
  MiddlewareOptions options() {
    MiddlewareOptions m;
    m.Via = http.get();
    m.PellixAPIHost = "pellix.localhost";
    m.IssuerSuffix = ".ostrel.localhost";
    return m;
  }

  // Remote validation only, unless local is set.
  lib::http::HandlerFunc handler(bool local = false, lib::http::HandlerFunc next = {}) {
    TrovaRuntimeConfig c;
    // The wrapper supplies signing keys in both modes, but they matter only once LvOptions is set;
    // without it the token is sent to Trova for validation.
    c.Client = std::make_shared<KeyedTrovaClient>(trova_client, *minted().Find("jwks"));
    if (local) {
      authn::LocalValidationOptions lv;
      lv.Issuers = {kIssuer};
      c.LvOptions = lv;
      c.Runtime = rt.get();
    }
    // The default next answers 204, a status the middleware's own refusals in these tests do not
    // use, so 204 proves that the request got through. A test passing its own next must do its own
    // counting, as calls and seen are then left untouched.
    if (!next) {
      next = [this](lib::http::ResponseWriter& w, lib::http::Request& r) {
        ++calls;
        seen = r.context;
        w.WriteHeader(204);
      };
    }
    return NewAuthMiddlewareHandlerWithOptions(c, options())(std::move(next));
  }

  // Runs one request through h and returns what was written. The context comes from log, which is
  // how the middleware's entries end up where the tests count them. An empty authorization leaves
  // the header out altogether instead of sending it empty.
  lib::http::ResponseRecorder serve(const lib::http::HandlerFunc& h, std::string path, std::string authorization) {
    lib::http::Request r = lib::http::MakeRequest("GET", std::move(path));
    r.context = log.context();
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    lib::http::ResponseRecorder w;
    h(w, r);
    return w;
  }

  // Scripts the two answers a remotely validated request needs: the validation, then the
  // permissions. The second path contains the name returned by the first, u1, so the two must
  // change together. The permissions argument is pasted in as raw JSON and must be an array.
  void scriptPellix(std::string_view tenant, std::string_view permissions = R"(["acme:ambry.*:ambry.records.read"])") {
    peer.Script("/" + std::string(tenant) + "/identity/v3/validate",
                parse(R"([{"body":{"name":"u1","kind":"user","tenant":{"name":")" + std::string(tenant) + R"("}}}])"));
    peer.Script("/" + std::string(tenant) + "/identity/v2beta1/members/u1/permissions",
                parse(R"([{"body":)" + std::string(permissions) + "}]"));
  }
};

void expectReply(const lib::http::ResponseRecorder& w, int status, std::string_view code, std::string_view message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // Comparing the raw body pins the exact bytes, escapes included. The parsed comparison below
  // does not depend on errorReplyJSON, so a mistake in that function cannot hide itself.
  EXPECT_EQ(w.body(), errorReplyJSON(code, message));
  json::Value body = parse(w.body());
  EXPECT_EQ(body.Find("code")->as_string(), code);
  EXPECT_EQ(body.Find("message")->as_string(), message);
}

TEST_F(AuthMiddlewareTest, MissingTokensAreRefusedWithoutAnEntry) {
  auto h = handler();
  // No header, a scheme in lower case, a scheme with nothing after it and another scheme
  // altogether count alike as no token.
  for (const char* authorization : {"", "bearer x", "Bearer ", "Basic dTpw"}) {
    SCOPED_TRACE(authorization);
    expectReply(serve(h, "/acme/ambry/v1beta1/collections", authorization), 401, "no-token",
                "Unable to authorize request: no token specified");
  }
  EXPECT_EQ(calls, 0);
  // The summary entry is reserved for requests that carried a token. The four refusals are still
  // logged, once apiece, under the message of the reply.
  EXPECT_EQ(log.count("Authorization request"), 0u);
  EXPECT_EQ(log.count("Unable to authorize request: no token specified"), 4u);
}

// No path prefix skips authentication; the tenant is the one of the
// request's canonical path, escapes never acting as dot segments.
TEST_F(AuthMiddlewareTest, NoPathSkipsAuthenticationAndTheTenantIsTheCanonicalPaths) {
  auto h = handler();
  // Sent without a token, these paths must be refused whether the service prefix stands alone, is
  // followed by dot segments, or merely begins a longer name such as servicesNS.
  for (const char* path : {"/service/liveness", "/service", "/service/", "/servicesNS/x",
                           "/service/../acme/ambry/v1beta1/collections",
                           "/service/%2e%2e/acme/ambry/v1beta1/collections", "/service/./liveness"}) {
    SCOPED_TRACE(path);
    expectReply(serve(h, path, ""), 401, "no-token", "Unable to authorize request: no token specified");
  }
  EXPECT_EQ(calls, 0);
  scriptPellix("acme");
  // The plain dot segment is resolved first: /service/../acme/ambry becomes /acme/ambry, so the
  // tenant is acme and matches the token's claim.
  EXPECT_EQ(serve(h, "/service/../acme/ambry/v1beta1/collections", "Bearer " + token("acme")).status(), 204);
  EXPECT_EQ(*runtime::ValueFrom<std::string>(seen, runtime::IdentityTenantContextKey, runtime::ErrUnauthorized()),
            "acme");
  // None of these paths yields acme. An escaped %2e%2e is not resolved, so the first segment stays
  // "service"; /acme/../beta resolves to beta; and ..%2F remains text inside a later segment,
  // leaving beta in front. A token for acme is refused on each with 422.
  for (const char* path : {"/service/%2e%2e/acme/ambry/v1beta1/collections",
                           "/acme/../beta/ambry/v1beta1/collections",
                           "/beta/ambry/v1beta1/collections/x/records/..%2F..%2F..%2F..%2F..%2F..%2Facme"}) {
    SCOPED_TRACE(path);
    expectReply(serve(h, path, "Bearer " + token("acme")), 422, "no-tenant",
                "Unable to authorize request: no tenant specified");
  }
}

TEST_F(AuthMiddlewareTest, PellixTokenValidatedRemotelyReachesNextWithItsIdentity) {
  scriptPellix("acme");
  auto h = handler();
  lib::http::ResponseRecorder w = serve(h, "/acme/ambry/v1beta1/collections", "Bearer " + token("acme"));
  ASSERT_EQ(w.status(), 204) << w.body();
  ASSERT_EQ(calls, 1);
  auto validate = peer.Requests("/acme/identity/v3/validate");
  ASSERT_EQ(validate.size(), 1u);
  // The caller's own bearer token is what gets sent to Trova for validation, unchanged.
  EXPECT_EQ(validate[0].Find("headers")->Find("authorization")->as_string(), "Bearer " + token("acme"));
  // The name comes from the validation answer and the permissions from the lookup made with that
  // name, so these two checks cover both scripted replies.
  EXPECT_EQ(*PrincipalNameFrom(seen), "u1");
  EXPECT_EQ(*PrincipalPermissionsFrom(seen), (std::vector<std::string>{"acme:ambry.*:ambry.records.read"}));
  EXPECT_EQ(*runtime::ValueFrom<std::string>(seen, runtime::IdentitySubjectTypeContextKey, runtime::ErrUnauthorized()),
            "PellixAllUsers");
  auto entries = log.withMessage("Authorization request");
  ASSERT_EQ(entries.size(), 1u);
  // Durations are text with exactly three decimals. The shortest possible value, "0.000", has five
  // characters and its point at index 5 - 4 = 1, hence the size check before the index is used.
  for (const char* field : {"durationMS", "validateDurationMS", "serveNextDurationMS"}) {
    const std::string v = ambry::testing::LogCapture::text(entries[0], field);
    ASSERT_GE(v.size(), 5u) << field;
    EXPECT_EQ(v[v.size() - 4], '.') << v;
  }
  EXPECT_EQ(ambry::testing::LogCapture::text(entries[0], "method"), "GET");

  // Without a context entry the accessors fail with their errors.
  EXPECT_TRUE(PrincipalNameFrom(Context()).error().Is(runtime::ErrNoPrincipalNameSet()));
  EXPECT_TRUE(PrincipalPermissionsFrom(Context()).error().Is(runtime::ErrNoPrincipalPermissionsSet()));
}

TEST_F(AuthMiddlewareTest, ReplyTableForTokenFailures) {
  auto h = handler();
  scriptPellix("acme");
  peer.Script("/ostreld/identity/v3/validate", parse(R"([{"status":500}])"));
  // The message is left empty for the 204 row, where the reply comes from next and is not
  // compared. A tenant claim of "system" is accepted on acme's path, while beta's claim, or none
  // at all, is not.
  const struct {
    const char* name;
    const char* path;
    const char* token;
    int status;
    const char* message;
  } cases[] = {
      {"tenant claim of another tenant", "/acme/x", "beta", 422, "Unable to authorize request: no tenant specified"},
      {"system claim on a tenant path", "/acme/x", "system", 204, ""},
      {"no tenant in the path", "/ostreld/x", "acme", 422, "Unable to authorize request: no tenant specified"},
      {"no tenant claim", "/acme/x", "no tenant", 422, "Unable to authorize request: no tenant specified"},
      {"unknown type", "/acme/x", "unknown type", 401, "Unable to authorize request: no token type available or invalid"},
      {"both type headers", "/acme/x", "both headers", 401,
       "Unable to authorize request: no token type available or invalid"},
      {"at+jwt without token_type", "/acme/x", "standard at+jwt", 401,
       "Unable to authorize request: no token_type available or invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::http::ResponseRecorder w = serve(h, c.path, "Bearer " + token(c.token));
    if (c.status == 204) {
      EXPECT_EQ(w.status(), 204) << w.body();
    } else {
      // The reply code follows from the status in these rows: 422 goes with no-tenant, 401 with
      // no-token.
      expectReply(w, c.status, c.status == 422 ? "no-tenant" : "no-token", c.message);
    }
  }
  // A token that is no token at all.
  lib::http::ResponseRecorder w = serve(h, "/acme/x", "Bearer abc");
  // Only the status and the code are pinned here, because the wording for undecodable text is not
  // part of this test.
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(parse(w.body()).Find("code")->as_string(), "no-token");
}

TEST_F(AuthMiddlewareTest, StandardAccessTokenWithoutTokenTypeIsRefused) {
  // The token comes from the test OIDC provider and not from the minted table, to show that an
  // ordinary access token is turned away by the same token_type rule as "standard at+jwt".
  ambry::testing::OidcProvider provider("/acme/dorra/v1/rg/g1");
  auto h = handler();
  expectReply(serve(h, "/acme/x", "Bearer " + provider.AccessToken()), 401, "no-token",
              "Unable to authorize request: no token_type available or invalid");
  EXPECT_EQ(calls, 0);
}

TEST_F(AuthMiddlewareTest, TrovaRefusalsAndDisabledValidation) {
  // Trova's status does not reach the caller: 401, 403 and 404 from Trova all turn into 401 with
  // no-token. What varies is the message. A bare "Unauthorized" says nothing useful and is
  // replaced by a fallback, while a specific text is passed on.
  auto h = handler();
  peer.Script("/acme/identity/v3/validate",
              parse(R"([{"status":401,"body":{"status_code":401,"status":"Unauthorized","message":"Unauthorized"}}])"));
  expectReply(serve(h, "/acme/x", "Bearer " + token("acme")), 401, "no-token",
              "Unable to authorize request: token validation failed");
  peer.Script("/acme/identity/v3/validate",
              parse(R"([{"status":403,"body":{"status_code":403,"status":"Forbidden","message":"token <revoked>"}}])"));
  lib::http::ResponseRecorder w = serve(h, "/acme/x", "Bearer " + token("acme"));
  expectReply(w, 401, "no-token", "Unable to authorize request: token <revoked>");
  // Angle brackets taken from Trova's message are escaped in the reply, so text from upstream
  // cannot appear as markup in the body.
  EXPECT_NE(w.body().find("\\u003crevoked\\u003e"), std::string::npos);
  // Validation passes, the permission lookup fails.
  peer.Script("/acme/identity/v3/validate", parse(R"([{"body":{"name":"u1","kind":"user"}}])"));
  // A token that validates is still refused when its permissions cannot be fetched; next does not
  // run with an identity that is only half known.
  peer.Script("/acme/identity/v2beta1/members/u1/permissions",
              parse(R"([{"status":404,"body":{"status_code":404,"status":"Not Found","message":"no member u1"}}])"));
  expectReply(serve(h, "/acme/x", "Bearer " + token("acme")), 401, "no-token",
              "Unable to authorize request: no member u1");
  EXPECT_EQ(calls, 0);

  // With neither a client nor local options there is nothing to validate a Pellix token with, so
  // the middleware must refuse it. This next fails the test if it is ever reached.
  TrovaRuntimeConfig none;
  auto disabled = NewAuthMiddlewareHandlerWithOptions(none, options())([](auto&, auto&) { FAIL(); });
  expectReply(serve(disabled, "/acme/x", "Bearer " + token("acme")), 401, "no-token",
              "Unable to authorize request: Pellix token validation is disabled");
}

TEST_F(AuthMiddlewareTest, ForgedAndMalformedTokensAreRefusedLocally) {
  auto h = handler(true);
  // Trova would accept anything: none of these may reach it.
  peer.Script("/acme/identity/v3/validate", parse(R"([{"body":{"name":"u1"}}])"));
  // "forged tenant beta" and "hs256 with the public key" are forged in the same way and differ
  // only in the tenant claim, yet one gives 422 and the other 401. The tenant is thus compared
  // with the path before the signature is checked.
  const struct {
    const char* token;
    int status;
  } cases[] = {
      {"expired", 401},         {"hs256 with the public key", 401}, {"alg none", 401},
      {"padded", 401},          {"four parts", 401},                {"oversized", 401},
      {"forged tenant beta", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    lib::http::ResponseRecorder w = serve(h, "/acme/x", "Bearer " + token(c.token));
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(parse(w.body()).Find("code")->as_string(), c.status == 422 ? "no-tenant" : "no-token");
  }
  EXPECT_EQ(calls, 0);
  // A local refusal is final: the middleware must not go on to ask Trova, whose scripted answer
  // would have let these tokens in.
  EXPECT_TRUE(peer.Requests("/acme/identity/v3/validate").empty());
  // The good token validates locally and only permissions are fetched.
  scriptPellix("acme");
  EXPECT_EQ(serve(h, "/acme/x", "Bearer " + token("acme")).status(), 204);
  EXPECT_TRUE(peer.Requests("/acme/identity/v3/validate").empty());
  // Local validation replaces only the validation call. Permissions are not taken from the token
  // and still cost one request to Trova.
  EXPECT_EQ(peer.Requests("/acme/identity/v2beta1/members/u1/permissions").size(), 1u);
}

// An empty issuer list makes the local set-up fail, and the middleware then validates remotely, as
// the single validate request shows. This differs from a token refused by a working local
// validator, which is not retried at Trova.
TEST_F(AuthMiddlewareTest, FailedLocalSetUpFallsBackToTrova) {
  TrovaRuntimeConfig c;
  c.Client = trova_client;
  c.LvOptions = authn::LocalValidationOptions{};  // no issuers
  c.Runtime = rt.get();
  auto h = NewAuthMiddlewareHandlerWithOptions(c, options())([this](lib::http::ResponseWriter& w, lib::http::Request&) {
    ++calls;
    w.WriteHeader(204);
  });
  scriptPellix("acme");
  EXPECT_EQ(serve(h, "/acme/x", "Bearer " + token("acme")).status(), 204);
  EXPECT_EQ(peer.Requests("/acme/identity/v3/validate").size(), 1u);
}

TEST_F(AuthMiddlewareTest, ExceptionFromNextStillWritesTheEntry) {
  scriptPellix("acme");
  auto h = handler(false, [](lib::http::ResponseWriter&, lib::http::Request&) { throw std::runtime_error("boom"); });
  // The request is built by hand instead of through serve, because the test needs to look at it
  // after the exception has passed.
  lib::http::Request r = lib::http::MakeRequest("POST", "/acme/x");
  r.context = log.context();
  r.headers.Set("Authorization", "Bearer " + token("acme"));
  lib::http::ResponseRecorder w;
  // The exception must reach the caller unchanged; the middleware writes its entry on the way out
  // but does not swallow it or turn it into a reply.
  EXPECT_THROW(h(w, r), std::runtime_error);
  auto entries = log.withMessage("Authorization request");
  ASSERT_EQ(entries.size(), 1u);
  // The time spent in next reads as zero when next throws, but the field is still present and
  // formatted like the others.
  EXPECT_EQ(ambry::testing::LogCapture::text(entries[0], "serveNextDurationMS"), "0.000");
  EXPECT_EQ(ambry::testing::LogCapture::text(entries[0], "method"), "POST");
  // The caller's context is back on the request.
  EXPECT_FALSE(PrincipalNameFrom(r.context).ok());
}

TEST(FailureMessage, Table) {
  // The rows fix the order of choice. A message is trimmed and used if it says something; one that
  // is empty or is JSON gives way to the status text, so {"a":1} with 400 becomes "Bad Request".
  // If all that remains is "Unauthorized", with or without the 401, the caller's fallback is used.
  const struct {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"identity message", httpx::NewIdentityError(403, "Forbidden", " denied "), "denied"},
      {"unauthorized both", httpx::NewIdentityError(401, "Unauthorized", "Unauthorized"), "fallback"},
      {"status line", httpx::NewIdentityError(401, "Unauthorized", "401 Unauthorized"), "fallback"},
      {"json message", httpx::NewIdentityError(400, "Bad Request", R"({"a":1})"), "Bad Request"},
      {"json list, unauthorized status", httpx::NewIdentityError(401, "Unauthorized", "[1]"), "fallback"},
      {"empty message", httpx::NewIdentityError(404, "Not Found", ""), "Not Found"},
      {"plain error", errors::New("  plain text "), "plain text"},
      {"wrapped identity error is not looked into", errors::Wrap(httpx::NewIdentityError(403, "Forbidden", "x"), "outer"),
       "outer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = failureMessage(c.err, "fallback");
    // Only the start of the text is compared. That lets the wrapped row pin "outer: " without
    // fixing how the inner error is printed after it.
    EXPECT_TRUE(got.starts_with("Unable to authorize request: " + std::string(c.want))) << got;
  }
}

TEST(TenantErrors, NoTenantAndMismatchAreFoundThroughWrapping) {
  const Error no_tenant =
      httpx::NewIdentityError(422, "Unprocessable Entity", "Unable to authorize request: no tenant specified");
  EXPECT_TRUE(isNoTenantError(no_tenant));
  EXPECT_TRUE(isNoTenantError(errors::Wrap(no_tenant, "outer")));
  // Neither a different status nor a similar text is enough to count as the no-tenant error.
  EXPECT_FALSE(isNoTenantError(httpx::NewIdentityError(401, "Unauthorized", "no tenant specified")));
  // A mismatch is recognised by its details and needs both tenants: a null requestURLTenant does
  // not count, and neither does an error without details.
  json::Value details = parse(R"({"tokenTenant":"a","requestURLTenant":"b"})");
  EXPECT_TRUE(isRequestTenantMismatch(httpx::NewIdentityError(403, "Forbidden", "m", details)));
  EXPECT_FALSE(isRequestTenantMismatch(
      httpx::NewIdentityError(403, "Forbidden", "m", parse(R"({"tokenTenant":"a","requestURLTenant":null})"))));
  EXPECT_FALSE(isRequestTenantMismatch(errors::New("plain")));
}

TEST(RequestURLTenantFromPath, Table) {
  // A tenant is the first path segment, with or without anything after it. One character is too
  // short, and a leading capital or dash rules a name out, although servicesNS with its later
  // capitals is accepted. "ostreld" is refused despite its ordinary form. When nothing is found
  // the tenant comes back empty.
  const struct {
    const char* path;
    bool found;
    const char* tenant;
  } cases[] = {
      {"/acme/x", true, "acme"},          {"/system/x", true, "system"}, {"/servicesNS/x", true, "servicesNS"},
      {"/ostreld/x", false, ""},          {"/Acme/x", false, ""},        {"/a/x", false, ""},
      {"/", false, ""},                   {"/acme", true, "acme"},       {"/-acme/x", false, ""},
  };
  for (const auto& c : cases) {
    auto [found, tenant] = RequestURLTenantFromPath(c.path);
    EXPECT_EQ(found, c.found) << c.path;
    EXPECT_EQ(tenant, c.tenant) << c.path;
  }
}

TEST(ErrorReplyJSON, CompactWithHtmlEscapes) {
  EXPECT_EQ(errorReplyJSON("no-token", "a<b>&c"), R"({"code":"no-token","message":"a\u003cb\u003e\u0026c"})");
}

}  // namespace
}  // namespace lib::tavrin::identity

namespace lib::tavrin::identity {
namespace {

// The resource group issuer of acme, put in place of "G1" in the claims below. It has no port,
// which is why the fixtures map port 443 for this host.
constexpr const char* kG1 = "https://acme.pellix.localhost/acme/dorra/v1/rg/g1";

// Tokens of the Dorra and ostreld policies; the "qo" issuers name the
// peer's port.
const json::Value& issuerTokens(int port) {
  // The table is built once, so port counts only on the first call; a later call with another port
  // would still return tokens naming the first one.
  static const json::Value m = [port] {
    // Unlike the Pellix issuers this one carries the peer's port, so the URL in the claim and the
    // connection mapping must agree on it.
    const std::string qo = "https://acme.ostrel.localhost:" + std::to_string(port);
    std::string text = R"({
    "keys": [{"kid": "d1", "kind": "RSA-2048"}],
    "tokens": [
      {"name": "dorra acme", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "dorra"},
       "claims": {"iss": "G1", "sub": "svc", "rg_url": "https://rg.acme.pellix.localhost:9443/x", "exp": {"$now": 600}}},
      {"name": "dorra beta", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "dorra"},
       "claims": {"iss": "https://beta.pellix.localhost/beta/dorra/v1/rg/g1", "sub": "svc",
                  "rg_url": "https://rg.beta.pellix.localhost/x", "exp": {"$now": 600}}},
      {"name": "dorra http rg_url", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "dorra"},
       "claims": {"iss": "G1", "sub": "svc", "rg_url": "http://rg.acme.pellix.localhost/x", "exp": {"$now": 600}}},
      {"name": "dorra no rg_url", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "dorra"},
       "claims": {"iss": "G1", "sub": "svc", "exp": {"$now": 600}}},
      {"name": "dorra http issuer", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "dorra"},
       "claims": {"iss": "http://acme.pellix.localhost/acme/dorra/v1/rg/g1", "sub": "svc",
                  "rg_url": "https://rg.acme.pellix.localhost/x", "exp": {"$now": 600}}},
      {"name": "qo acme", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.qo"},
       "claims": {"iss": "QO", "sub": "u", "tenant": "acme", "aud": "ostrel", "subject_type": "User",
                  "capabilities": " a, ,b,", "exp": {"$now": 600}}},
      {"name": "qo wrong audience", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.qo"},
       "claims": {"iss": "QO", "sub": "u", "tenant": "acme", "aud": "other", "subject_type": "User",
                  "exp": {"$now": 600}}},
      {"name": "qo service subject", "kid": "d1", "alg": "RS256", "header": {"type": "at+jwt"},
       "claims": {"iss": "QO", "sub": "u", "tenant": "acme", "aud": "ostrel", "subject_type": "Service",
                  "exp": {"$now": 600}}},
      {"name": "zurn", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.zurn"},
       "claims": {"iss": "QO", "sub": "u", "tenant": "acme", "aud": "ostrel", "exp": {"$now": 600}}},
      {"name": "vu acme", "kid": "d1", "alg": "RS256", "header": {"typ": "Ostrel.interactive", "token_type": "ostrel.vu"},
       "claims": {"iss": "g1", "sub": "u", "tenant": "acme", "aud": "ostrel", "subject_type": "User",
                  "capabilities": "read", "exp": {"$now": 600}}},
      {"name": "vu evil tenant", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.vu"},
       "claims": {"iss": "g1", "sub": "u", "tenant": "evil.example/", "aud": "ostrel", "subject_type": "User",
                  "exp": {"$now": 600}}},
      {"name": "vu climbing issuer", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.vu"},
       "claims": {"iss": "../../beta/dorra/v1/rg/g1", "sub": "u", "tenant": "acme", "aud": "ostrel",
                  "subject_type": "User", "exp": {"$now": 600}}},
      {"name": "vu dot issuer", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.vu"},
       "claims": {"iss": "..", "sub": "u", "tenant": "acme", "aud": "ostrel", "subject_type": "User",
                  "exp": {"$now": 600}}},
      {"name": "vu other issuer", "kid": "d1", "alg": "RS256", "header": {"typ": "at+jwt", "token_type": "ostrel.vu"},
       "claims": {"iss": "g2", "sub": "u", "tenant": "acme", "aud": "ostrel", "subject_type": "User",
                  "exp": {"$now": 600}}}
    ]})";
    // Placeholders are filled in before minting, since a claim cannot be altered once the token is
    // signed. The quotes belong to the search text, so only a whole value "G1" is replaced; the
    // bare lower-case "g1" of the vu tokens stays as it is.
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"G1\"", std::string("\"") + kG1 + "\""},
                            {"\"QO\"", "\"" + qo + "\""}}) {
      // The search resumes at the start of the text just inserted, so a replacement must not
      // contain its own placeholder or the loop would never end.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) text.replace(at, from.size(), to);
    }
    return ambry::testing::MintTokens(parse(text));
  }();
  return m;
}

struct IssuerPolicyTest : AuthMiddlewareTest {
  void SetUp() override {
    AuthMiddlewareTest::SetUp();
    // The ostreld issuer's name on the peer's own port.
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
    o.connect_to = {"acme.ostrel.localhost:" + port() + ":127.0.0.1:" + port()};
    for (const char* host : {"acme.pellix.localhost", "beta.pellix.localhost", "evil.example"}) {
      o.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + port());
    }
    http = std::make_unique<httpx::Client>(std::move(o));
    const json::Value& m = issuerTokens(peer.Port());
    const std::string jwks = json::Serialize(*m.Find("jwks"));
    for (const char* group : {"/acme/dorra/v1/rg/g1", "/beta/dorra/v1/rg/g1", "/acme/dorra/v1/rg/g2"}) {
      // Builds the issuer that the discovery document claims. For g1 it is the group's own URL;
      // for g2 it is deliberately the URL of g1, so a token that names g2 meets a document that
      // does not match it.
      const std::string issuer = std::string("https://") + (group[1] == 'a' ? "acme" : "beta") + ".pellix.localhost" +
                                 (std::string(group) == "/acme/dorra/v1/rg/g2" ? "/acme/dorra/v1/rg/g1" : group);
      peer.Script(std::string(group) + "/.well-known/openid-configuration",
                  parse(R"([{"body":{"issuer":")" + issuer + R"(","jwks_uri":")" + issuer + R"(/keys"}}])"));
      // The same key set is served for the three groups, so a refusal in these tests cannot be put
      // down to a missing key. Scripting keys for g2 also lets a test show that they are not
      // fetched.
      peer.Script(std::string(group) + "/keys", parse(R"([{"body":)" + jwks + "}]"));
    }
    // The list starts with an entry whose content is null, followed by one entry per real key. The
    // reader has to pass over the null entry to reach the key that verifies the token.
    json::Value entries = parse(R"({"entry":[{"content":null}]})");
    for (const json::Value& k : m.Find("jwks")->Find("keys")->as_array()) {
      json::Value e{json::Object{}};
      e.Set("content", k);
      entries.Find("entry")->as_array().push_back(std::move(e));
    }
    peer.Script("/services/authorization/tokens-keys", parse(R"([{"body":)" + json::Serialize(entries) + "}]"));
  }
  std::string bearer(std::string_view name) {
    return "Bearer " + std::string(issuerTokens(peer.Port()).Find("tokens")->Find(name)->as_string());
  }
  // Reads a string from the context next saw, unchecked, so it may be used only after a request
  // that got through and for a key that was set.
  std::string text(const runtime::ContextKey& k) {
    return *runtime::ValueFrom<std::string>(seen, k, runtime::ErrUnauthorized());
  }
};

TEST_F(IssuerPolicyTest, DorraTokensActOnlyForTheirIssuersTenant) {
  auto h = handler();
  lib::http::ResponseRecorder w = serve(h, "/acme/x", bearer("dorra acme"));
  ASSERT_EQ(w.status(), 204) << w.body();
  // Dorra tokens in the table have no tenant claim, so acme here comes from the issuer. The client
  // ID, also absent from the claims, is reported as "unknown".
  EXPECT_EQ(text(runtime::IdentityTenantContextKey), "acme");
  EXPECT_EQ(text(runtime::IdentitySubjectTypeContextKey), "User");
  EXPECT_EQ(text(runtime::IdentityClientIDContextKey), "unknown");
  EXPECT_TRUE(authz::AuthorizationSourceFrom(seen).ok());

  // Beta's resource group on acme's path, and on no tenant's path.
  expectReply(serve(h, "/acme/x", bearer("dorra beta")), 422, "no-tenant",
              "Unable to authorize request: no tenant specified");
  expectReply(serve(h, "/ostreld/x", bearer("dorra beta")), 422, "no-tenant",
              "Unable to authorize request: no tenant specified");
  expectReply(serve(h, "/servicesNS/x", bearer("dorra acme")), 422, "no-tenant",
              "Unable to authorize request: no tenant specified");
  // Beta's tokens were refused on the tenant alone, before the middleware asked beta's issuer for
  // its discovery document.
  EXPECT_TRUE(peer.Requests("/beta/dorra/v1/rg/g1/.well-known/openid-configuration").empty());

  // The three defects get one uniform reply that does not tell the caller what was wrong; the
  // reason is found only in the log entries checked below.
  for (const char* name : {"dorra http rg_url", "dorra no rg_url", "dorra http issuer"}) {
    SCOPED_TRACE(name);
    expectReply(serve(h, "/acme/x", bearer(name)), 401, "no-token", "Unable to authorize request: unauthorized");
  }
  auto failed = log.withMessage("Failed to verify token signature");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(ambry::testing::LogCapture::text(failed.back(), "error").find("ResourceGroupUrl"), std::string::npos);
  // Only the token with an http issuer fails at the issuer. The two with a bad or absent rg_url
  // get past that point and are the ones that lead to the ResourceGroupUrl error.
  EXPECT_EQ(log.count("Issuer validation failed"), 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(IssuerPolicyTest, QoTokensKeysFromTheIssuingDaemon) {
  auto h = handler();
  lib::http::ResponseRecorder w = serve(h, "/acme/x", bearer("qo acme"));
  ASSERT_EQ(w.status(), 204) << w.body();
  // The claim " a, ,b," is split at the commas, its parts are trimmed and empty ones dropped,
  // which leaves a and b.
  EXPECT_EQ(*runtime::ValueFrom<std::vector<std::string>>(seen, runtime::IdentityCapabilitiesContextKey,
                                                          runtime::ErrUnauthorized()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(runtime::ValueFrom<runtime::TokenTypeDetail>(seen, runtime::IdentityTokenTypeDetailContextKey,
                                                         runtime::ErrUnauthorized())
                ->value,
            "ostrel.qo");
  EXPECT_TRUE(authz::AuthorizationSourceFrom(seen).ok());
  auto keys = peer.Requests("/services/authorization/tokens-keys");
  // One key request was enough to verify the token, and it went to the daemon named by the issuer.
  ASSERT_EQ(keys.size(), 1u);

  // A path of /system/x does not match acme's token: "system" is accepted in the claim for another
  // tenant's path, but not the other way round. The service subject gets as far as its subject
  // type even though its header uses "type" and has no token_type.
  const struct {
    const char* path;
    const char* token;
    int status;
    const char* message;
  } cases[] = {
      {"/beta/x", "qo acme", 422, "Unable to authorize request: no tenant specified"},
      {"/ostreld/x", "qo acme", 422, "Unable to authorize request: no tenant specified"},
      {"/system/x", "qo acme", 422, "Unable to authorize request: no tenant specified"},
      {"/servicesNS/x", "qo acme", 422, "Unable to authorize request: no tenant specified"},
      {"/acme/x", "qo service subject", 401, "Unable to authorize request: no subject type available or invalid"},
      {"/acme/x", "zurn", 401, "Unable to authorize request: no token_type available or invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.token);
    expectReply(serve(h, c.path, bearer(c.token)), c.status, c.status == 422 ? "no-tenant" : "no-token", c.message);
  }
  lib::http::ResponseRecorder aud = serve(h, "/acme/x", bearer("qo wrong audience"));
  EXPECT_EQ(aud.status(), 401);
  EXPECT_EQ(calls, 1);
}

TEST_F(IssuerPolicyTest, VuTenantAndIssuerNeverLeaveTheirPlace) {
  auto h = handler();
  // The host evil.example would reach; mapped to the peer, so a request
  // would show.
  const std::string evil_path = "/.pellix.localhost/evil.example//dorra/v1/rg/g1/.well-known/openid-configuration";
  peer.Script(evil_path, parse(R"([{"status":404}])"));
  peer.Script("/", parse(R"([{"status":404}])"));
  lib::http::ResponseRecorder w = serve(h, "/acme/x", bearer("vu evil tenant"));
  EXPECT_EQ(w.status(), 401) << w.body();
  EXPECT_TRUE(peer.Requests(evil_path).empty());
  EXPECT_TRUE(peer.Requests("/").empty());

  for (const char* name : {"vu climbing issuer", "vu dot issuer", "vu other issuer"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(serve(h, "/acme/x", bearer(name)).status(), 401);
  }
  EXPECT_TRUE(peer.Requests("/beta/dorra/v1/rg/g1/.well-known/openid-configuration").empty());
  // For "vu other issuer" the discovery document of g2 is fetched once, found to name g1 as its
  // issuer, and rejected. The keys are therefore not requested, as the next check shows.
  EXPECT_EQ(peer.Requests("/acme/dorra/v1/rg/g2/.well-known/openid-configuration").size(), 1u);
  EXPECT_TRUE(peer.Requests("/acme/dorra/v1/rg/g2/keys").empty());

  // The well-formed token comes last, so the refusals above cannot be explained by a broken
  // set-up, and calls ends at 1 for this request alone.
  w = serve(h, "/acme/x", bearer("vu acme"));
  ASSERT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(*runtime::ValueFrom<std::vector<std::string>>(seen, runtime::IdentityCapabilitiesContextKey,
                                                          runtime::ErrUnauthorized()),
            (std::vector<std::string>{"read"}));
  // Its capabilities travel in the token: no source.
  EXPECT_FALSE(authz::AuthorizationSourceFrom(seen).ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lib::tavrin::identity
