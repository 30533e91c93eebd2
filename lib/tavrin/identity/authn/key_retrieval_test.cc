// Key retrieval against the scriptable identity peer (fetch counts read at
// the peer) and against an independent OpenID provider.
#include "lib/tavrin/identity/authn/key_retrieval.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authn/signed_token.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/oidc_provider.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::authn {
namespace {

using json::Value;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// The parse result is dereferenced unchecked, so the text must be well-formed JSON; use it on
// literals and on text the tests serialized themselves.
Value J(const std::string& text) { return *json::Parse(text); }

// Public key sets of two and three minted keys ("k1", "k2"; then also "k3").
struct KeySets {
  std::string two, three;
};
// Minting runs once, on the first call, and the static keeps the result, so all tests in the
// process see the same keys.
const KeySets& Sets() {
  static const KeySets sets = [] {
    Value minted = ambry::testing::MintTokens(J(R"({"keys": [{"kid": "k1", "kind": "RSA-2048"},
      {"kid": "k2", "kind": "P-256"}, {"kid": "k3", "kind": "Ed25519"}]})"));
    Value all = *minted.Find("jwks");
    Value two = all;
    // Dropping the last element leaves k1 and k2. The tests rely on k3 being the one that is gone,
    // as it stands for a key added by rotation.
    two.Find("keys")->as_array().pop_back();
    return KeySets{json::Serialize(two), json::Serialize(all)};
  }();
  return sets;
}

// One scripted reply of the peer. The body is plain text and not a JSON value, so a test can also
// serve something that does not parse.
Value Answer(int status, const std::string& body) {
  Value a = Value(json::Object{});
  a.Set("status", status);
  a.Set("body", body);
  return a;
}

// The peer is shared between tests, while the clock, cache, log and client are new for each one.
// Member order matters: cache_ is built from clock_ and ctx_ from log_, so both must be declared
// before their users.
class KeyRetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer_.ca_file(), log_.logger());
    client_ = std::make_unique<httpx::Client>(std::move(o));
  }
  // Built on the client's single-attempt form. The exact fetch counts below depend on it, since a
  // retry after the scripted 503 would use up the next answer.
  httpx::HTTPTransport Transport() {
    return httpx::NewHTTPTransport("https", "localhost", std::to_string(peer_.Port()), client_->OneAttempt());
  }
  // A path of its own for each test, so scripts and counts never mix.
  std::string Path(const std::string& leaf) {
    // In BlankKidNeverForcesAFetch the leaf "/keys" gives "/BlankKidNeverForcesAFetch/keys"; an
    // empty leaf gives the test's root, used as an issuer path.
    return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + leaf;
  }
  size_t Fetches(const std::string& path) { return peer_.Requests(path).size(); }

  ambry::testing::IdentityPeer& peer_ = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log_;
  std::unique_ptr<httpx::Client> client_;
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  ResponseCache cache_{clock_};
  Context ctx_ = log_.context();
};

TEST_F(KeyRetrievalTest, KeyListIsCachedForTenMinutes) {
  const std::string path = Path("/keys");
  // One scripted answer has to serve both fetches of this test, so the peer is expected to repeat
  // the last answer of a script.
  peer_.Script(path, Value(json::Array{Answer(200, Sets().two)}));
  const QueryParams params{{"tenant", "acme"}};
  Result<std::vector<jose::Jwk>> keys =
      FetchSigningKeys(ctx_, cache_, Transport(), peer_.URL(path), &params, decodeJWKSSet);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(J(json::Serialize(peer_.Requests(path)[0])).Find("query")->as_string(), "tenant=acme");
  EXPECT_EQ(peer_.Requests(path)[0].Find("headers")->Find("accept")->as_string(), "application/json");

  // Pins the exact edge: one nanosecond short of ten minutes is still a hit, and the nanosecond
  // after it, at exactly ten minutes, is already a miss.
  clock_->Advance(minutes(10) - nanoseconds(1));
  EXPECT_TRUE(FetchSigningKeys(ctx_, cache_, Transport(), peer_.URL(path), &params, decodeJWKSSet).ok());
  EXPECT_EQ(Fetches(path), 1u);
  clock_->Advance(nanoseconds(1));
  EXPECT_TRUE(FetchSigningKeys(ctx_, cache_, Transport(), peer_.URL(path), &params, decodeJWKSSet).ok());
  EXPECT_EQ(Fetches(path), 2u);
}

