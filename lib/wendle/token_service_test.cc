#include "lib/wendle/token_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "lib/jose/jwk.h"
#include "lib/json/value.h"
#include "lib/observability/logging/logger.h"

#include "lib/runtime/fake_clock.h"
#include "testing/jwk_keys.h"
#include "testing/log_capture.h"
#include "testing/ostrel_standin.h"

namespace lib::wendle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Answer = ambry::testing::OstrelStandIn::Answer;

Answer withStatus(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
Answer emptyToken() {
  Answer a;
  a.empty_token = true;
  return a;
}
Answer expiresIn(long long seconds) {
  Answer a;
  a.expires_in = seconds;
  return a;
}

class TokenServiceTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite and must exist before a fixture is built, because the
  // initializer of standin_ reads them.
  static void SetUpTestSuite() { keys_ = new ambry::testing::JwkKeys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void TearDown() override { rt_.Stop(); }

  OstrelContext ostrel() const {
    OstrelContext o;
    o.ApiEndpoint = standin_.Endpoint();
    SSLConfiguration ssl;
    ssl.EnableOstreldSsl = true;
    ssl.CaTrustStore = "ostrel";
    ssl.SslRootCAPath = standin_.CA().ca_file();
    ssl.SslVerifyServerCert = true;
    ssl.SslVerifyServerName = true;
    o.SslConfig = ssl;
    return o;
  }
  // Each call builds a client with an empty cache, so a test can force a new fetch by making
  // another client. Gives null when creation failed.
  std::shared_ptr<TokenServiceClient> client(std::string private_key = keys_->rsa_jwk) {
    Result<std::shared_ptr<TokenServiceClient>> c =
        TokenServiceClient::NewClient({"client-1", std::move(private_key)}, ostrel(), rt_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  static inline ambry::testing::JwkKeys* keys_ = nullptr;
  // Declared ahead of rt_ and standin_ because members are initialized in this order and both use
  // the clock.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Runtime rt_{clock_};
  ambry::testing::OstrelStandIn standin_{"client-1", keys_->rsa_public_pem, [this] { return clock_->WallNow(); }};
};

TEST_F(TokenServiceTest, TokenOfAnHourIsReusedForFiftyMinutes) {
  auto c = client();
  Result<std::string> first = c->GetAccessToken();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "token-1");
  EXPECT_TRUE(standin_.Refusals().empty());
  // 2999 s have passed and 601 s are left, just above the 600 s buffer.
  clock_->Advance(std::chrono::minutes(50) - std::chrono::seconds(1));
  EXPECT_EQ(*c->GetAccessToken(), "token-1");
  EXPECT_EQ(standin_.Requests(), 1);
  clock_->Advance(std::chrono::seconds(1));  // 600 s left is not more than 600 s
  EXPECT_EQ(*c->GetAccessToken(), "token-2");
  EXPECT_EQ(standin_.Requests(), 2);
  // A new assertion for every request.
  std::vector<std::string> assertions = standin_.Assertions();
  ASSERT_EQ(assertions.size(), 2u);
  EXPECT_NE(assertions[0], assertions[1]);
}

TEST_F(TokenServiceTest, ShortLivedTokensAreNeverReused) {
  auto c = client();
  // Three ways to miss: 600 s is not above the buffer, 1 s is below it, and 0 is stored without
  // expiry, which Get reports with a time left far below zero.
  for (long long lifetime : {600LL, 1LL, 0LL}) {
    standin_.SetAnswer(expiresIn(lifetime));
    const int before = standin_.Requests();
    std::string t1 = *c->GetAccessToken();
    std::string t2 = *c->GetAccessToken();
    EXPECT_NE(t1, t2) << lifetime;
    EXPECT_EQ(standin_.Requests(), before + 2) << lifetime;
  }
  EXPECT_TRUE(standin_.Refusals().empty());
}

TEST_F(TokenServiceTest, Failures) {
  // The last three cases keep the default answer because createAssertion fails on the key before
  // any request is sent.
  struct Case {
    const char* name;
    Answer answer;
    std::string key;  // empty: the client's RSA key
    // Matched as a prefix; texts that end in "error=" leave the wording of the inner cause open.
    std::string error;
  } cases[] = {
      {"401 with a body", withStatus(401, "no such client"), "",
       "failed to fetch token. error=failed to create a token. OstrelD server status code=401, messsage=no such client"},
      {"empty token", emptyToken(), "",
       R"(failed to fetch token. error=received empty access_token. raw_body={"access_token":"","token_type":"Bearer","expires_in":3600})"},
      {"negative expires_in", expiresIn(-5), "",
       "failed to fetch token. error=failed unmarshalling token response. error="},
      {"body not JSON", withStatus(200, "<html>"), "",
       "failed to fetch token. error=failed unmarshalling token response. error=invalid JSON"},
      {"key not JSON", {}, "not json",
       "failed to fetch token. error=failed creating assertion. error=failed unmarshalling privateKey. error="},
      {"elliptic-curve key", {}, keys_->ec_jwk,
       "failed to fetch token. error=failed creating assertion. error=failed setting up the signer. error="},
      {"public key only", {}, json::Serialize(jose::ParseJwk(keys_->rsa_jwk)->PublicJSON()),
       "failed to fetch token. error=failed creating assertion. error=failed setting up the signer. error="},
  };
  for (const Case& c : cases) {
    standin_.SetAnswer(c.answer);
    // A new client per case, so no token or key carries over from the case before.
    auto cl = client(c.key.empty() ? keys_->rsa_jwk : c.key);
    Result<std::string> got = cl->GetAccessToken();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.name;
    // A JWK keeps its private exponent under "d", so this member in a message would mean that the
    // key was quoted in it.
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("\"d\""))) << c.name;
  }
  // Nothing was cached: the next call asks again and succeeds.
  standin_.SetAnswer({});
  // Both calls below use this one client; with a new one the second call could not show that the
  // failure left nothing behind.
  auto cl = client();
  standin_.SetAnswer(withStatus(503, "later"));
  EXPECT_FALSE(cl->GetAccessToken().ok());
  standin_.SetAnswer({});
  EXPECT_TRUE(cl->GetAccessToken().ok());
}

