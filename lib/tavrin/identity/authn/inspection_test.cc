// Token inspection and verified claims with tokens minted by the jose
// library and keys served by the identity peer.
#include "lib/tavrin/identity/authn/inspection.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "lib/jose/keys_fixture_test.h"
#include "lib/jose/signature.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/key_retrieval.h"
#include "lib/tavrin/identity/authn/key_source_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::authn {
namespace {

using json::Value;

// The parse result is dereferenced unchecked, so text must be valid JSON.
Value J(const std::string& text) { return *json::Parse(text); }

// Tokens and keys are minted once for the suite, while each test gets its own client, log capture
// and key source. The peer is shared between tests, so every test scripts a path of its own and
// can count the requests made there. Validate runs the two steps in the order a policy would:
// inspect, attach the key source, verify.
class InspectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Times are offsets in seconds from the minting, and the checks run a little later with a
    // leeway of 60 s. "expired 30 s ago" therefore stays acceptable for about 30 s after minting,
    // and "not before in 2 min" stays refused for about 60 s; "expired 61 s ago" is past the
    // leeway from the start. A header "kid" replaces the one of the signing key, which is how
    // "unknown kid" and "no kid" are still signed by k1.
    minted_ = new Value(ambry::testing::MintTokens(J(R"({
      "keys": [{"kid": "k1", "kind": "RSA-2048"}, {"kid": "elsewhere", "kind": "P-256"}],
      "tokens": [
        {"name": "valid", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra"},
         "claims": {"iss": "https://idp.test/acme", "sub": "svc", "aud": "ostrel", "exp": {"$now": 600},
                    "iat": {"$now": 0}, "tenant": "acme"}},
        {"name": "expired 30 s ago", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra"},
         "claims": {"sub": "svc", "exp": {"$now": -30}}},
        {"name": "expired 61 s ago", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra"},
         "claims": {"sub": "svc", "exp": {"$now": -61}}},
        {"name": "not before in 2 min", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra"},
         "claims": {"sub": "svc", "exp": {"$now": 600}, "nbf": {"$now": 120}}},
        {"name": "no exp", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra"}, "claims": {"sub": "svc"}},
        {"name": "exp as text", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra"},
         "claims": {"sub": "svc", "exp": "tomorrow"}},
        {"name": "audience ostreld", "kid": "k1", "alg": "RS256", "header": {"token_type": "ostrel.vu"},
         "claims": {"sub": "svc", "aud": "ostreld", "exp": {"$now": 600}}},
        {"name": "unknown kid", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra", "kid": "k9"},
         "claims": {"sub": "svc", "exp": {"$now": 600}}},
        {"name": "no kid", "kid": "k1", "alg": "RS256", "header": {"token_type": "dorra", "kid": ""},
         "claims": {"sub": "svc", "exp": {"$now": 600}}},
        {"name": "only alg and kid", "kid": "k1", "alg": "RS256", "claims": {"sub": "svc"}},
        {"name": "typ only", "kid": "k1", "alg": "RS256", "header": {"typ": "JWT"}, "claims": {"sub": "svc"}},
        {"name": "type with tenant", "kid": "k1", "alg": "RS256", "header": {"type": 1, "token_type": "dorra"},
         "claims": {"tenant": "acme"}},
        {"name": "type without tenant", "kid": "k1", "alg": "RS256", "header": {"type": "x"},
         "claims": {"tenant": "  "}},
        {"name": "ostrel.zurn", "kid": "k1", "alg": "RS256", "header": {"token_type": "ostrel.zurn"}},
        {"name": "pellix", "kid": "k1", "alg": "RS256", "header": {"token_type": "pellix"}},
        {"name": "token_type a number", "kid": "k1", "alg": "RS256", "header": {"token_type": 5}}
      ]})")));
  }
  static void TearDownTestSuite() { delete minted_; }

  void SetUp() override {
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer_.ca_file(), log_.logger());
    client_ = std::make_unique<httpx::Client>(std::move(o));
    // Built from the running test's name, so that requests and cached keys of one test cannot be
    // mistaken for those of another on the shared peer.
    keys_path_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/keys";
    Value answer = Value(json::Object{});
    answer.Set("status", 200);
    // A copy of the minted key set: the removal below must not change minted_, from which later
    // tests read.
    answer.Set("body", *minted_->Find("jwks"));
    // The peer serves k1 only; "elsewhere" is served nowhere we ask.
    answer.Find("body")->Find("keys")->as_array().pop_back();
    peer_.Script(keys_path_, Value(json::Array{answer}));
    source_ = std::make_shared<PeerKeySource>(Transport(), peer_.URL(keys_path_));
  }
  httpx::HTTPTransport Transport() {
    return httpx::NewHTTPTransport("https", "localhost", std::to_string(peer_.Port()), client_->OneAttempt());
  }
  // The name must be one of those minted above, since the lookup result is dereferenced unchecked.
  static std::string Token(const char* name) { return std::string(minted_->Find("tokens")->Find(name)->as_string()); }

