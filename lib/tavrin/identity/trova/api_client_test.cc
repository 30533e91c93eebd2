/*
 * Checks the URL building, the max-age parsing and the cached GET of apiClient. The URL and header
 * tables need no peer; the fixture tests script a peer's answers per path, read through an
 * apiClient made from the fixture's config, and then count the requests the peer saw, which tells
 * a cache hit from a fetch. Expiry is tested by advancing the fixture's clock, while the
 * concurrency tests use real threads and scripted delays. A script's answers are taken in order,
 * and tests with a single answer rely on it being given again to a second request.
 */
#include "lib/tavrin/identity/trova/api_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/trova/trova_peer_fixture_test.h"

namespace lib::tavrin::identity::trova {
namespace {

using namespace std::chrono_literals;
namespace json = lib::json;

// Dereferences the parse result unchecked, so text must be valid JSON; it is meant for the
// literals written in these tests.
json::Value parse(std::string_view text) { return *json::Parse(text); }

// Gives 0 for an error that is not an IdentityError, so a comparison with a real status fails as
// an ordinary expectation.
int statusOf(const Error& e) {
  const httpx::IdentityError* ie = httpx::AsIdentityError(e);
  return ie ? ie->StatusCode : 0;
}

// Leaves HttpClient, JwkCache, Via and Requests at their null defaults. That is enough for the URL
// tests, which build addresses and send nothing.
apiClient coreOf(std::string host, std::string port, std::string auth_host, std::string auth_port,
                 std::string tenant, std::string region = "", bool multi = false) {
  clientConfig c;
  c.Scheme = "https";
  c.Host = std::move(host);
  c.Port = std::move(port);
  c.AuthHost = std::move(auth_host);
  c.AuthPort = std::move(auth_port);
  c.Token = "t";
  c.Tenant = std::move(tenant);
  c.Region = std::move(region);
  c.EnableMultiRegion = multi;
  return newAPIClient(std::move(c));
}

// Each row makes a core for one tenant and formats one path. With tenant "acme", path "/m/%s/p"
// and argument "a/b c" the result ends in /acme/m/a%2Fb%20c/p: the slash is escaped, so an
// argument cannot add a segment. An argument of ".." is refused, because escaping would leave it
// unchanged.
TEST(TrovaURLTest, TenantURLs) {
  struct Case {
    const char* name;
    // The host changes only when multi is true and region is not empty. Then "system" goes to
    // region-r.h and a tenant becomes its own host label, as in acme.h, which is why a tenant like
    // "evil.com#" has to be refused before it reaches the host.
    bool multi;
    const char* region;
    const char* tenant;
    const char* path;
    std::vector<std::string> args;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"no tenant", false, "", "", "/identity/v3/validate", {}, "https://h:8443/identity/v3/validate"},
      {"tenant", false, "", "acme", "/identity/v3/validate", {}, "https://h:8443/acme/identity/v3/validate"},
      {"leading slash", false, "", "/acme", "/identity/v3/validate", {}, "https://h:8443/acme/identity/v3/validate"},
      {"member is one segment", false, "", "acme", "/m/%s/p", {"a/b c"}, "https://h:8443/acme/m/a%2Fb%20c/p"},
      {"dot-dot member", false, "", "acme", "/m/%s/p", {".."}, nullptr},
      {"tenant with a slash", false, "", "acme/x", "/p", {}, nullptr},
      {"tenant with a dot", false, "", "evil.com", "/p", {}, nullptr},
      {"region, system", true, "r", "system", "/p", {}, "https://region-r.h:8443/system/p"},
      {"region, tenant", true, "r", "/acme", "/p", {}, "https://acme.h:8443/acme/p"},
      {"region, host-changing tenant", true, "r", "evil.com#", "/p", {}, nullptr},
      {"multi-region without region", true, "", "acme", "/p", {}, "https://h:8443/acme/p"},
  };
  for (const Case& c : cases) {
    apiClient api = coreOf("h", "8443", "", "", c.tenant, c.region, c.multi);
    auto got = api.RequestURL(c.path, c.args);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name << ": " << (got.ok() ? *got : "");
    } else {
      // An assertion rather than an expectation, since the next line dereferences the result; a
      // failure here ends the whole test, later rows included.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // An empty port drops the colon as well. The auth URL takes its own host and port and carries no
  // tenant prefix, although the core's tenant is "acme".
  apiClient no_port = coreOf("h", "", "a", "9", "acme");
  EXPECT_EQ(*no_port.url("/p"), "https://h/acme/p");
  EXPECT_EQ(*no_port.authRequestURL("/keys"), "https://a:9/keys");
  // The auth transport builds its address by a separate route, which must agree with
  // authRequestURL.
  EXPECT_EQ(no_port.AuthClient.BuildURL("/keys").value(), "https://a:9/keys");
  // Empty auth host and port fall back to those of the API.
  apiClient same = coreOf("h", "1", "", "", "");
  EXPECT_EQ(same.authHost(), "h");
  EXPECT_EQ(same.authPort(), "1");
}

// The whole value must be "max-age=" followed by a number: "max-age=300, private" gives 0 because
// of the text after 300, and the prefix is case-sensitive. A negative number comes back as it is,
// -5 for "max-age=-5", so a caller has to treat everything up to 0 as not cacheable.
TEST(TrovaCacheControlTest, MaxAgeOfHeader) {
  struct Case {
    const char* value;  // nullptr: no header
    int64_t want;
  } cases[] = {
      {"max-age=300", 300}, {"public, max-age=300", 0}, {"MAX-AGE=300", 0}, {"max-age=300, private", 0},
      {"max-age=0", 0},     {"max-age=-5", -5},         {"max-age=", 0},    {"max-age=1x", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    lib::http::ClientResponse r;
    // The nullptr row adds no header at all, which is a different case from a header with an empty
    // value.
    if (c.value) r.headers.Add("Cache-Control", c.value);
    EXPECT_EQ(getCacheControlMaxAge(r, "Cache-Control"), c.want) << (c.value ? c.value : "(none)");
  }
}

using TrovaCachedGetTest = TrovaPeerTest;

// The peer is scripted with a good answer, so a request sent by mistake would succeed and show up
// in the count. The 422 is therefore made on the client side, before anything goes out.
TEST_F(TrovaCachedGetTest, EmptyTokenSendsNothing) {
  const std::string path = "/acme/identity/v2beta1/members/empty-token/permissions";
  peer.Script(path, parse(R"([{"body":["acme:*:*"]}])"));
  apiClient api = newAPIClient(config(""));
  auto got = api.ListMemberPermissions(log.context(), "empty-token");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(statusOf(got.error()), 422);
  EXPECT_EQ(httpx::AsIdentityError(got.error())->Message_, "no token set");
  EXPECT_TRUE(peer.Requests(path).empty());
}

// Ten threads ask for the same member with the same token, so their request keys are equal. The
// 300 ms delay keeps the first fetch open while the others arrive and join it; a thread that
// starts after it has finished still finds the answer in the cache, kept for 300 s. Either way the
// peer sees one request.
TEST_F(TrovaCachedGetTest, ConcurrentIdenticalReadsShareOneRequest) {
  const std::string path = "/acme/identity/v2beta1/members/m10/permissions";
  peer.Script(path, parse(R"([{"delayMs":300,"headers":{"cache-control":"max-age=300"},
                               "body":["acme:kv.*:read","acme:kv.a:write"]}])"));
  apiClient api = newAPIClient(config());
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates under them, and each thread
  // writes only its own slot. The optional lets a slot exist before it has a result.
  std::vector<std::optional<Result<PermissionList>>> got(10);
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { got[i].emplace(api.ListMemberPermissions(log.context(), "m10")); });
  }
  // All slots are read only after every join, which also makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& slot : got) {
    const Result<PermissionList>& g = *slot;
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ(g->Items, (std::vector<std::string>{"acme:kv.*:read", "acme:kv.a:write"}));
    // A bare JSON list as the body fills Items and leaves NextLink unset.
    EXPECT_FALSE(g->NextLink.has_value());
  }
  auto seen = peer.Requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Find("query")->as_string(), "");
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization")->as_string(), "Bearer tok");
}