TEST_F(TokenServiceTest, SlowAnswerStillArrives) {
  Answer slow;
  // Far inside the 300 s limit of a token request.
  slow.delay = std::chrono::milliseconds(1500);
  standin_.SetAnswer(slow);
  Result<std::string> got = client()->GetAccessToken();
  ASSERT_TRUE(got.ok()) << got.error().Message();
}

TEST_F(TokenServiceTest, UnverifiedServerIsHeldToTheContextCA) {
  auto pem = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ambry::testing::TlsCerts unrelated;
  OstrelContext o = ostrel();
  // With this off, the client is still expected to check the server against o.Ca, here the CA of
  // an unrelated certificate set.
  o.SslConfig->SslVerifyServerCert = false;
  o.Ca = pem(unrelated.ca_file());
  auto refused = TokenServiceClient::NewClient({"client-1", keys_->rsa_jwk}, o, rt_);
  // Creation succeeds even with the wrong CA, since no connection is made until a token is asked
  // for.
  ASSERT_TRUE(refused.ok());
  Result<std::string> got = (*refused)->GetAccessToken();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("tls failed to verify certificates"));
  EXPECT_EQ(standin_.Requests(), 0);

  o.Ca = pem(standin_.CA().ca_file());
  auto accepted = TokenServiceClient::NewClient({"client-1", keys_->rsa_jwk}, o, rt_);
  ASSERT_TRUE(accepted.ok());
  got = (*accepted)->GetAccessToken();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "token-1");
}

TEST_F(TokenServiceTest, CreateTokenClient) {
  Bootstrap none;
  // The star unwraps the Result: creation succeeded and the pointer in it is null.
  EXPECT_EQ(*createTokenClient(none, rt_), nullptr);
  Bootstrap creds_only;
  creds_only.ClientCredentials = ClientCredentials{"client-1", keys_->rsa_jwk};
  EXPECT_EQ(*createTokenClient(creds_only, rt_), nullptr);
  // Has an Ostrel context, but neither a session token nor client credentials.
  Bootstrap neither;
  neither.Context.OstrelContext = ostrel();
  EXPECT_EQ(*createTokenClient(neither, rt_), nullptr);
  // A session token wins over client credentials; no request is sent.
  Bootstrap both = creds_only;
  both.Context.OstrelContext = ostrel();
  both.Context.OstrelContext->SessionToken = "session-1";
  std::shared_ptr<TokenClient> session = *createTokenClient(both, rt_);
  // The cast tells which kind of client was chosen, as both are returned through the same base
  // type.
  ASSERT_NE(dynamic_cast<SessionTokenProvider*>(session.get()), nullptr);
  EXPECT_EQ(*session->GetAccessToken(), "session-1");
  Bootstrap creds = creds_only;
  creds.Context.OstrelContext = ostrel();
  std::shared_ptr<TokenClient> tokens = *createTokenClient(creds, rt_);
  ASSERT_NE(dynamic_cast<TokenServiceClient*>(tokens.get()), nullptr);
  // Creating the clients sent nothing; the first request comes with the call below.
  EXPECT_EQ(standin_.Requests(), 0);
  EXPECT_EQ(*tokens->GetAccessToken(), "token-1");
  // A transport that cannot be built is the creation's failure.
  Bootstrap bad = creds;
  bad.Context.OstrelContext->SslConfig->SslRootCAPath = "/nonexistent.pem";
  Result<std::shared_ptr<TokenClient>> failed = createTokenClient(bad, rt_);
  ASSERT_FALSE(failed.ok());
  // The transport's message comes through without the "failed to fetch token" prefix, because
  // createTokenClient and NewClient pass the error on unchanged.
  EXPECT_THAT(failed.error().Message(), StartsWith("tls failed to create dialer: tls failed to load certificates: "));
}