  // Inspects and verifies the named token against want.
  Error Validate(const std::string& token, const jose::Expected& want) {
    Result<TokenValidationContext> vc = ParseAndInspectToken(log_.context(), token);
    // Refusals of the inspection come back through the same return value, so a caller tells the
    // two steps apart by the error itself.
    if (!vc.ok()) return vc.error();
    // ParseAndInspectToken leaves VerifyClient empty; without this line each token with a kid
    // would end in ErrSigningKeySourceMissing.
    vc->VerifyClient = source_;
    return ValidateVerifiedClaims(log_.context(), &*vc, want);
  }
  // Setting a time makes "exp" required. Issuer and audiences stay unset, so a test adds just the
  // expectation it is about.
  static jose::Expected Now() {
    jose::Expected e;
    e.time = std::chrono::system_clock::now();
    return e;
  }

  static inline Value* minted_ = nullptr;
  ambry::testing::IdentityPeer& peer_ = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log_;
  std::unique_ptr<httpx::Client> client_;
  std::string keys_path_;
  std::shared_ptr<PeerKeySource> source_;
};

// Inspection alone is tested here: no key source is attached, so the details and refusals below
// come from the header and the unverified claims.
TEST_F(InspectionTest, TypeDetailComesFromTheHeader) {
  struct Case {
    const char* token;
    const char* detail;  // nullptr: refused with err
    // Points at the shared error object, whose address stays valid because the accessors return
    // references to statics.
    const Error* err;
  };
  // "type with tenant" also carries token_type "dorra" and still gives "ostrel.qo", so it proves
  // the precedence of "type". "typ only" gets past the first check because "typ" is not a standard
  // header here, then fails for want of a token_type.
  const Case cases[] = {
      {"valid", "dorra", nullptr},
      {"audience ostreld", "ostrel.vu", nullptr},
      {"ostrel.zurn", "ostrel.zurn", nullptr},
      {"type with tenant", "ostrel.qo", nullptr},
      {"only alg and kid", nullptr, &runtime::ErrInvalidTokenType()},
      {"typ only", nullptr, &runtime::ErrInvalidTokenTypeDetail()},
      {"type without tenant", nullptr, &ErrTenantMissing()},
      {"pellix", nullptr, &runtime::ErrInvalidTokenTypeDetail()},
      {"token_type a number", nullptr, &runtime::ErrInvalidTokenTypeDetail()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Result<TokenValidationContext> vc = ParseAndInspectToken(log_.context(), Token(c.token));
    if (c.detail != nullptr) {
      ASSERT_TRUE(vc.ok()) << vc.error().Message();
      EXPECT_EQ(vc->TokenTypeDetail.value, c.detail);
      EXPECT_FALSE(vc->UsedX5C);
    } else {
      ASSERT_FALSE(vc.ok());
      EXPECT_TRUE(vc.error().Is(*c.err)) << vc.error().Message();
    }
  }
  Result<TokenValidationContext> vc = ParseAndInspectToken(log_.context(), Token("valid"));
  ASSERT_TRUE(vc.ok());
  EXPECT_EQ(vc->Claims.Tenant, "acme");  // read before verification
  // Nine cases and the extra "valid" make 10. Refused tokens count too, because the x5c line is
  // logged before the type detail is decided.
  EXPECT_EQ(log_.count("x5c header absent; skipping x5c signature verification"), 10u);
  // Two segments are not a compact JWS, so the parse itself fails, before anything is logged.
  EXPECT_FALSE(ParseAndInspectToken(log_.context(), "a.b").ok());
}

// The signatures are good in every case of the table, so a refusal can only come from the claims
// check.
TEST_F(InspectionTest, VerifiedClaimsAgainstTimeAudienceAndIssuer) {
  jose::Expected ostrel = Now();
  ostrel.audiences = {"ostrel"};
  jose::Expected issuer = Now();
  issuer.issuer = "https://idp.test/beta";
  struct Case {
    const char* token;
    jose::Expected want;
    bool accepted;
  };
  // Each refused case breaks one expectation: 61 s is one second past the leeway, nbf lies 120 s
  // ahead, "exp" is absent though a time is set, the audience is "ostreld" instead of "ostrel",
  // and the issuer ends in acme, not beta.
  const Case cases[] = {
      {"valid", Now(), true},
      {"valid", ostrel, true},
      {"expired 30 s ago", Now(), true},
      {"expired 61 s ago", Now(), false},
      {"not before in 2 min", Now(), false},
      {"no exp", Now(), false},
      {"audience ostreld", ostrel, false},
      {"valid", issuer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Error err = Validate(Token(c.token), c.want);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // The caller gets the same general error for all five reasons; only the log tells them
      // apart.
      EXPECT_TRUE(err.Is(runtime::ErrUnauthorized())) << err.Message();
    }
  }
  // One line for each refused case. The count is taken before "exp as text", which fails during
  // inspection and never reaches this log call.
  EXPECT_EQ(log_.count("Token claims validation failed"), 5u);
  // A date that is not a number is refused by the claims reader already.
  Error text = Validate(Token("exp as text"), Now());
  EXPECT_NE(text.Message().find("\"exp\" is not a numeric date"), std::string::npos) << text.Message();

  Result<TokenValidationContext> vc = ParseAndInspectToken(log_.context(), Token("valid"));
  ASSERT_TRUE(vc.ok());
  // Spoils the first-read value on purpose: since both reads use the same payload, a missing
  // replacement would otherwise go unnoticed.
  vc->Claims.Tenant = "changed";
  vc->VerifyClient = source_;
  EXPECT_FALSE(ValidateVerifiedClaims(log_.context(), &*vc, Now()));
  EXPECT_EQ(vc->Claims.Tenant, "acme");  // the verified claims replaced it
  EXPECT_EQ(vc->Claims.Subject, "svc");
}

// Covers the ways to have no usable key: no kid, no key source, no record, a kid the source does
// not know, and a key offered by the token itself.
TEST_F(InspectionTest, KeysComeOnlyFromTheKeySource) {
  EXPECT_TRUE(Validate(Token("no kid"), Now()).Is(ErrKidMissing()));
  Result<TokenValidationContext> vc = ParseAndInspectToken(log_.context(), Token("valid"));
  ASSERT_TRUE(vc.ok());
  // The token has a kid, so the check moves on to the missing VerifyClient, left empty by the
  // inspection.
  EXPECT_TRUE(ValidateVerifiedClaims(log_.context(), &*vc, Now()).Is(ErrSigningKeySourceMissing()));
  EXPECT_TRUE(ValidateVerifiedClaims(log_.context(), nullptr, Now()).Is(ErrOneHeaderRequired()));

  // Signed by k1 but labelled k9. The key is chosen by kid alone, so the fitting k1 in the served
  // list is not tried.
  Error unknown = Validate(Token("unknown kid"), Now());
  EXPECT_EQ(unknown.Message(), "jwks: no signing key found for kid k9");
  // The checks above return before they ask the key source, so both requests belong to the k9
  // lookup.
  EXPECT_EQ(peer_.Requests(keys_path_).size(), 2u);  // the list, then one forced refresh

  // The key that signed the token is served by a second peer, named by
  // the token's "jku": that peer is never asked.
  ambry::testing::IdentityPeer second;
  Value answer = Value(json::Object{});
  answer.Set("status", 200);
  answer.Set("body", *minted_->Find("jwks"));
  second.Script("/keys", Value(json::Array{answer}));
  // The private half is needed because this token is signed here: its "jku" holds the second
  // peer's URL, which is known only at run time.
  Result<jose::Jwk> signer = jose::JwkFromJSON(*minted_->Find("keys")->Find("elsewhere")->Find("private"));
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  Value header = J(R"({"kid":"elsewhere","token_type":"dorra"})");
  header.Set("jku", second.URL("/keys"));
  // 600 s ahead, so that expiry cannot be the reason for the refusal below.
  const std::string exp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      600);
  Result<std::string> token =
      jose::SignCompact(jose::Algorithm::kES256, *signer, header, R"({"sub":"svc","exp":)" + exp + "}");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  Result<TokenValidationContext> jku = ParseAndInspectToken(log_.context(), *token);
  // Inspection accepts the token: "jku" is just one more non-standard member, and token_type
  // decides the detail.
  ASSERT_TRUE(jku.ok()) << jku.error().Message();
  jku->VerifyClient = source_;
  Error err = ValidateVerifiedClaims(log_.context(), &*jku, Now());
  // The lookup by kid fails first, so the signature, which the second peer's key would fit, is
  // never checked.
  EXPECT_EQ(err.Message(), "jwks: no signing key found for kid elsewhere");
  EXPECT_TRUE(second.Requests("/keys").empty());
}