// How long an answer is served from the cache, by its headers.
TEST_F(TrovaCachedGetTest, CachedForTheAnswersMaxAge) {
  struct Case {
    const char* name;
    const char* headers;
    std::chrono::seconds kept;  // 0: not cached
  } cases[] = {
      {"cache-control", R"({"cache-control":"max-age=300"})", 300s},
      {"internal wins", R"({"cache-control":"max-age=300","x-internal-cache-control":"max-age=60"})", 60s},
      {"internal unreadable", R"({"cache-control":"max-age=300","x-internal-cache-control":"private"})", 300s},
      {"with private", R"({"cache-control":"max-age=300, private"})", 0s},
      {"public first", R"({"cache-control":"public, max-age=300"})", 0s},
      {"zero", R"({"cache-control":"max-age=0"})", 0s},
      {"negative", R"({"cache-control":"max-age=-5"})", 0s},
      {"none", R"({})", 0s},
  };
  // Each row gets a member of its own, hence its own path and request key, so an answer cached by
  // one row cannot serve the next.
  int n = 0;
  for (const Case& c : cases) {
    const std::string member = "max-age-" + std::to_string(n++);
    const std::string path = "/acme/identity/v2beta1/members/" + member + "/permissions";
    peer.Script(path, parse(std::string(R"([{"headers":)") + c.headers + R"(,"body":["acme:a:b.c"]}])"));
    apiClient api = newAPIClient(config());
    // The assertion inside returns from this lambda only; after a failed read the row goes on to
    // its request counts.
    auto read = [&] {
      auto got = api.ListMemberPermissions(log.context(), member);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Items, std::vector<std::string>{"acme:a:b.c"}) << c.name;
    };
    read();
    if (c.kept > 0s) {
      // Tests both sides of the limit. For 300 s the second read comes at 299 s and is a hit; one
      // more second makes exactly 300 s, and the third read must fetch again. An answer is thus
      // fresh only while its age is below the max-age.
      clock->Advance(c.kept - 1s);
      read();
      EXPECT_EQ(peer.Requests(path).size(), 1u) << c.name << ": served from the cache";
      clock->Advance(1s);
      read();
      EXPECT_EQ(peer.Requests(path).size(), 2u) << c.name << ": fetched again once expired";
    } else {
      // The clock has not moved, so a second request can only mean that the first answer was not
      // stored.
      read();
      EXPECT_EQ(peer.Requests(path).size(), 2u) << c.name << ": not cached";
    }
  }
}

