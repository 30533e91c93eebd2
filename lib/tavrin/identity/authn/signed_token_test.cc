// Tokens and keys minted by the jose library (testing/identity_peer/mint.mjs)
// read back through the package's parse, key-set decoder and key choice.
#include "lib/tavrin/identity/authn/signed_token.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/jose/signature.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/key_source.h"
#include "lib/http/curl_round_tripper.h"
#include "testing/oidc_provider.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::authn {
namespace {

using json::Value;

// For valid literals only, since the result is dereferenced unchecked.
Value Parse(const std::string& text) { return *json::Parse(text); }

// One mint for the whole file: keys of every kind and the tokens below.
const Value& Minted() {
  // The forms and header texts produce tokens that a proper signer would not issue. None of the
  // tokens carries an expiry, so unlike their use in a full validation their age does not matter
  // here: the tests stop at parse, key choice and signature.
  static const Value minted = ambry::testing::MintTokens(Parse(R"({
    "keys": [
      {"kid": "rs", "kind": "RSA-2048", "use": "sig"},
      {"kid": "rs-384-only", "kind": "RSA-2048", "alg": "RS384"},
      {"kid": "p256", "kind": "P-256"}, {"kid": "p384", "kind": "P-384"}, {"kid": "p521", "kind": "P-521"},
      {"kid": "ed", "kind": "Ed25519"}, {"kid": "weak", "kind": "RSA-1024"}
    ],
    "tokens": [
      {"name": "RS256", "kid": "rs", "alg": "RS256", "claims": {"sub": "a", "tenant": "acme"}},
      {"name": "RS384", "kid": "rs", "alg": "RS384", "claims": {"sub": "a"}},
      {"name": "RS512", "kid": "rs", "alg": "RS512", "claims": {"sub": "a"}},
      {"name": "PS256", "kid": "rs", "alg": "PS256", "claims": {"sub": "a"}},
      {"name": "PS384", "kid": "rs", "alg": "PS384", "claims": {"sub": "a"}},
      {"name": "PS512", "kid": "rs", "alg": "PS512", "claims": {"sub": "a"}},
      {"name": "ES256", "kid": "p256", "alg": "ES256", "claims": {"sub": "a"}},
      {"name": "ES384", "kid": "p384", "alg": "ES384", "claims": {"sub": "a"}},
      {"name": "ES512", "kid": "p521", "alg": "ES512", "claims": {"sub": "a"}},
      {"name": "EdDSA", "kid": "ed", "alg": "EdDSA", "claims": {"sub": "a"}},
      {"name": "alg none", "alg": "none", "form": "none", "claims": {"sub": "a"}},
      {"name": "alg missing", "kid": "rs", "alg": "RS256", "form": "raw", "headerText": "{\"kid\":\"rs\"}"},
      {"name": "two alg", "kid": "rs", "alg": "RS256", "form": "raw",
       "headerText": "{\"alg\":\"RS256\",\"kid\":\"rs\",\"alg\":\"RS256\"}"},
      {"name": "four parts", "kid": "rs", "alg": "RS256", "form": "parts4"},
      {"name": "five parts", "kid": "rs", "alg": "RS256", "form": "parts5"},
      {"name": "padding", "kid": "rs", "alg": "RS256", "form": "padded"},
      {"name": "plus", "kid": "rs", "alg": "RS256", "form": "plus"},
      {"name": "slash", "kid": "rs", "alg": "RS256", "form": "slash"},
      {"name": "non-canonical last bits", "kid": "rs", "alg": "RS256", "form": "loose-bits"},
      {"name": "16 KiB + 1", "kid": "rs", "alg": "RS256", "form": {"size": 16385}},
      {"name": "16 KiB", "kid": "rs", "alg": "RS256", "form": {"size": 16384}},
      {"name": "HS256 keyed with the PEM", "kid": "rs", "alg": "HS256", "form": "hs256-pem"},
      {"name": "HS256 keyed with n", "kid": "rs", "alg": "HS256", "form": "hs256-n"},
      {"name": "ES256 naming an RSA kid", "kid": "p256", "alg": "ES256", "header": {"kid": "rs"}},
      {"name": "RS256 by a key for RS384", "kid": "rs-384-only", "alg": "RS256", "form": "raw"},
      {"name": "DER ECDSA", "kid": "p256", "alg": "ES256", "form": "der-ecdsa"},
      {"name": "RSA 1024", "kid": "weak", "alg": "RS256", "form": "raw"},
      {"name": "tenant twice", "kid": "rs", "alg": "RS256", "claimsText": "{\"tenant\":\"acme\",\"tenant\":\"beta\"}"},
      {"name": "tenant a number", "kid": "rs", "alg": "RS256", "claims": {"tenant": 7}},
      {"name": "no tenant", "kid": "rs", "alg": "RS256", "claims": {"sub": "a"}}
    ]})"));
  return minted;
}

// The name must match an entry in Minted exactly, as the lookup's pointers are not checked.
std::string Token(const char* name) { return std::string(Minted().Find("tokens")->Find(name)->as_string()); }

// Runs the published set through the package's own decoder, so the tests choose from the keys that
// production code would keep.
std::vector<jose::Jwk> KeySet() {
  Result<std::vector<jose::Jwk>> keys = decodeJWKSSet(json::Serialize(*Minted().Find("jwks")), "https://peer/keys");
  // Throws because gtest's fatal assertions cannot be used in a function that returns a value;
  // gtest reports the exception as a failure of the running test.
  if (!keys.ok()) throw std::runtime_error(keys.error().Message());
  return std::move(*keys);
}

TEST(SignedTokenTest, EveryAlgorithmFromTheMinterVerifiesWithItsPublishedKey) {
  const std::vector<jose::Jwk> keys = KeySet();
  // Each token is named after its algorithm, which lets the loop compare the parsed name with the
  // list. The six RS and PS tokens share the key "rs", which was minted without an algorithm of
  // its own and so is not tied to one of them.
  for (const char* name : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"}) {
    SCOPED_TRACE(name);
    Result<jose::Jws> jws = ParseSignedJWT(Token(name));
    ASSERT_TRUE(jws.ok()) << jws.error().Message();
    EXPECT_EQ(jose::AlgorithmName(jws->alg()), name);
    Result<jose::Jwk> key = SelectSigningKey(keys, jws->kid());
    ASSERT_TRUE(key.ok()) << key.error().Message();
    // An Error that tests true is a failure, so a false one means the signature verified.
    Error err = jws->Verify(*key);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(SignedTokenTest, MalformedTokensFailToParse) {
  // These are refused at the parse, before a key is even looked for. In "two alg" both values are
  // the same RS256, so it is the repetition itself that is rejected and not a conflict between the
  // two.
  for (const char* name : {"alg none", "alg missing", "two alg", "four parts", "five parts", "padding", "plus",
                           "slash", "non-canonical last bits", "16 KiB + 1"}) {
    EXPECT_FALSE(ParseSignedJWT(Token(name)).ok()) << name;
  }
  // The counterpart of the last name above: 16384 bytes are still accepted and 16385 are not,
  // which pins the limit to the byte.
  EXPECT_TRUE(ParseSignedJWT(Token("16 KiB")).ok());
}

TEST(SignedTokenTest, TokensThatParseButNoPublishedKeyVerifies) {
  const std::vector<jose::Jwk> keys = KeySet();
  struct Case {
    const char* name;
    bool bad_signature;  // else the key does not fit the algorithm
  };
  // The HS256 tokens do parse, so what stops them is the key: their kid leads to an RSA key, which
  // cannot serve an HMAC algorithm. The RS256 token fails in the same way because its key is
  // marked for RS384. For the DER case the key fits, but JWS wants the two ECDSA numbers as
  // fixed-width bytes side by side, so the signature itself is wrong.
  for (const Case& c : {Case{"HS256 keyed with the PEM", false}, Case{"HS256 keyed with n", false},
                        Case{"ES256 naming an RSA kid", false}, Case{"RS256 by a key for RS384", false},
                        Case{"DER ECDSA", true}}) {
    SCOPED_TRACE(c.name);
    Result<jose::Jws> jws = ParseSignedJWT(Token(c.name));
    ASSERT_TRUE(jws.ok()) << jws.error().Message();
    Result<jose::Jwk> key = SelectSigningKey(keys, jws->kid());
    ASSERT_TRUE(key.ok()) << key.error().Message();
    Error err = jws->Verify(*key);
    // Must hold before the kind of error is compared; a token that verified would otherwise pass
    // the cases that expect no bad signature.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Is(jose::ErrBadSignature()), c.bad_signature) << err.Message();
  }
  // The 1024-bit key is left out of the set, so its kid finds nothing.
  Result<jose::Jws> weak = ParseSignedJWT(Token("RSA 1024"));
  // The parse does not look at key strength; the short key shows up only when the kid is looked
  // up.
  ASSERT_TRUE(weak.ok());
  Result<jose::Jwk> key = SelectSigningKey(keys, weak->kid());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Message(), "jwks: no signing key found for kid weak");
}

TEST(SignedTokenTest, TenantIsReadWithoutVerification) {
  EXPECT_EQ(*ExtractTenantFromToken(Token("RS256")), "acme");
  EXPECT_TRUE(ExtractTenantFromToken(Token("no tenant")).error().Is(ErrTenantMissing()));
  // A repeated claim is an error even though both values are texts: neither "acme" nor "beta" is
  // picked. The number is reported as a decode failure and not as a missing tenant.
  for (const char* name : {"tenant twice", "tenant a number"}) {
    Result<std::string> tenant = ExtractTenantFromToken(Token(name));
    ASSERT_FALSE(tenant.ok()) << name;
    EXPECT_TRUE(tenant.error().Message().starts_with("claim decode failed: ")) << tenant.error().Message();
  }
  // Fails one stage earlier than the two above, and the prefix of the message tells the stages
  // apart.
  Result<std::string> bad = ExtractTenantFromToken(Token("alg none"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("token parse failed: ")) << bad.error().Message();
}

TEST(SignedTokenTest, AccessTokensOfAnIndependentProviderVerify) {
  // Here neither the keys nor the token come from the minter, so an assumption shared by the
  // minter and the parser would show.
  ambry::testing::OidcProvider op("/acme/dorra/v1/rg/g1");
  lib::http::CurlOptions options;
  options.ca_file = op.ca_file();
  auto client = lib::http::NewCurlRoundTripper(options);
  lib::http::ClientRequest get;
  get.method = "GET";
  get.url = op.issuer() + "/jwks";
  Result<lib::http::ClientResponse> jwks = client->RoundTrip(std::move(get));
  ASSERT_TRUE(jwks.ok()) << jwks.error().Message();
  // The address is passed along for the error messages, which name where the key set came from.
  Result<std::vector<jose::Jwk>> keys = decodeJWKSSet(jwks->body, op.issuer() + "/jwks");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();

  const std::string token = op.AccessToken();
  Result<jose::Jws> jws = ParseSignedJWT(token);
  ASSERT_TRUE(jws.ok()) << jws.error().Message();
  Result<jose::Jwk> key = SelectSigningKey(*keys, jws->kid());
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_FALSE(jws->Verify(*key));
  EXPECT_EQ(*ExtractTenantFromToken(token), "acme");
}

TEST(KeySourceTest, DecodeKeySetAndSelectByKid) {
  const std::vector<jose::Jwk> keys = KeySet();
  // Seven keys are minted and "weak" is dropped, without making the decode of the others fail.
  EXPECT_EQ(keys.size(), 6u);  // the 1024-bit key is left out
  Result<jose::Jwk> ed = SelectSigningKey(keys, "ed");
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(ed->kty(), jose::KeyType::kOkp);
  // Key IDs are compared with case, and an empty one matches nothing instead of falling back to
  // some key.
  EXPECT_FALSE(SelectSigningKey(keys, "ED").ok());
  EXPECT_FALSE(SelectSigningKey(keys, "").ok());

  // An EC point moved off its curve is not a key.
  Value set = *Minted().Find("jwks");
  // Edits the copy in set; the minted original is shared with the other tests.
  for (Value& k : set.Find("keys")->as_array()) {
    if (k.Find("kid")->as_string() == "p256") {
      std::string y(k.Find("y")->as_string());
      // Swapping one base64url character for another keeps the length and the encoding valid, so y
      // still decodes to 32 bytes and only the curve check can reject the point. The choice
      // between A and B makes sure that the character really changes.
      y[3] = y[3] == 'A' ? 'B' : 'A';
      k.Set("y", y);
    }
  }
  Result<std::vector<jose::Jwk>> moved = decodeJWKSSet(json::Serialize(set), "u");
  // The decode as a whole succeeds because the other keys are still good; only the damaged one is
  // missing.
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(SelectSigningKey(*moved, "p256").ok());

  struct Case {
    const char* body;
    const char* message;
  };
  // A set holding only a symmetric key is treated like an empty one. Text that is not JSON, and
  // "keys" as an object instead of an array, are decode failures; for those the expected text is
  // only the prefix, since a cause follows it.
  for (const Case& c : {Case{R"({"keys":[]})", "jwks: no signing keys returned from https://peer/keys"},
                        Case{R"({"keys":[{"kty":"oct","k":"c2VjcmV0"}]})",
                             "jwks: no signing keys returned from https://peer/keys"},
                        Case{"<html>", "failed to decode JWKS: "}, Case{R"({"keys":{}})", "failed to decode JWKS: "}}) {
    Result<std::vector<jose::Jwk>> r = decodeJWKSSet(c.body, "https://peer/keys");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::authn