TEST_F(KeyRetrievalTest, UnknownKidCostsOneForcedFetchPerCachedList) {
  const std::string path = Path("/keys");
  peer_.Script(path, Value(json::Array{Answer(200, Sets().two)}));
  const std::string url = peer_.URL(path);
  Result<jose::Jwk> k1 = FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "k1");
  ASSERT_TRUE(k1.ok()) << k1.error().Message();
  EXPECT_EQ(Fetches(path), 1u);

  // The list from the first call is cached but lacks this kid, so it is fetched again, making two
  // requests. The new list lacks it too, and is stored marked as already refreshed.
  Result<jose::Jwk> unknown = FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "jwks: no signing key found for kid nope");
  EXPECT_EQ(Fetches(path), 2u);
  // Within the ten minutes a second unknown kid fetches nothing; known
  // keys are still served.
  EXPECT_FALSE(FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "other").ok());
  EXPECT_TRUE(FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "k2").ok());
  EXPECT_EQ(Fetches(path), 2u);
  // Expiry removes the mark together with the list. The next unknown kid therefore pays for a
  // normal fetch and a forced one, going from 2 to 4.
  clock_->Advance(minutes(10) + nanoseconds(1));
  EXPECT_FALSE(FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "other").ok());
  EXPECT_EQ(Fetches(path), 4u);  // the expired list, then its one forced refresh
}

TEST_F(KeyRetrievalTest, BlankKidNeverForcesAFetch) {
  const std::string path = Path("/keys");
  peer_.Script(path, Value(json::Array{Answer(200, Sets().two)}));
  // The first pass fetches the list because the cache is empty; the other two read it from the
  // cache. A forced fetch for any of the three would push the count above 1.
  for (const char* kid : {"", " ", "\t"}) {
    EXPECT_FALSE(FetchSigningKey(ctx_, cache_, Transport(), peer_.URL(path), nullptr, decodeJWKSSet, kid).ok());
  }
  EXPECT_EQ(Fetches(path), 1u);
}

TEST_F(KeyRetrievalTest, RotatedKeyIsFoundByTheForcedFetch) {
  const std::string path = Path("/keys");
  // The answers are served in order: the first request sees k1 and k2, the second sees k3 as well,
  // as if the issuer had rotated its keys in between.
  peer_.Script(path, Value(json::Array{Answer(200, Sets().two), Answer(200, Sets().three)}));
  Result<jose::Jwk> k3 = FetchSigningKey(ctx_, cache_, Transport(), peer_.URL(path), nullptr, decodeJWKSSet, "k3");
  ASSERT_TRUE(k3.ok()) << k3.error().Message();
  // k3 was minted as Ed25519, whose JWK key type is OKP, so the type shows that the right key came
  // back and not one of the RSA or P-256 ones.
  EXPECT_EQ(k3->kty(), jose::KeyType::kOkp);
  EXPECT_EQ(Fetches(path), 2u);
  // The refreshed list is the cached one now.
  EXPECT_EQ(FetchSigningKeys(ctx_, cache_, Transport(), peer_.URL(path), nullptr, decodeJWKSSet)->size(), 3u);
  EXPECT_EQ(Fetches(path), 2u);
}

TEST_F(KeyRetrievalTest, FailuresAreReturnedAndNothingIsCached) {
  const std::string path = Path("/keys");
  // Each call below must consume the next answer: an HTTP failure, a valid but empty set, then a
  // good one. Had either failure been cached, the last call would not succeed.
  peer_.Script(path, Value(json::Array{Answer(503, R"({"message":"down"})"), Answer(200, R"({"keys":[]})"),
                                       Answer(200, Sets().two)}));
  const std::string url = peer_.URL(path);
  Result<std::vector<jose::Jwk>> down = FetchSigningKeys(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet);
  ASSERT_FALSE(down.ok());
  ASSERT_NE(httpx::AsIdentityError(down.error()), nullptr) << down.error().Message();
  // The status must still be readable from the returned error, which shows that the transport's
  // error was passed on without being flattened to text.
  EXPECT_EQ(httpx::AsIdentityError(down.error())->StatusCode, 503);
  Result<std::vector<jose::Jwk>> empty = FetchSigningKeys(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "jwks: no signing keys returned from " + url);
  EXPECT_TRUE(FetchSigningKeys(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet).ok());
  EXPECT_EQ(Fetches(path), 3u);
}

