/*
 * Tests the authorization strategy from its parts up to the whole path. The first tests call the
 * resource, scope and routing functions directly, with permissions placed in the context by hand,
 * so no token or server is involved. ProductionRoadTest then runs real signed tokens through a
 * full chain against a local identity peer, with the global configuration switched to production
 * for the length of each test. The last tests check the process-wide choice of strategy, each case
 * in a child process because that choice can't be undone.
 */
#include "ambry/handlers/multi_tenant_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/chain_driver_test.h"
#include "restapi/operations/collections_and_indexes.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/tavrin/identity/auth_middleware.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/trova/request_cache.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
namespace identity = lib::tavrin::identity;
namespace httpx = lib::tavrin::httpx;
namespace contextutils = lib::observability::contextutils;
using namespace std::chrono_literals;

// Dereferences without a check, so it is meant for texts the test itself knows to be valid JSON.
json::Value parse(std::string_view text) { return *json::Parse(text); }

// Letters, digits and "-_.~" stay as they are, a space becomes "+", and other characters become
// percent codes. An empty name leaves just the "ambry." prefix.
TEST(CollectionResourceTest, CollectionIsEscapedAsAQueryComponent) {
  const struct {
    const char* collection;
    const char* resource;
  } cases[] = {
      {"testCollection", "t1:ambry.testCollection"},
      {"a b/c", "t1:ambry.a+b%2Fc"},
      {"x%y?z&w=1#", "t1:ambry.x%25y%3Fz%26w%3D1%23"},
      {"k.v-_~", "t1:ambry.k.v-_~"},
      {"", "t1:ambry."},
  };
  for (const auto& c : cases) EXPECT_EQ(CollectionResource("t1", c.collection), c.resource) << c.collection;
}

// A request whose context holds the permissions the token middleware stores.
lib::http::Request withPermissions(const lib::Context& ctx, std::vector<std::string> permissions) {
  lib::http::Request r = lib::http::MakeRequest("GET", "/t1/x");
  r.context = identity::runtime::WithValue(ctx, identity::runtime::IdentityPrincipalPermissionsContextKey,
                                           std::move(permissions));
  return r;
}

// Checks over many collections pass only with a permission that covers
// every collection they name.
TEST(CollectionResourceTest, ManyCollectionsNeedAPermissionCoveringAll) {
  EXPECT_EQ(CollectionResource("t1", kEveryCollection), "t1:ambry.*");
  EXPECT_EQ(CollectionResource("t1", CollectionsWithPrefix("s_a b")), "t1:ambry.s_a+b*");
  // A permission has to reach at least as far as the request: "s_*" covers the prefix "s_ab",
  // while "s_abc*" covers only part of it and the bare name "s_ab" a single collection. The last
  // case has the right resource but the wrong action.
  const struct {
    const char* permission;
    std::string collection;
    bool granted;
  } cases[] = {
      {"t1:*:*", std::string(kEveryCollection), true},
      {"t1:ambry.*:catalog.datasets.read", std::string(kEveryCollection), true},
      {"t1:ambry.testCollection:*", std::string(kEveryCollection), false},
      {"t1:ambry.testCollection*:catalog.datasets.read", std::string(kEveryCollection), false},
      {"t2:*:*", std::string(kEveryCollection), false},
      {"t1:ambry.s_*:catalog.datasets.read", CollectionsWithPrefix("s_ab"), true},
      {"t1:ambry.s_ab*:catalog.datasets.read", CollectionsWithPrefix("s_ab"), true},
      {"t1:ambry.s_ab:catalog.datasets.read", CollectionsWithPrefix("s_ab"), false},
      {"t1:ambry.s_abc*:catalog.datasets.read", CollectionsWithPrefix("s_ab"), false},
      {"t1:ambry.s_ab*:catalog.datasets.delete", CollectionsWithPrefix("s_ab"), false},
  };
  const Scope scopes[] = {"catalog.datasets.read"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.permission) + " on " + c.collection);
    lib::http::Request r = withPermissions(lib::Context(), {c.permission});
    // No chain is created, so the authenticating layer is never built; the check needs just the
    // permissions in the context.
    mTenantAuth strategy("MultiTenantConf");
    // An error object is true when it holds an error, so its negation means that access was
    // granted.
    EXPECT_EQ(!strategy.isRequestAccessAllowed(r, "t1", c.collection, true, scopes), c.granted);
  }
}