// A valid x5c satisfies inspection only; the later verification must still use the key source's
// key for the kid.
TEST_F(InspectionTest, CorrectX5CDoesNotStandInForTheKeySource) {
  // Signed by a key whose certificate rides along, but that the key
  // source does not hold.
  const jose::Jwk signer = jose::testkeys::Private("RSA-2048");
  const std::string der = jose::testkeys::Certificate(signer.pkey());
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // NUL, hence the + 1. For 800 bytes that is 4 * 267 + 1 = 1069; the returned length leaves out
  // the NUL, so the string is cut to 1068.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(der.data()),
                                                 static_cast<int>(der.size()))));
  // k1 is a kid the key source does know, but for another key. The lookup thus succeeds and the
  // refusal has to come from the signature.
  Value header = J(R"({"kid":"k1","token_type":"dorra"})");
  header.Set("x5c", Value(json::Array{b64}));
  const std::string claims = R"({"sub":"svc","exp":)" +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() +
                                            600) +
                             "}";
  Result<std::string> token = jose::SignCompact(jose::Algorithm::kRS256, signer, header, claims);
  ASSERT_TRUE(token.ok());
  Result<TokenValidationContext> vc = ParseAndInspectToken(log_.context(), *token);
  ASSERT_TRUE(vc.ok()) << vc.error().Message();
  EXPECT_TRUE(vc->UsedX5C);
  EXPECT_EQ(log_.count("x5c header present and valid; signature verified via x5c"), 1u);
  vc->VerifyClient = source_;
  Error err = ValidateVerifiedClaims(log_.context(), &*vc, Now());
  ASSERT_TRUE(err);
  // The signature error arrives unchanged, not as ErrUnauthorized, which is kept for failed claims
  // checks.
  EXPECT_TRUE(err.Is(jose::ErrBadSignature())) << err.Message();

  // An x5c whose leaf did not sign the token is refused at inspection.
  Result<std::string> other = jose::SignCompact(jose::Algorithm::kRS256, jose::testkeys::Private("RSA-2048/x"),
                                                header, claims);
  EXPECT_TRUE(ParseAndInspectToken(log_.context(), *other).error().Is(ErrInvalidX5C()));
}

}  // namespace
}  // namespace lib::tavrin::identity::authn