TEST_F(KeyRetrievalTest, CacheEntryReadsBackFromItsJSONForm) {
  const std::string path = Path("/keys");
  peer_.Script(path, Value(json::Array{Answer(200, Sets().two)}));
  const std::string url = peer_.URL(path);
  // Leaves the cache holding a list marked as refreshed, at a cost of two requests: the first load
  // and the forced one.
  ASSERT_FALSE(FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "nope").ok());
  // The entry is looked up under the bare URL, which is the cache key, so this test also fixes the
  // key format.
  auto hit = cache_.Get(ctx_, url);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->value->Find("missRefreshAttempted")->as_bool());
  EXPECT_EQ(hit->value->Find("keys")->as_array().size(), 2u);
  // "d" is the private member of a JWK; its absence shows that only public key material went into
  // the cache.
  EXPECT_EQ(hit->value->Find("keys")->as_array()[0].Find("d"), nullptr);
  // A plain key list stored under the URL counts as not refreshed.
  cache_.Set(ctx_, url, *hit->value->Find("keys"), minutes(10));
  // The plain list carries no mark, so the unknown kid may force a fetch again: two requests so
  // far plus this one make 3.
  ASSERT_FALSE(FetchSigningKey(ctx_, cache_, Transport(), url, nullptr, decodeJWKSSet, "nope").ok());
  EXPECT_EQ(Fetches(path), 3u);
}

TEST_F(KeyRetrievalTest, DiscoveryFindsTheKeySetAndKeepsItsURLForAnHour) {
  const std::string issuer = peer_.URL(Path(""));
  peer_.Script(Path("/.well-known/openid-configuration"),
               Value(json::Array{Answer(200, R"({"issuer":")" + issuer + R"(","jwks_uri":")" + issuer + R"(/keys"})")}));
  peer_.Script(Path("/keys"), Value(json::Array{Answer(200, Sets().two)}));
  // The second round adds a trailing slash. It must be accepted although the document names the
  // issuer without one, and must share the same cached discovery entry, hence the single fetch
  // checked below.
  for (const std::string& given : {issuer, issuer + "/"}) {
    Result<std::vector<jose::Jwk>> keys = FetchSigningKeysViaOpenIDConfig(ctx_, cache_, Transport(), given);
    ASSERT_TRUE(keys.ok()) << keys.error().Message();
    EXPECT_EQ(keys->size(), 2u);
  }
  Result<jose::Jwk> k2 = FetchSigningKeyViaOpenIDConfig(ctx_, cache_, Transport(), issuer, "k2");
  ASSERT_TRUE(k2.ok()) << k2.error().Message();
  EXPECT_EQ(Fetches(Path("/.well-known/openid-configuration")), 1u);
  EXPECT_EQ(Fetches(Path("/keys")), 1u);
  // By now the key list has expired as well, after its ten minutes; the check below looks at the
  // discovery document, which must be fetched a second time.
  clock_->Advance(minutes(60) + nanoseconds(1));
  EXPECT_TRUE(FetchSigningKeysViaOpenIDConfig(ctx_, cache_, Transport(), issuer).ok());
  EXPECT_EQ(Fetches(Path("/.well-known/openid-configuration")), 2u);
}

TEST_F(KeyRetrievalTest, DiscoveryRefusesDocumentsThatPointElsewhere) {
  const std::string issuer = peer_.URL(Path(""));
  const std::string config = Path("/.well-known/openid-configuration");
  struct Case {
    const char* name;
    std::string document;
    std::string message;
  };
  // Each message is compared as a prefix. That matters for the last case, where the text after the
  // colon is the JSON parser's own cause.
  const Case cases[] = {
      {"no jwks_uri", R"({"issuer":")" + issuer + R"("})", "jwks_uri not found in OpenID configuration"},
      {"empty jwks_uri", R"({"issuer":")" + issuer + R"(","jwks_uri":""})", "jwks_uri not found in OpenID configuration"},
      {"another issuer", R"({"issuer":"https://other.test","jwks_uri":")" + issuer + R"(/keys"})",
       "failed to decode OpenID configuration: its issuer is not " + issuer},
      {"plain HTTP key set", R"({"issuer":")" + issuer + R"(","jwks_uri":"http://localhost/keys"})",
       "failed to decode OpenID configuration: jwks_uri http://localhost/keys is not an https URL"},
      {"not JSON", "<html>", "failed to decode OpenID configuration: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(config, Value(json::Array{Answer(200, c.document)}));
    // The second call shows that a refused document is not remembered: it must go to the peer
    // again and fail in the same way.
    for (int i = 0; i < 2; ++i) {
      Result<std::vector<jose::Jwk>> keys = FetchSigningKeysViaOpenIDConfig(ctx_, cache_, Transport(), issuer);
      ASSERT_FALSE(keys.ok());
      EXPECT_TRUE(keys.error().Message().starts_with(c.message)) << keys.error().Message();
    }
    // The count is 2 in every case and not a running total, so the test relies on Script starting
    // the path's request record afresh.
    EXPECT_EQ(Fetches(config), 2u);  // nothing cached
  }
  // An HTTP failure must be told apart from a bad document: it carries the "failed to fetch"
  // prefix and not the "failed to decode" one.
  peer_.Script(config, Value(json::Array{Answer(500, R"({"message":"broken"})")}));
  Result<std::vector<jose::Jwk>> down = FetchSigningKeysViaOpenIDConfig(ctx_, cache_, Transport(), issuer);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().Message().starts_with("failed to fetch OpenID configuration: ")) << down.error().Message();
}

