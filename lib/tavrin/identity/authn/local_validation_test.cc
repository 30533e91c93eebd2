// Local validation with tokens minted by the jose library and key sets
// served by the identity peer; fetch counts are read at the peer and the
// key fetcher runs on a fake clock.
#include "lib/tavrin/identity/authn/local_validation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/key_source_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::authn {
namespace {

using json::Value;
using std::chrono::seconds;

// The text must be valid JSON, because the result is dereferenced without a look at its error.
Value J(const std::string& text) { return *json::Parse(text); }

// Minted spells this text out again in the iss claims of its tokens, so a change here has to be
// made there too.
constexpr const char* kIssuer = "https://idp.test:8443/pellix";
constexpr const char* kTenantIssuer = "https://acme.idp.test:8443";

// Minted once per process, on first use, so every test sees the same tokens and they age together.
// The $now offsets are seconds: 600 leaves ten minutes before expiry, while the token that is 30 s
// past expiry has only what remains of the validator's leeway, so the tests that expect it to pass
// must run soon after minting.
const Value& Minted() {
  static const Value minted = ambry::testing::MintTokens(J(R"({
    "keys": [{"kid": "k1", "kind": "RSA-2048"}, {"kid": "k2", "kind": "RSA-2048"}, {"kid": "ec", "kind": "P-256"}],
    "tokens": [
      {"name": "valid", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix", "sub": "Svc-A",
        "cid": "Client-1", "groups": ["g1", "g2"], "tenant": "acme", "aud": "ambry", "exp": {"$now": 600}}},
      {"name": "tenant issuer", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://acme.idp.test:8443",
        "sub": "svc", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "beta with acme's issuer", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://acme.idp.test:8443",
        "sub": "svc", "tenant": "beta", "exp": {"$now": 600}}},
      {"name": "unknown issuer", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://evil.test", "sub": "svc",
        "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "expired 30 s ago", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme", "exp": {"$now": -30}}},
      {"name": "expired 61 s ago", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme", "exp": {"$now": -61}}},
      {"name": "not before in 2 min", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme", "exp": {"$now": 600}, "nbf": {"$now": 120}}},
      {"name": "no exp", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme"}},
      {"name": "other audience", "kid": "k1", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme", "aud": "other", "exp": {"$now": 600}}},
      {"name": "second key", "kid": "k2", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "second key again", "kid": "k2", "alg": "RS256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc-2", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "unknown kid", "kid": "k1", "alg": "RS256", "header": {"kid": "k7"},
       "claims": {"iss": "https://idp.test:8443/pellix", "sub": "svc", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "another unknown kid", "kid": "k1", "alg": "RS256", "header": {"kid": "k8"},
       "claims": {"iss": "https://idp.test:8443/pellix", "sub": "svc", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "ES256", "kid": "ec", "alg": "ES256", "claims": {"iss": "https://idp.test:8443/pellix",
        "sub": "svc", "tenant": "acme", "exp": {"$now": 600}}},
      {"name": "no tenant", "kid": "k1", "alg": "RS256", "claims": {"sub": "svc", "exp": {"$now": 600}}},
      {"name": "no sub", "kid": "k1", "alg": "RS256", "claims": {"tenant": "acme", "exp": {"$now": 600}}},
      {"name": "odd issuer", "kid": "k1", "alg": "RS256", "claims": {"iss": "idp %zz", "sub": "svc",
        "tenant": "acme", "exp": {"$now": 600}}}
    ]})"));
  return minted;
}
// The name must be one of those listed in Minted; the pointers that the lookups return are used
// unchecked.
std::string Token(const char* name) { return std::string(Minted().Find("tokens")->Find(name)->as_string()); }

// The key set body with the given kids.
std::string KeySet(std::initializer_list<std::string_view> kids) {
  // Works on a copy, because the minted set is shared by all tests and must stay whole.
  Value set = *Minted().Find("jwks");
  json::Array keep;
  // The result keeps the minted order, not the order of the arguments, and a kid that was not
  // minted is silently left out. KeySet({"k1", "ec"}) drops k2, which makes k2 an unknown kid for
  // the handler.
  for (const Value& k : set.Find("keys")->as_array()) {
    for (std::string_view kid : kids) {
      if (k.Find("kid")->as_string() == kid) keep.push_back(k);
    }
  }
  set.Set("keys", Value(std::move(keep)));
  return json::Serialize(set);
}

// Builds one entry for Script: the HTTP status and the raw body the peer sends back.
Value Answer(int status, const std::string& body) {
  Value a = Value(json::Object{});
  a.Set("status", status);
  a.Set("body", body);
  return a;
}

class LocalValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer_.ca_file(), log_.logger());
    client_ = std::make_unique<httpx::Client>(std::move(o));
    // The peer is shared between tests, so the test's own name goes into the path to keep its
    // scripts and request counts apart from the others'.
    path_ = "/lv/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/keys";
    // k2 is missing from the default set on purpose of the unknown-kid tests: a token signed with
    // it cannot be checked with the keys from the first fetch.
    Script({Answer(200, KeySet({"k1", "ec"}))});
  }
  void Script(std::initializer_list<Value> answers) { peer_.Script(path_, Value(json::Array(answers))); }
  size_t Fetches() { return peer_.Requests(path_).size(); }

  // cached: the key source goes through the response cache, as the
  // service's does; otherwise every key-source call is one request.
  std::unique_ptr<LocalValidationHandler> Handler(LocalValidationOptions options = {}, bool cached = false) {
    // Without explicit issuers the handler trusts the usual one plus a text that does not parse as
    // a URL, which the "odd issuer" token needs. An empty list therefore cannot reach the handler
    // through this helper.
    if (options.Issuers.empty()) options.Issuers = {kIssuer, "idp %zz"};
    auto source = std::make_shared<PeerKeySource>(
        httpx::NewHTTPTransport("https", "localhost", std::to_string(peer_.Port()), client_->OneAttempt()),
        peer_.URL(path_), cached);
    // Construction already fetches from path_, so a test that wants a failing start must call
    // Script first. A failed fetch still gives a handler, with the error in its fetch state, which
    // is why ok() is expected even then.
    Result<std::unique_ptr<LocalValidationHandler>> h = NewLocalValidationHandler(rt_, source, std::move(options));
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return std::move(*h);
  }

  // The tenant argument is "acme" whatever the token says. Only the remote validator gets to use
  // it; local validation goes by the token's own claim.
  ValidationOutcome Validate(LocalValidationHandler* h, const std::string& token) {
    return DoValidation(log_.context(), remote_, h, "acme", token);
  }

  ambry::testing::IdentityPeer& peer_ = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log_;
  std::unique_ptr<httpx::Client> client_;
  std::string path_;
  // Wall time is real (the tokens are); steady time moves with the test.
  std::shared_ptr<lib::runtime::FakeClock> clock_ =
      std::make_shared<lib::runtime::FakeClock>(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  // Built from clock_, so it must be declared after it. Handlers are locals of the test bodies and
  // die before the fixture's members, which keeps the rule that the runtime outlives them.
  lib::runtime::Runtime rt_{clock_};
  // Atomic because ConcurrentRequestsShareTheHandler hands remote_ to eight threads.
  std::atomic<int> remote_calls_{0};
  // The name in the answer shows both that the remote road was taken and which tenant was passed
  // along, as in "remote:acme".
  RemoteValidator remote_ = [this](const Context&, std::string_view tenant) -> Result<runtime::ValidateInfo> {
    ++remote_calls_;
    runtime::ValidateInfo info;
    info.Name = "remote:" + std::string(tenant);
    return info;
  };
};

TEST_F(LocalValidationTest, RoadIsChosenByHandlerAndTenantClaim) {
  ValidationOutcome none = Validate(nullptr, Token("valid"));
  ASSERT_TRUE(none.info.ok());
  EXPECT_EQ(none.info->Name, "remote:acme");
  EXPECT_FALSE(none.local);

  auto h = Handler();
  // This token has no issuer either, yet it is not refused: the missing tenant sends it to the
  // remote validator, the second remote call after the one without a handler.
  ValidationOutcome no_tenant = Validate(h.get(), Token("no tenant"));
  ASSERT_TRUE(no_tenant.info.ok());
  EXPECT_EQ(no_tenant.info->Name, "remote:acme");
  EXPECT_EQ(log_.count("Skip local validation, tenant claim is missing"), 1u);
  EXPECT_EQ(remote_calls_.load(), 2);

  // The two tokens fail at different stages, which the log counts below tell apart: without a
  // subject the pre-validation stops, while the ES256 token gets through it and is refused by the
  // validation proper, although its key is in the served set.
  for (const char* name : {"no sub", "ES256"}) {
    ValidationOutcome refused = Validate(h.get(), Token(name));
    EXPECT_TRUE(refused.info.error().Is(runtime::ErrUnauthorized())) << name;
    EXPECT_TRUE(refused.local);
  }
  EXPECT_EQ(remote_calls_.load(), 2);  // never asked for a token that has a tenant
  EXPECT_EQ(log_.count("Skip local validation, pre-validation failed"), 1u);
  ASSERT_EQ(log_.count("Failed to validate token locally"), 1u);
  EXPECT_NE(log_.raw(log_.withMessage("Failed to validate token locally")[0], "error").find("Unsupported signature"),
            std::string::npos);
  // An unreadable token is refused, not treated as one without a tenant; the remote validator here
  // would have accepted it. It comes after the counts so that its own log line does not disturb
  // them.
  EXPECT_TRUE(Validate(h.get(), "not.a.token").info.error().Is(runtime::ErrUnauthorized()));
}

TEST_F(LocalValidationTest, IssuersAndTheirTenantIssuers) {
  auto h = Handler();
  // Subject and client ID come back in lower case ("Svc-A" as "svc-a", "Client-1" as "client-1"),
  // so callers must compare against that form.
  ValidationOutcome ok = Validate(h.get(), Token("valid"));
  ASSERT_TRUE(ok.info.ok()) << ok.info.error().Message();
  EXPECT_EQ(ok.info->Name, "svc-a");
  EXPECT_EQ(ok.info->ClientId, "client-1");
  EXPECT_EQ(ok.info->Groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(ok.local);
  // The tenant issuer keeps the configured issuer's port; a configured
  // issuer that is no URL is trusted itself.
  EXPECT_TRUE(Validate(h.get(), Token("tenant issuer")).info.ok());
  EXPECT_TRUE(Validate(h.get(), Token("odd issuer")).info.ok());
  for (const char* name : {"beta with acme's issuer", "unknown issuer"}) {
    EXPECT_TRUE(Validate(h.get(), Token(name)).info.error().Is(runtime::ErrUnauthorized())) << name;
  }
}

TEST_F(LocalValidationTest, TimeClaimsAndTheValidationCache) {
  auto h = Handler();
  struct Case {
    const char* token;
    bool accepted;
  };
  // Together these place the leeway for expiry at 30 s or more but under about a minute. A start
  // time 120 s ahead lies beyond what is tolerated, and a token without an expiry is refused
  // outright.
  for (const Case& c : {Case{"expired 30 s ago", true}, Case{"expired 61 s ago", false},
                        Case{"not before in 2 min", false}, Case{"no exp", false}}) {
    EXPECT_EQ(Validate(h.get(), Token(c.token)).info.ok(), c.accepted) << c.token;
  }
  // Accepted but already past its expiry: not cached, checked again.
  EXPECT_TRUE(Validate(h.get(), Token("expired 30 s ago")).info.ok());
  // One success line from the loop and one from the repeat. Had the first result been cached, the
  // count would have stayed at 1, since a cache hit does not log this line.
  EXPECT_EQ(log_.count("Successfully validated the claims of the token"), 2u);

  ValidationOutcome first = Validate(h.get(), Token("valid"));
  ASSERT_TRUE(first.info.ok());
  // Changes the caller's result to prove that it shares no storage with the cached entry;
  // otherwise the added group would turn up in the second answer.
  first.info->Groups.push_back("added by the caller");
  ValidationOutcome second = Validate(h.get(), Token("valid"));
  ASSERT_TRUE(second.info.ok());
  EXPECT_EQ(second.info->Groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(log_.count("Successfully validated the claims of the token"), 3u);  // the second came from the cache
}

TEST_F(LocalValidationTest, AudienceIsCheckedWhenConfigured) {
  auto h = Handler({.Issuers = {kIssuer}, .FetchInterval = {}, .RetryInterval = {}, .Audiences = {"ambry"}});
  EXPECT_TRUE(Validate(h.get(), Token("valid")).info.ok());
  EXPECT_FALSE(Validate(h.get(), Token("other audience")).info.ok());
  // The same token passes in TimeClaimsAndTheValidationCache, where no audiences are set, so it is
  // the audience check and not the expiry that refuses it here.
  EXPECT_FALSE(Validate(h.get(), Token("expired 30 s ago")).info.ok());  // no "aud" at all
}

TEST_F(LocalValidationTest, UnknownKidIsFetchedOnceAndKept) {
  auto h = Handler();
  EXPECT_EQ(Fetches(), 1u);  // the synchronous first fetch
  // Replaces the set only after the handler has loaded k1 and ec, so that k2 can be learned only
  // by asking the key source again.
  Script({Answer(200, KeySet({"k1", "k2"}))});
  EXPECT_TRUE(Validate(h.get(), Token("second key")).info.ok());
  EXPECT_EQ(Fetches(), 1u);  // one key asked of the key source (the new script counts afresh)
  // A different token, with subject svc-2, because repeating the first one could be answered from
  // the validation cache and would say nothing about the key map.
  EXPECT_TRUE(Validate(h.get(), Token("second key again")).info.ok());
  EXPECT_EQ(Fetches(), 1u);  // k2 is kept in the map
  EXPECT_FALSE(h->fetchState().fetchErr);
}

TEST_F(LocalValidationTest, UnknownKidIsBadJwtAfterOneForcedFetch) {
  auto h = Handler({}, true);
  EXPECT_EQ(Fetches(), 1u);
  // The token is really signed with k1, which the handler holds, but its header names k7. The kid
  // alone decides the key; the held keys are not tried in turn.
  EXPECT_TRUE(Validate(h.get(), Token("unknown kid")).info.error().Is(runtime::ErrUnauthorized()));
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_TRUE(Validate(h.get(), Token("another unknown kid")).info.error().Is(runtime::ErrUnauthorized()));
  EXPECT_EQ(Fetches(), 2u);  // the cached list was already refreshed once
  for (const Value& e : log_.withMessage("Failed to validate token locally")) {
    EXPECT_NE(log_.raw(e, "error").find("JWT key ID does not match any JWK"), std::string::npos);
  }
  // Also guards the loop above, which would pass without checking anything if no line had been
  // logged.
  EXPECT_EQ(log_.count("Failed to validate token locally"), 2u);
}

TEST_F(LocalValidationTest, FirstFetchFailureIsRetriedByTheFirstRequest) {
  Script({Answer(503, R"({"message":"down"})")});
  // The handler comes into being although its first fetch gets a 503; it just has no keys, as the
  // absent flag shows.
  auto h = Handler({.Issuers = {kIssuer}, .FetchInterval = {}, .RetryInterval = seconds(30), .Audiences = {}});
  EXPECT_TRUE(h->fetchState().absent);
  EXPECT_TRUE(Validate(h.get(), Token("valid")).info.error().Is(runtime::ErrUnauthorized()));
  EXPECT_EQ(log_.count("The jwk has not been fetched, cannot attempt local validation"), 1u);
  // One fetch from construction and one made by the request itself, which failed as well and
  // started the 30 s during which requests do not fetch.
  EXPECT_EQ(Fetches(), 2u);
  // Within the retry interval no request fetches again.
  EXPECT_FALSE(Validate(h.get(), Token("valid")).info.ok());
  EXPECT_EQ(Fetches(), 2u);
  // The good answer must be in place before the clock moves, because the fetcher may ask for it as
  // soon as it wakes.
  Script({Answer(200, KeySet({"k1"}))});
  // After 30 s both the fetcher's retry and a request's own re-fetch are due. Either may bring in
  // k1, so the test checks only that the token passes and not how many fetches it took.
  clock_->Advance(seconds(30));
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  EXPECT_TRUE(Validate(h.get(), Token("valid")).info.ok());
}

TEST_F(LocalValidationTest, OutageKeepsTheHeldKeysInUse) {
  auto h = Handler({.Issuers = {kIssuer}, .FetchInterval = seconds(5), .RetryInterval = seconds(1), .Audiences = {}});
  // Scripted after construction, so the handler already holds k1 when the outage begins.
  Script({Answer(503, R"({"message":"down"})")});
  // The fetcher's full fetch after the fetch interval fails.
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  // Six steps and not five: a key set is fetched again only once it is older than the interval,
  // and at 5 s it is exactly as old. Waiting for both sleepers after each step keeps the clock
  // from running ahead of a task that has not gone back to sleep.
  for (int i = 0; i < 6; ++i) {
    clock_->Advance(seconds(1));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
  }
  // The fetch is a real HTTP exchange that the fake clock does not control, so its outcome is
  // polled in wall time, a thousand tries 1 ms apart.
  for (int i = 0; i < 1000 && !h->fetchState().fetchErr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(h->fetchState().fetchErr);
  EXPECT_FALSE(h->fetchState().absent);
  // Counted from here because the number of fetches the fetcher has made by now is not fixed. The
  // clock stands still from this point, so no further tick adds to it.
  const size_t before = Fetches();
  // Many requests: all validated with the held key, one synchronous
  // re-fetch among them.
  for (int i = 0; i < 5; ++i) {
    // The token past its expiry is never cached, so requests 1 and 3 are validated afresh with the
    // held key; with "tenant issuer" alone the later requests could all be cache hits.
    ValidationOutcome o = Validate(h.get(), Token(i % 2 == 0 ? "tenant issuer" : "expired 30 s ago"));
    EXPECT_TRUE(o.info.ok()) << o.info.error().Message();
  }
  // No time passes on the fake clock during the loop, so the retry interval allows a single
  // re-fetch, and its failure does not make the request fail.
  EXPECT_EQ(Fetches(), before + 1);
}

TEST_F(LocalValidationTest, TickerFetchesWhenStaleOrFailed) {
  // The fetcher logs through its task's context: the process logger.
  observability::logging::SetGlobalLogger(log_.logger());
  auto h = Handler({.Issuers = {kIssuer}, .FetchInterval = seconds(3), .RetryInterval = seconds(1), .Audiences = {}});
  EXPECT_EQ(Fetches(), 1u);
  // A failed ASSERT inside the lambda leaves only the lambda, and the test body goes on. Each step
  // is 1 s, the retry interval, and so lets the ticker fire once.
  auto tick = [this] {
    ASSERT_TRUE(clock_->WaitForSleepers(2));  // the fetcher and the cache's sweep
    clock_->Advance(seconds(1));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
  };
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(Fetches(), 1u);  // 3 s old: not older than the interval yet
  // The fourth tick finds the set 4 s old, past the 3 s interval, and starts the fetch.
  tick();
  for (int i = 0; i < 1000 && Fetches() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Fetches(), 2u);
  // Destroying the handler stops its task, so the log counts below are final and nothing uses the
  // global logger while it is swapped.
  h.reset();
  // The captured logger belongs to this fixture and must not stay global after the test.
  observability::logging::SetGlobalLogger(observability::logging::NewNoOp());
  EXPECT_EQ(log_.count("Attempting to re-fetch jwk"), 1u);
  // Four ticks but one fetch: the first three only looked at the state and found the keys fresh.
  EXPECT_EQ(log_.count("Jwk retry ticker fired, evaluating state"), 4u);
  ASSERT_FALSE(log_.withMessage("Attempting to re-fetch jwk").empty());
  EXPECT_EQ(log_.text(log_.withMessage("Attempting to re-fetch jwk")[0], "component"), "periodicKeyFetcher");
}

TEST_F(LocalValidationTest, ConcurrentRequestsShareTheHandler) {
  auto h = Handler();
  // The handler starts without k2, so the threads that begin with "second key" have to obtain it
  // while others are validating.
  Script({Answer(200, KeySet({"k1", "k2"}))});
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Adding t shifts the pattern from thread to thread, so different kinds of token meet at
        // the same time. Twenty consecutive values give each remainder five times per thread.
        const char* name = (i + t) % 4 == 0 ? "second key" : (i + t) % 4 == 1 ? "valid" : (i + t) % 4 == 2
                                                                                      ? "tenant issuer"
                                                                                      : "expired 61 s ago";
        ValidationOutcome o = DoValidation(Context(), remote_, h.get(), "acme", Token(name));
        (o.info.ok() ? accepted : refused).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Of 160 requests each of the four kinds gets 8 * 5 = 40; three kinds are accepted, which makes
  // 120, and the expired one accounts for the 40 refusals.
  EXPECT_EQ(accepted.load(), 120);
  EXPECT_EQ(refused.load(), 40);
  EXPECT_EQ(remote_calls_.load(), 0);
}

TEST(LocalValidationHandlerTest, EmptyIssuerListIsRefused) {
  lib::runtime::Runtime rt;
  // The key source may be null here because the empty issuer list is refused before any fetch.
  Result<std::unique_ptr<LocalValidationHandler>> h = NewLocalValidationHandler(rt, nullptr, {});
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(ErrNoIssuers()));
  EXPECT_EQ(h.error().Message(), "No issuers to validate JWT");
}

}  // namespace
}  // namespace lib::tavrin::identity::authn