TEST(CheckAccessTest, EnforcedRefusalStopsAtTheFirstScopeUnenforcedOnlyWarns) {
  // Makes the library log its checks, which lets the test count how many scopes were tested.
  identity::authz::EnableLogging();
  const std::vector<std::string> readOnly = {"t1:ambry.c*:ambry.records.read"};
  // Neither scope is covered by the read permission, so both would be refused if both were tested.
  const Scope writes[] = {"ambry.records.create", "ambry.records.update"};
  {
    ambry::testing::LogCapture log;
    lib::Error err = CheckAccess(log.context(), "t1:ambry.c1", readOnly, true, writes);
    EXPECT_TRUE(err.Is(errors::ErrNotAuthorized)) << err.Message();
    // Only the first scope was checked.
    auto checks = log.withMessage("Access check");
    // Has to stop the test on a mismatch, because the first entry is indexed next.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(ambry::testing::LogCapture::text(checks[0], "scope"), "ambry.records.create");
    EXPECT_EQ(log.count("Unenforced access check failure"), 0u);
  }
  {
    ambry::testing::LogCapture log;
    EXPECT_TRUE(CheckAccess(log.context(), "t1:ambry.c1", readOnly, false, writes).ok());
    auto warned = log.withMessage("Unenforced access check failure");
    // Without enforcement the loop goes on after a refusal, so both scopes leave a warning, in the
    // order they were given.
    ASSERT_EQ(warned.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(ambry::testing::LogCapture::text(warned[i], "level"), "WARN");
      EXPECT_EQ(ambry::testing::LogCapture::text(warned[i], "resource"), "t1:ambry.c1");
      EXPECT_EQ(ambry::testing::LogCapture::text(warned[i], "scope"), writes[i]);
      // Compares the raw JSON, so the permissions have to be logged as an array and not as one
      // string.
      EXPECT_EQ(ambry::testing::LogCapture::raw(warned[i], "permissions"), R"(["t1:ambry.c*:ambry.records.read"])");
    }
  }
  {
    ambry::testing::LogCapture log;
    const Scope mixed[] = {"ambry.records.read", "ambry.records.delete"};
    // Without scopes there is nothing to refuse, even when enforced.
    EXPECT_TRUE(CheckAccess(log.context(), "t1:ambry.c1", readOnly, true, std::span<const Scope>()).ok());
    // The span takes just the first element, the read scope that the permission grants.
    EXPECT_TRUE(CheckAccess(log.context(), "t1:ambry.c1", readOnly, true, std::span(mixed, 1)).ok());
    // The granted read scope does not outweigh the refused delete scope after it: all scopes have
    // to pass.
    EXPECT_TRUE(CheckAccess(log.context(), "t1:ambry.c1", readOnly, true, mixed).Is(errors::ErrNotAuthorized));
    // Another tenant's resource is never granted by t1's permissions.
    EXPECT_TRUE(
        CheckAccess(log.context(), "t2:ambry.c1", readOnly, true, std::span(mixed, 1)).Is(errors::ErrNotAuthorized));
  }
}

TEST(MultiTenantAuthTest, ScopeChecksReadTheRequestsPermissions) {
  auto s = std::make_shared<mTenantAuth>("MultiTenantConf");
  ambry::testing::LogCapture log;
  const Scope read[] = {"ambry.records.read"};
  // The escaped name is what the permission must match.
  lib::http::Request r = withPermissions(log.context(), {"t1:ambry.a+b%2Fc:ambry.records.*"});
  EXPECT_TRUE(s->isRequestAccessAllowed(r, "t1", "a b/c", true, read).ok());
  // An already escaped name is escaped once more, to "a%2Bb%252Fc", and so no longer matches the
  // permission.
  EXPECT_TRUE(s->isRequestAccessAllowed(r, "t1", "a+b%2Fc", true, read).Is(errors::ErrNotAuthorized));
  EXPECT_TRUE(s->isRequestAccessAllowed(r, "t2", "a b/c", true, read).Is(errors::ErrNotAuthorized));

  // Without permissions in the context: the identity library's error as it is.
  lib::http::Request bare = lib::http::MakeRequest("GET", "/t1/x");
  lib::Error err = s->isRequestAccessAllowed(bare, "t1", "c1", true, read);
  EXPECT_TRUE(err.Is(identity::runtime::ErrNoPrincipalPermissionsSet())) << err.Message();
  EXPECT_FALSE(err.Is(errors::ErrNotAuthorized));
  // Turning enforcement off does not hide this error, since it is returned before any scope is
  // looked at.
  EXPECT_EQ(s->isRequestAccessAllowed(bare, "t1", "c1", false, read).Message(), err.Message());
}