// Follows CacheControl through a plain fetch, a cache hit and a fetch with the internal header.
// The first answer is u1, the second u2, so the name also tells which answer was served.
TEST_F(TrovaCachedGetTest, ValidateInfoCarriesRemainingLifetime) {
  const std::string path = "/acme/identity/v3/validate";
  peer.Script(path, parse(R"([{"headers":{"cache-control":"max-age=300"},"body":{"name":"u1","tenant":{"name":"acme"}}},
                              {"headers":{"x-internal-cache-control":"max-age=90"},"body":{"name":"u2"}}])"));
  apiClient api = newAPIClient(config("validate-token"));
  auto first = api.ValidateToken(log.context(), std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Name, "u1");
  EXPECT_EQ(first->CacheControl, 0) << "only the internal header is attached";
  // Of the 300 s allowed, 100 have passed, so the cached answer must report 200. The first read
  // reported 0 although its answer was stored for 300 s.
  clock->Advance(100s);
  auto cached = api.ValidateToken(log.context(), std::nullopt);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Name, "u1");
  EXPECT_EQ(cached->CacheControl, 200);
  EXPECT_EQ(peer.Requests(path).size(), 1u);

  // Include names go into the query and make another request key.
  auto with_include = api.ValidateToken(log.context(), std::vector<std::string>{"principal", "tenant"});
  ASSERT_TRUE(with_include.ok());
  EXPECT_EQ(with_include->Name, "u2");
  // A fresh fetch reports the internal header's full 90 s.
  EXPECT_EQ(with_include->CacheControl, 90);
  auto seen = peer.Requests(path);
  ASSERT_EQ(seen.size(), 2u);
  // The names form one value, so the comma between them is escaped as %2C.
  EXPECT_EQ(seen[1].Find("query")->as_string(), "include=principal%2Ctenant");
}

