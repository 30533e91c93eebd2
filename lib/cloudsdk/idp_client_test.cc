/*
 * Exercises the provider client end to end over TLS against a scripted fake. One object plays the
 * identity provider and decides each answer through its mode, stall, users and redirect state; the
 * other serves that handler under its own CA and records the requests. A test scripts the
 * provider, makes a call, then checks the result or error text together with the recorded requests
 * or the number of grants issued. The code challenge is checked without a server, by a digest
 * computed here.
 */
#include "lib/cloudsdk/idp_client.h"

#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "testing/cloud_fake.h"
#include "testing/fake_identity_provider.h"

namespace lib::cloudsdk {
namespace {

using ambry::testing::CloudFake;
using ambry::testing::FakeIdentityProvider;
using Mode = FakeIdentityProvider::Mode;

class TokenClientTest : public ::testing::Test {
 protected:
  TokenClientTest() : fake_(idp_.Handler()) {}

  std::shared_ptr<ClientCredentialsRetriever> Retriever(std::string host) {
    // The null transport selects the libcurl one, so these tests cover real connections and
    // certificate checks; the CA file makes the fake's certificate acceptable.
    return NewClientCredentialsRetriever("svc", "pa:ss w0rd", std::string(DefaultOIDCScopes), std::move(host),
                                         nullptr, fake_.CA().ca_file());
  }

  // Must stay declared before fake_: members are built in declaration order and fake_ is
  // constructed from idp_.Handler(). It is also destroyed after fake_, so the handler outlives its
  // server.
  FakeIdentityProvider idp_{"svc", "pa:ss w0rd"};
  CloudFake fake_;
};

TEST_F(TokenClientTest, GrantWithOrWithoutTrailingSlash) {
  idp_.SetExpiresIn(600);
  for (std::string host : {fake_.URL(), fake_.URL("/")}) {
    // Drops the previous round's request, so that the count of one below holds for each host form.
    fake_.ClearRequests();
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto c = Retriever(host)->GetTokenContext();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->TokenType, "Bearer");
    EXPECT_EQ(c->ExpiresIn, 600);
    EXPECT_EQ(c->Scope, "openid email profile");
    // Both times are whole seconds, so a grant within the same second gives equality; the five
    // seconds above allow for a slow run.
    EXPECT_GE(c->StartTime, before);
    EXPECT_LE(c->StartTime, before + 5);
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/token");
    // Neither client id nor secret is in the body, so the credentials travel outside it. Spaces in
    // the scope become "+".
    EXPECT_EQ(reqs[0].body, "grant_type=client_credentials&scope=openid+email+profile");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  }
}

TEST_F(TokenClientTest, FailedAnswers) {
  auto r = Retriever(fake_.URL());
  idp_.SetMode(Mode::kInvalidClient);
  auto c = r->GetTokenContext();
  ASSERT_FALSE(c.ok());
  // The whole text is compared: for this answer it includes the response body after the status,
  // whereas the redirect below ends at "302 Found".
  EXPECT_EQ(c.error().Message(),
            "failed to get token in client credentials flow: failed to get a successful response from token "
            "endpoint: 401 Unauthorized\nResponse body: \nerror:invalid_client \n");

  // A redirect is not followed: it is a failed answer.
  idp_.SetMode(Mode::kRedirect);
  fake_.ClearRequests();
  c = r->GetTokenContext();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "failed to get token in client credentials flow: failed to get a successful response from token "
            "endpoint: 302 Found");
  // A second request would mean that the Location had been fetched.
  EXPECT_EQ(fake_.Requests().size(), 1u);

  idp_.SetMode(Mode::kHTMLError);
  c = r->GetTokenContext();
  ASSERT_FALSE(c.ok());
  // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(c.error().Message().rfind(
                "failed to get token in client credentials flow: failed to parse response body from token endpoint: ", 0),
            0u)
      << c.error().Message();

  // Wrong credentials are refused by the provider.
  idp_.SetMode(Mode::kGrant);
  // The mode is back to granting, so only the differing secret can cause this refusal. The zero
  // below covers all four attempts in this test.
  auto wrong = NewClientCredentialsRetriever("svc", "other", "s", fake_.URL(), nullptr, fake_.CA().ca_file());
  EXPECT_FALSE(wrong->GetTokenContext().ok());
  EXPECT_EQ(idp_.Grants(), 0);
}