// Calls Serve with two counting handlers in place of the real chain, so each case shows which way
// the request went.
TEST(MultiTenantAuthTest, OnlyTheDocumentAndHealthProbesSkipAuthentication) {
  const struct {
    const char* op;
    bool authenticated;
  } cases[] = {{"getSpec", false},   {"getLiveness", false}, {"getReadiness", false},
               {"ping", true},       {"listCollections", true}, {"", true}};
  // The empty id checks the default: a request without a known operation has to authenticate.
  for (const auto& c : cases) {
    int nexts = 0, auths = 0;
    lib::http::HandlerFunc next = [&](lib::http::ResponseWriter&, lib::http::Request&) { ++nexts; };
    lib::http::HandlerFunc auth = [&](lib::http::ResponseWriter&, lib::http::Request&) { ++auths; };
    lib::http::Request r = lib::http::MakeRequest("GET", "/t1/ambry/v1beta1/ping");
    r.context = contextutils::WithOperationID(r.context, c.op);
    lib::http::ResponseRecorder w;
    mTenantAuth::Serve(next, auth, w, r);
    // Both counters are checked, so a request that ran both handlers, or neither, fails.
    EXPECT_EQ(auths, c.authenticated ? 1 : 0) << c.op;
    EXPECT_EQ(nexts, c.authenticated ? 0 : 1) << c.op;
  }
}

TEST(MultiTenantAuthTest, IdentityHTTPClientSettings) {
  // A client of the test's own: it has sent nothing yet, so it accepts the settings, and the
  // shared one stays untouched.
  httpx::Client client(httpx::ClientOptions{});
  NewHttpIdentityClient(&client);
  const httpx::RetrySettings s = client.retrying().settings();
  EXPECT_EQ(s.timeout, 10s);
  EXPECT_EQ(s.wait_min, 1s);
  EXPECT_EQ(s.wait_max, 5s);
  // Not among the values NewHttpIdentityClient sets, so the client's own retry limit has to
  // survive.
  EXPECT_EQ(s.retry_max, 4);
  // Linear with jitter: the n-th wait lies in (n+1) × [1 s, 5 s).
  for (int n = 0; n < 3; ++n) {
    // The waits are random, so each step is drawn 20 times. For n = 2 each wait has to lie from 3
    // s up to, but not including, 15 s.
    for (int i = 0; i < 20; ++i) {
      const std::chrono::nanoseconds w = s.backoff(s.wait_min, s.wait_max, n, nullptr);
      EXPECT_GE(w, (n + 1) * 1s);
      EXPECT_LT(w, (n + 1) * 5s);
    }
  }
}

// Tokens of the production road, signed by a key the local validation
// trusts once it has fetched it from the identity stand-in's "/keys".
constexpr const char* kIssuer = "https://idp.test/pellix";

const json::Value& minted() {
  // Minted once, on first use, and then shared by all tests, so the key set served by the peer
  // matches the signatures. All three tokens are signed with the same key and differ in one claim
  // each: the second in its issuer, the third in an expiry that lies in the past.
  static const json::Value m = ambry::testing::MintTokens(parse(R"({
    "keys": [{"kid": "k1", "kind": "RSA-2048"}],
    "tokens": [
      {"name": "a", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "ta", "exp": {"$now": 600}}},
      {"name": "other issuer", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.other/pellix", "sub": "u1", "tenant": "ta", "exp": {"$now": 600}}},
      {"name": "expired", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"},
       "claims": {"iss": "https://idp.test/pellix", "sub": "u1", "tenant": "ta", "exp": {"$now": -600}}}
    ]})"));
  return m;
}
std::string bearer(std::string_view name) {
  return "Bearer " + std::string(minted().Find("tokens")->Find(name)->as_string());
}