// The 404 carries a max-age of 300, yet it must not be stored: the second read has to reach the
// peer. It then meets a 200 whose body cannot be decoded, which is an error too.
TEST_F(TrovaCachedGetTest, RefusedAnswerIsNotCached) {
  const std::string path = "/acme/identity/v2beta1/members/gone/permissions";
  peer.Script(path, parse(R"([{"status":404,"headers":{"cache-control":"max-age=300"},"body":{"message":"no member"}},
                              {"status":200,"body":"not json"}])"));
  apiClient api = newAPIClient(config());
  auto first = api.ListMemberPermissions(log.context(), "gone");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(statusOf(first.error()), 404);
  EXPECT_EQ(httpx::AsIdentityError(first.error())->Message_, "no member");
  auto second = api.ListMemberPermissions(log.context(), "gone");
  ASSERT_FALSE(second.ok()) << "an undecodable body is a failure";
  EXPECT_EQ(peer.Requests(path).size(), 2u);
}

// The caller's context ends its wait, not the fetch. The read is cancelled after 50 ms while the
// peer answers after 400 ms; the fetch runs on and stores its answer, which the later read gets
// without a second request.
TEST_F(TrovaCachedGetTest, CancelledWaiterReturnsAndTheFetchFillsTheCache) {
  const std::string path = "/acme/identity/v2beta1/members/slow/permissions";
  peer.Script(path, parse(R"([{"delayMs":400,"headers":{"cache-control":"max-age=300"},"body":["acme:a:b.c"]}])"));
  apiClient api = newAPIClient(config());
  auto [ctx, cancel] = lib::WithCancel(log.context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = api.ListMemberPermissions(ctx, "slow");
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(lib::Canceled())) << got.error().Message();
  // The bound lies below the peer's 400 ms, so waiting for the answer would fail, and it leaves
  // 300 ms of slack after the cancel for a slow machine.
  EXPECT_LT(waited, 350ms) << "the waiter does not wait for the fetch";
  // Waits up to 100 times 20 ms, or 2 s, for the abandoned fetch to end. Reading earlier could
  // join the flight and would not show that the cache was filled.
  for (int i = 0; i < 100 && requests->Flights() > 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requests->Flights(), 0u);
  auto later = api.ListMemberPermissions(log.context(), "slow");
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_EQ(later->Items, std::vector<std::string>{"acme:a:b.c"});
  EXPECT_EQ(peer.Requests(path).size(), 1u);
}

// Both reads have the same token, URL and query and differ only in the result type. An empty list
// is valid for either type, so a shared flight would decode without an error; only the count of 2
// proves them separate. The 200 ms delay makes the two overlap.
TEST_F(TrovaCachedGetTest, ResultTypesDoNotShareFlightsOrAnswers) {
  const std::string path = "/acme/identity/v3/shared";
  peer.Script(path, parse(R"([{"delayMs":200,"headers":{"cache-control":"max-age=300"},"body":[]}])"));
  apiClient api = newAPIClient(config());
  auto url = api.url("/identity/v3/shared");
  ASSERT_TRUE(url.ok());
  // Both results start with content, so finding them empty shows that the decoded list replaced
  // it.
  std::vector<std::string> texts{"x"};
  std::vector<runtime::PermissionSet> sets{{"k", "n", {}}};
  Error e1, e2;
  std::thread a([&] { e1 = api.get(log.context(), *url, nullptr, &texts, false); });
  std::thread b([&] { e2 = api.get(log.context(), *url, nullptr, &sets, false); });
  a.join();
  b.join();
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(sets.empty());
  EXPECT_EQ(peer.Requests(path).size(), 2u);
  // The pointer is null but typed, because get takes its result type from it and names that type
  // in the error.
  PermissionList* none = nullptr;
  Error e = api.get(log.context(), *url, nullptr, none, false);
  EXPECT_EQ(e.Message(), "trova GET result must be a non-nil pointer, got trova.PermissionList");
}