TEST_F(TokenClientTest, StalledProviderTimesOut) {
  idp_.SetStall(std::chrono::seconds(5));
  auto client = std::make_shared<Client>(fake_.URL(), nullptr, fake_.CA().ca_file());
  // Set before the retriever takes the client, which it holds as a pointer to const. At 300 ms
  // against a 5 s stall, ending within 3 s shows that the time-out cut the call short, with slack
  // for slow machines.
  client->Timeout = std::chrono::milliseconds(300);
  ClientCredentialsRetriever r(client, "svc", Credential("pa:ss w0rd"), "s");
  auto start = std::chrono::steady_clock::now();
  auto c = r.GetTokenContext();
  EXPECT_FALSE(c.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(c.error().Message().rfind("failed to get token in client credentials flow: failed to get response from "
                                      "token endpoint: ", 0),
            0u)
      << c.error().Message();
}

TEST_F(TokenClientTest, UntrustedCertificateFails) {
  // Same provider and valid credentials, but another CA file: the failure must come from
  // certificate verification, and no grant may have been issued.
  auto r = NewClientCredentialsRetriever("svc", "pa:ss w0rd", "s", fake_.URL(), nullptr, fake_.CA().other_ca_file());
  EXPECT_FALSE(r->GetTokenContext().ok());
  EXPECT_EQ(idp_.Grants(), 0);
}

TEST_F(TokenClientTest, Refresh) {
  Client client(fake_.URL(), nullptr, fake_.CA().ca_file());
  idp_.SetMode(Mode::kInvalidClient);
  auto c = client.Refresh("svc", std::string(DefaultRefreshScope), "r1");
  ASSERT_FALSE(c.ok());
  // Unlike the client-credentials error, this one carries only the status number, without reason
  // phrase or body.
  EXPECT_EQ(c.error().Message(), "failed to get successful response from token endpoint: 401");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Here the client id is sent as a form field. The fields appear in key order because the form is
  // a std::map.
  EXPECT_EQ(reqs[0].body, "client_id=svc&grant_type=refresh_token&refresh_token=r1&scope=openid+email+offline_access+profile");
}

class SignInTest : public TokenClientTest {
 protected:
  SignInTest() { idp_.AddUser("ann", "pw"); }
  Client client_{fake_.URL(), nullptr, fake_.CA().ca_file()};
};

TEST_F(SignInTest, PKCEFlow) {
  auto c = client_.PKCEFlow("app", "https://app.test/cb", "openid", "ann", "pw");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->AccessToken, "token-1");

  // State and nonce are fresh random values on every call.
  ASSERT_TRUE(client_.PKCEFlow("app", "https://app.test/cb", "openid", "ann", "pw").ok());
  auto queries = idp_.AuthorizeQueries();
  ASSERT_EQ(queries.size(), 2u);
  // Cuts one value out of a raw query: "state=ab&nonce=cd" with "state" gives "ab". The last
  // parameter has no "&" after it, so find gives npos and substr keeps the rest. A missing key
  // gives "", which the length check below rejects.
  auto param = [](const std::string& q, const std::string& key) {
    size_t at = q.find(key + "=");
    if (at == std::string::npos) return std::string();
    std::string v = q.substr(at + key.size() + 1);
    return v.substr(0, v.find('&'));
  };
  for (const char* key : {"state", "nonce"}) {
    const std::string first = param(queries[0], key), second = param(queries[1], key);
    // Each base64 character carries 6 bits: 22 hold 132, while 21 would hold only 126. Sixteen
    // bytes encode to exactly 22 unpadded.
    EXPECT_GE(first.size(), 22u) << key;  // at least 128 bits
    EXPECT_NE(first, second) << key;
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << key;
  }
  EXPECT_NE(param(queries[0], "nonce"), "none");
}

TEST_F(SignInTest, Failures) {
  struct Case {
    const char* name;
    std::string user, password, redirect_state;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"wrong password", "ann", "nope", "",
       "failed to get session token: unexpected status data from authn endpoint: LOCKED_OUT"},
      {"redirect with another state", "ann", "pw", "forged",
       "failed to retrieve valid authorization code from the redirect url: state mismatch"},
  };
  for (const Case& c : cases) {
    // The setting stays in the provider for later rounds, so a case needing a matching state has
    // to come before this one.
    if (!c.redirect_state.empty()) idp_.SetRedirectState(c.redirect_state);
    auto got = client_.PKCEFlow("app", "https://app.test/cb", "openid", c.user, c.password);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << got.error().Message();
  }
  // Neither case may get as far as a token: the first stops at sign-in, the second at the state
  // comparison.
  EXPECT_EQ(idp_.Grants(), 0);

  Client missing(fake_.URL("/nothing/"), nullptr, fake_.CA().ca_file());
  auto csrf = missing.GetCsrfToken();
  ASSERT_FALSE(csrf.ok());
  EXPECT_EQ(csrf.error().Message(), "unexpected status response from csrfToken endpoint: 404 Not Found");
}

TEST_F(SignInTest, SessionToken) {
  auto t = client_.GetSessionToken("ann", "pw");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->rfind("session-", 0), 0u);
}

TEST(NoOpTokenRetrieverTest, GivesItsGrant) {
  Context c;
  c.AccessToken = "fixed";
  NoOpTokenRetriever r(c);
  auto got = r.GetTokenContext();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AccessToken, "fixed");
}

// Computes the expected S256 challenge directly with OpenSSL, so the code under test is not
// checked against itself. The 32-byte digest encodes to 44 characters, one of them "=", leaving
// 43.
std::string Sha256URL(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b64[128];
  int len = EVP_EncodeBlock(b64, d, int(n));
  std::string out(reinterpret_cast<char*>(b64), size_t(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Standard and URL-safe base64 differ in just these two characters.
  for (char& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return out;
}

TEST(CodeChallengeTest, LengthsAndDigest) {
  struct Case {
    int n;
    size_t verifier_size;  // 0: refused
  };
  // n counts random bytes, not characters: 43 bytes are 344 bits, which need 58 characters of 6
  // bits. 42 and 129 lie just outside the accepted range.
  for (Case c : {Case{43, 58}, {50, 67}, {128, 171}, {42, 0}, {129, 0}}) {
    auto cc = CreateCodeChallenge(c.n);
    if (c.verifier_size == 0) {
      ASSERT_FALSE(cc.ok()) << c.n;
      EXPECT_EQ(cc.error().Message(), "invalid argument");
      continue;
    }
    ASSERT_TRUE(cc.ok()) << c.n;
    EXPECT_EQ(cc->verifier.size(), c.verifier_size) << c.n;
    // The digest is taken over the verifier's text, not over the random bytes it encodes.
    EXPECT_EQ(cc->challenge, Sha256URL(cc->verifier));
    EXPECT_EQ(cc->verifier.find_first_of("+/="), std::string::npos);
  }
  std::set<std::string> seen;
  // The set merges duplicates, so any repeated verifier would leave fewer than 20.
  for (int i = 0; i < 20; ++i) seen.insert(CreateCodeChallenge(43)->verifier);
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace lib::cloudsdk