// Runs the strategy with the production layer, with the identity services replaced by a local
// peer. The client, request cache and runtime belong to the fixture, and the strategy gets plain
// pointers to them, so they have to outlive it.
class ProductionRoadTest : public ::testing::Test {
 protected:
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  // Token expiry is judged on this clock's wall time; the next key fetch
  // is hours away.
  std::unique_ptr<lib::runtime::Runtime> rt = std::make_unique<lib::runtime::Runtime>();
  // Declared after the runtime but before the cache and the strategy: members are destroyed in
  // reverse order, so the client is still there when those go.
  std::unique_ptr<httpx::Client> http;
  std::unique_ptr<lib::tavrin::identity::trova::RequestCache> requests;
  std::shared_ptr<mTenantAuth> strategy;
  std::unique_ptr<testing::ChainDriver> driver;
  cfg::AuthConfig savedAuth;
  bool savedDev = false;

  void SetUp() override {
    // The configuration is global to the process, so it is saved here and put back in TearDown for
    // the tests that follow.
    savedAuth = cfg::Auth;
    savedDev = cfg::DevMode;
    cfg::Auth.Endpoint = kIssuer;
    // Has to be set before the driver uses the strategy, because the first chain decides between
    // the development and the production layer.
    cfg::DevMode = false;
    const std::string port = std::to_string(peer.Port());
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(lib::tavrin::utils::Environment::kStaging, "staging", peer.ca_file(),
                                      lib::observability::logging::globalLogger());
    // Sends both service names to the peer on the loopback interface, so no name lookup is needed
    // while the requests keep their host names.
    for (const char* host : {"trova.localhost", "auth.localhost"}) {
      o.connect_to.push_back(std::string(host) + ":" + port + ":127.0.0.1:" + port);
    }
    http = std::make_unique<httpx::Client>(std::move(o));
    // Serves the public half of the signing key, which local validation needs to accept the minted
    // tokens.
    peer.Script("/keys", parse(R"([{"body":)" + json::Serialize(*minted().Find("jwks")) + "}]"));
    peer.Script("/ta/identity/v2beta1/members/u1/permissions", parse(R"([{"body":["ta:ambry.*:ambry.records.read"]}])"));
    // Remote validation answers 500, so a token that took that path would not be accepted quietly.
    peer.Script("/ta/identity/v3/validate", parse(R"([{"status":500}])"));

    MultiTenantAuthOptions options;
    options.server = {"https", "trova.localhost", port, "auth.localhost", port};
    lib::tavrin::identity::trova::ServerOptions hooks;
    hooks.Via = http.get();
    // Member permissions are fetched as tasks of the test's runtime.
    requests = std::make_unique<lib::tavrin::identity::trova::RequestCache>(*rt);
    hooks.Requests = requests.get();
    options.serverOptions = {hooks};
    // The same client as in the hooks above, which lets the test read back the settings that
    // building the layer applied.
    options.identityHTTP = http.get();
    options.runtime = rt.get();
    strategy = std::make_shared<mTenantAuth>("MultiTenantConf", std::move(options));
    driver = std::make_unique<testing::ChainDriver>(strategy);
    // What the handler of listCollections saw.
    driver->Install<ops::ListCollections>([this](ops::ListCollectionsParams p) -> ops::ResponderPtr {
      // Recorded inside the handler, so it shows what the token middleware put into the request
      // context.
      seenPermissions = identity::PrincipalPermissionsFrom(p.HTTPRequest->context);
      return ops::ListCollectionsOK{}.WithPayload(std::vector<std::optional<models::CollectionDefinition>>{});
    });
  }
  // Takes things down from user to used: first the chains, then the strategy. The runtime stops
  // before the cache is freed, because fetch tasks running on it may still use the cache.
  void TearDown() override {
    driver.reset();
    strategy.reset();
    rt->Stop();
    requests.reset();
    cfg::Auth = savedAuth;
    cfg::DevMode = savedDev;
  }

  // Starts as a successful empty list, so it is the comparison with the expected permission, not
  // ok(), that proves the handler ran.
  lib::Result<std::vector<std::string>> seenPermissions{std::vector<std::string>{}};
};