// An absent query and an empty list of queries are different cases: the first uses the v2beta1
// path without a query, the second the v3 path with page_size=1000. Of two sets only the first is
// sent, so page_size=5 must not appear. The space in "p 2" becomes a plus here, whereas a path
// argument gets %20.
TEST_F(TrovaCachedGetTest, MemberPermissionPaths) {
  struct Case {
    const char* name;
    std::optional<std::vector<httpx::Params>> query;
    const char* path;
    const char* want_query;
  } cases[] = {
      {"no sets", std::nullopt, "/acme/identity/v2beta1/members/paths/permissions", ""},
      {"empty list", std::vector<httpx::Params>{}, "/acme/identity/v3/members/paths/permissions", "page_size=1000"},
      {"two sets", std::vector<httpx::Params>{{{"page_token", {"p 2"}}}, {{"page_size", {"5"}}}},
       "/acme/identity/v3/members/paths/permissions", "page_token=p+2"},
  };
  peer.Script("/acme/identity/v2beta1/members/paths/permissions", parse(R"([{"body":["acme:a:b.c"]}])"));
  peer.Script("/acme/identity/v3/members/paths/permissions",
              parse(R"([{"body":{"items":["acme:x:y.z"],"nextLink":"/acme/identity/v3/members/paths/permissions?page_token=n"}}])"));
  apiClient api = newAPIClient(config());
  for (const Case& c : cases) {
    auto got = api.ListMemberPermissions(log.context(), "paths", c.query);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    // The last request is the one to check, since two rows read the same v3 path and the peer
    // keeps both.
    auto seen = peer.Requests(c.path);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().Find("query")->as_string(), c.want_query) << c.name;
    if (c.query) {
      EXPECT_EQ(got->Items, std::vector<std::string>{"acme:x:y.z"});
      EXPECT_EQ(got->NextLink, "/acme/identity/v3/members/paths/permissions?page_token=n");
    } else {
      EXPECT_EQ(got->Items, std::vector<std::string>{"acme:a:b.c"});
    }
  }
}

// An Error converts to true when there is a refusal, so EXPECT_FALSE means that access is granted.
TEST_F(TrovaCachedGetTest, Authorize) {
  const std::string path = "/acme/identity/v3/permissions";
  peer.Script(path, parse(R"([{"body":[{"kind":"user","name":"u","permissions":["acme:kv.a:read.x"]},
                                       {"kind":"group","name":"g","permissions":["acme:kv.b:write.y"]}]}])"));
  apiClient api = newAPIClient(config("authorize-token"));
  // A scope of blanks only counts as empty and is refused before the permissions are fetched.
  Error blank = api.Authorize(log.context(), {{}, {}, " \t", "acme:kv.b", {}});
  EXPECT_TRUE(blank.Is(authz::ErrEmptyScopeResource()));
  EXPECT_TRUE(peer.Requests(path).empty());
  EXPECT_FALSE(api.Authorize(log.context(), {{}, {}, "write.y", "acme:kv.b", {}})) << "from the second set";
  EXPECT_EQ(peer.Requests(path).size(), 1u);
  // The request brings its own list, which lacks write.y, so it is refused although the token's
  // permissions would allow it. The scripted answer has no cache header, so a fetch would have
  // raised the count to 2.
  EXPECT_TRUE(api.Authorize(log.context(), {{}, {}, "write.y", "acme:kv.b", {"acme:kv.a:read.x"}}))
      << "the request's own permissions are used alone";
  EXPECT_EQ(peer.Requests(path).size(), 1u);
}

}  // namespace
}  // namespace lib::tavrin::identity::trova