TEST_F(TokenServiceTest, PluginContextTokens) {
  namespace logging = lib::observability::logging;
  ambry::testing::LogCapture logs;
  // The logger is global, so the test ends by putting a no-op logger in place before logs goes out
  // of scope.
  logging::SetGlobalLogger(logs.logger());
  PluginContext pc;
  EXPECT_EQ(getAuthToken(pc), "");
  EXPECT_EQ(*getSessionOrAccessToken(pc), "");
  pc.Context.OstrelContext = OstrelContext{};
  pc.Context.OstrelContext->SessionToken = "s";
  EXPECT_EQ(*getSessionOrAccessToken(pc), "s");
  EXPECT_EQ(getAuthToken(pc), "");  // no fallback to the session token
  pc.OstrelTokenClient = client();
  EXPECT_EQ(getAuthToken(pc), "Bearer token-1");
  EXPECT_EQ(*getSessionOrAccessToken(pc), "token-1");
  standin_.SetAnswer(withStatus(500, "down"));
  // The earlier client still holds token-1 in its cache and would return it despite the 500
  // answer; only a new client has to fetch.
  pc.OstrelTokenClient = client();
  EXPECT_EQ(getAuthToken(pc), "");
  // Counted before the next call, so the one warning is from getAuthToken, which hides the failure
  // behind empty text. getSessionOrAccessToken returns the error instead.
  ASSERT_EQ(logs.count("received error when getting access token"), 1u);
  EXPECT_FALSE(getSessionOrAccessToken(pc).ok());
  logging::SetGlobalLogger(logging::NewNoOp());
}

TEST(TokenCacheTest, ExpiryAndSweep) {
  auto clock = std::make_shared<runtime::FakeClock>();
  runtime::Runtime rt(clock);
  TokenCache cache(rt, std::chrono::seconds(900));
  cache.Set("a", "ta", std::chrono::seconds(100));
  cache.Set("forever", "tf", std::chrono::seconds(0));
  // Stored and counted by Size, but an empty token is a miss for Get.
  cache.Set("empty", "", std::chrono::seconds(100));
  EXPECT_EQ(cache.Get("a").token, "ta");
  EXPECT_EQ(cache.Get("a").left, std::chrono::seconds(100));
  EXPECT_TRUE(cache.Get("forever").found);
  // The minimum of 64-bit nanoseconds is about -292 years, well below the one year tested here.
  EXPECT_LT(cache.Get("forever").left, -std::chrono::hours(24 * 365));
  EXPECT_FALSE(cache.Get("empty").found);
  EXPECT_FALSE(cache.Get("missing").found);
  // Waits until the sweep sleeps on the fake clock. If the clock moved first, the 900 s would be
  // counted from a later instant and the advances below would fall short.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(100));
  // Exactly 100 s have passed, so expiry equals now and the entry is already a miss.
  EXPECT_FALSE(cache.Get("a").found);  // gone from Get at once
  EXPECT_EQ(cache.Size(), 3u);         // and from memory at the sweep
  // 100 + 800 = 900 s reaches the first sweep. It runs apart from this thread, so the loop below
  // polls for up to about a second of real time.
  clock->Advance(std::chrono::seconds(800));
  // Both entries of 100 s are swept; the one without expiry stays.
  for (int i = 0; i < 200 && cache.Size() != 1u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Get("forever").found);
  rt.Stop();  // the sweep ends with the runtime
}

}  // namespace
}  // namespace lib::wendle