TEST_F(KeyRetrievalTest, IssuersThatCouldFetchAnotherPathAreRefused) {
  const std::string base = peer_.URL("");
  // An answer is in place so that a request that did get out would be served and counted, instead
  // of failing for want of a script.
  peer_.Script(Path("/.well-known/openid-configuration"), Value(json::Array{Answer(200, "{}")}));
  // Covers user info, a query, a fragment, dot segments plain and percent-encoded in mixed case, a
  // blank, a foreign scheme and no scheme. The ".." case collapses to this test's own root, so a
  // client that normalizes paths would reach the scripted document.
  for (const std::string& issuer :
       {"https://user:pw@localhost:" + std::to_string(peer_.Port()) + Path(""), base + Path("") + "?x=1",
        base + Path("") + "#f", base + Path("/./"), base + Path("/..") + Path(""), base + Path("/%2e%2E/x"),
        base + Path("/a b"), std::string("ftp://localhost") + Path(""), std::string("localhost") + Path("")}) {
    Result<std::vector<jose::Jwk>> keys = FetchSigningKeysViaOpenIDConfig(ctx_, cache_, Transport(), issuer);
    ASSERT_FALSE(keys.ok()) << issuer;
    EXPECT_TRUE(keys.error().Message().starts_with("invalid issuer URL: ")) << keys.error().Message();
  }
  // Zero requests shows that the refusal comes before any network traffic, not from the answer.
  EXPECT_EQ(Fetches(Path("/.well-known/openid-configuration")), 0u);
  // With or without a trailing slash the result has exactly one slash at the join, and a path or
  // port of the issuer is kept.
  EXPECT_EQ(*OpenIDConfigURL("https://idp.test/a/b"), "https://idp.test/a/b/.well-known/openid-configuration");
  EXPECT_EQ(*OpenIDConfigURL("https://idp.test/a/b/"), "https://idp.test/a/b/.well-known/openid-configuration");
  EXPECT_EQ(*OpenIDConfigURL("https://idp.test:8443"), "https://idp.test:8443/.well-known/openid-configuration");
}

TEST(KeyRetrievalProviderTest, IndependentProviderUnderAPathPrefix) {
  // The prefix gives the issuer a path of several segments, so discovery must append to that path
  // and not go to the root of the host.
  ambry::testing::OidcProvider op("/acme/dorra/v1/rg/g1");
  ambry::testing::LogCapture log;
  httpx::ClientOptions o;
  o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", op.ca_file(), log.logger());
  httpx::Client client(std::move(o));
  ResponseCache cache;
  const httpx::HTTPTransport transport = httpx::NewHTTPTransport("https", "localhost", "", client.OneAttempt());
  const std::string token = op.AccessToken();
  Result<jose::Jws> jws = ParseSignedJWT(token);
  ASSERT_TRUE(jws.ok()) << jws.error().Message();
  // The kid is taken from the token's own header, as a real verifier would do, so discovery, key
  // list and selection are all exercised in one call.
  Result<jose::Jwk> key = FetchSigningKeyViaOpenIDConfig(log.context(), cache, transport, op.issuer(), jws->kid());
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Verify returns an error value, so false means that the signature was accepted.
  EXPECT_FALSE(jws->Verify(*key));
}

}  // namespace
}  // namespace lib::tavrin::identity::authn