// One good token comes first, to show that the path works, followed by requests that have to fail
// on the same driver.
TEST_F(ProductionRoadTest, TokensAreValidatedLocallyAgainstTheConfiguredIssuer) {
  ops::TestAnswer ok = driver->Serve(ops::GetRequest("/ta/ambry/v1beta1/collections", {{"Authorization", bearer("a")}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(seenPermissions.ok());
  EXPECT_EQ(*seenPermissions, (std::vector<std::string>{"ta:ambry.*:ambry.records.read"}));
  // Validated locally: Trova's validation was never asked; the keys were
  // fetched once for all the chains.
  EXPECT_TRUE(peer.Requests("/ta/identity/v3/validate").empty());
  EXPECT_EQ(peer.Requests("/keys").size(), 1u);
  // The identity HTTP client was set for the process's identity calls.
  EXPECT_EQ(http->retrying().settings().timeout, 10s);

  // A missing, malformed, foreign or expired token gives 401. A valid token used on another
  // tenant's path gives 422 instead, so the two kinds of refusal can be told apart.
  const struct {
    const char* name;
    std::string path;
    std::string authorization;
    int status;
  } refused[] = {
      {"no token", "/ta/ambry/v1beta1/collections", "", 401},
      {"not a token", "/ta/ambry/v1beta1/collections", "Bearer abc", 401},
      {"another issuer", "/ta/ambry/v1beta1/collections", bearer("other issuer"), 401},
      {"expired", "/ta/ambry/v1beta1/collections", bearer("expired"), 401},
      {"tenant a's token on b's path", "/tb/ambry/v1beta1/collections", bearer("a"), 422},
      {"tenant a's token on system's path", "/system/ambry/v1beta1/tenants", bearer("a"), 422},
      {"ping needs a token", "/ta/ambry/v1beta1/ping", "", 401},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ops::TestRequest t = ops::GetRequest(c.path);
    // An empty entry means that no header is sent at all, which differs from sending an empty one.
    if (!c.authorization.empty()) t.headers.push_back({"Authorization", c.authorization});
    ops::TestAnswer a = driver->Serve(std::move(t));
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // The health probes are served without a token (their slots' 501 stub).
  for (const char* path : {"/service/liveness", "/service/readiness"}) {
    // The stub's 501 shows that the request got past authentication; a demand for a token would
    // have given 401.
    EXPECT_EQ(driver->Serve(ops::GetRequest(path)).status, 501) << path;
  }
}

// SetAuthStrategy decides once per process: each case runs in a process of
// its own.
class StrategySelectionDeathTest : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and runs just this test, so it doesn't
  // inherit threads or an already chosen strategy.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each child reports its result through the exit code: 0 when the expected strategy was seen, 1
// otherwise. The first block asks for two valid names and expects the first to stay.
TEST_F(StrategySelectionDeathTest, FirstCallDecides) {
  EXPECT_EXIT(
      {
        SetAuthStrategy("MultiTenantConf");
        SetAuthStrategy("SingleTenantConf");
        auto s = std::dynamic_pointer_cast<mTenantAuth>(tenantAuthStrategy());
        std::exit(s != nullptr && s->name() == "MultiTenantConf" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Names are case-sensitive, and an unknown one counts as the decision too: the strategy stays
  // null even though a valid name follows.
  EXPECT_EXIT(
      {
        SetAuthStrategy("multitenantconf");
        SetAuthStrategy("MultiTenantConf");
        std::exit(tenantAuthStrategy() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Sixteen threads ask at once, the even ones for one name and the odd ones for the other. Either
  // may win, but all of them have to see the same strategy, and it must not be null.
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::vector<std::shared_ptr<authStrategy>> seen(16);
        for (int i = 0; i < 16; ++i) {
          // The index is captured by value, because the loop changes it while the threads run;
          // each thread then writes its own element of seen.
          threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            SetAuthStrategy(i % 2 == 0 ? "MultiTenantConf" : "SingleTenantConf");
            seen[i] = tenantAuthStrategy();
          });
        }
        go = true;
        for (auto& t : threads) t.join();
        bool same = seen[0] != nullptr;
        for (auto& s : seen) same = same && s == seen[0];
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ambry::handlers
