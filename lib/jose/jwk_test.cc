#include "lib/jose/jwk.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <string>

#include "lib/jose/keys_fixture_test.h"
#include "lib/jose/signature.h"
#include "lib/json/value.h"

namespace lib::jose {
namespace {

// RFC 7515 A.3's P-256 key.
constexpr const char* kP256X = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr const char* kP256Y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr const char* kP256D = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
// RFC 8037's Ed25519 key.
constexpr const char* kEdX = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr const char* kEdD = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

std::string Ec(const std::string& x, const std::string& y, const std::string& extra = "") {
  return R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + "\"" + extra + "}";
}

// The text with its last base64url character moved one step on (a
// different value of the same length).
std::string Bump(std::string s, size_t from_end = 1) {
  char& c = s[s.size() - from_end];
  c = c == 'A' ? 'B' : 'A';
  return s;
}

TEST(JwkTest, RefusesKeysItCannotTrust) {
  const std::string rsa = testkeys::RsaPublicJSON(testkeys::Raw("RSA-2048").get());
  const std::string rsa_n = rsa.substr(0, rsa.find(R"(","e")"));  // up to the end of n
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"symmetric key", R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})",
       "symmetric"},
      {"unknown type", R"({"kty":"XYZ"})", "unsupported key type"},
      {"no type", R"({"n":"AQAB","e":"AQAB"})", "missing \"kty\""},
      {"type not text", R"({"kty":1})", "\"kty\" is not a string"},
      {"RSA of 1024 bits", testkeys::RsaPublicJSON(testkeys::Raw("RSA-1024").get()), "1024 bits is too small"},
      {"RSA without e", rsa_n + "\"}", "missing \"e\""},
      {"RSA with padded n", rsa_n + R"(=","e":"AQAB"})", "base64url"},
      {"RSA with even exponent", rsa_n + R"(","e":"AQAA"})", "exponent"},
      {"RSA private part without all factors", rsa_n + R"(","e":"AQAB","d":"AQAB","p":"AQAB"})", "all of"},
      {"EC point off the curve", Ec(kP256X, Bump(kP256Y)), "jwk"},
      {"EC coordinate too short", Ec(std::string(kP256X).substr(4), kP256Y), "must be 32 bytes"},
      {"EC unknown curve", R"({"kty":"EC","crv":"secp256k1","x":"AA","y":"AA"})", "unsupported curve"},
      {"EC without curve", R"({"kty":"EC","x":"AA","y":"AA"})", "missing \"crv\""},
      {"EC private part of another key", Ec(kP256X, kP256Y, std::string(R"(,"d":")") + Bump(kP256D, 2) + "\""),
       "does not match"},
      {"OKP key agreement curve", R"({"kty":"OKP","crv":"X25519","x":")" + std::string(kEdX) + "\"}", "unsupported curve"},
      {"Ed25519 key too short", R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})", "bad size"},
      {"Ed25519 private part of another key",
       R"({"kty":"OKP","crv":"Ed25519","x":")" + std::string(kEdX) + R"(","d":")" + Bump(kEdD, 2) + "\"}",
       "does not match"},
      {"kid not text", R"({"kty":"OKP","crv":"Ed25519","kid":7,"x":")" + std::string(kEdX) + "\"}", "\"kid\""},
      {"key_ops not a list", R"({"kty":"OKP","crv":"Ed25519","key_ops":"verify","x":")" + std::string(kEdX) + "\"}",
       "\"key_ops\""},
      {"repeated member", R"({"kty":"OKP","crv":"Ed25519","x":")" + std::string(kEdX) + R"(","x":"AAAA"})",
       "repeated member \"x\""},
      {"not an object", R"(["kty","RSA"])", "jwk"},
  };
  for (const Case& c : cases) {
    Result<Jwk> k = ParseJwk(c.text);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_NE(k.error().Message().find(c.message), std::string::npos) << c.name << ": " << k.error().Message();
  }
}

TEST(JwkTest, EveryKindRoundTripsThroughItsPublicForm) {
  struct Case {
    const char* kind;
    KeyType kty;
    Curve crv;
  };
  const Case cases[] = {
      {"RSA-2048", KeyType::kRsa, Curve::kNone}, {"RSA-3072", KeyType::kRsa, Curve::kNone},
      {"P-256", KeyType::kEc, Curve::kP256},     {"P-384", KeyType::kEc, Curve::kP384},
      {"P-521", KeyType::kEc, Curve::kP521},     {"Ed25519", KeyType::kOkp, Curve::kEd25519},
      {"Ed448", KeyType::kOkp, Curve::kEd448},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Jwk priv = testkeys::Private(c.kind, {.kid = "k1", .alg = "", .use = "sig"});
    EXPECT_TRUE(priv.has_private());
    EXPECT_EQ(priv.kty(), c.kty);
    EXPECT_EQ(priv.crv(), c.crv);
    Result<Jwk> pub = ParseJwk(json::Serialize(priv.PublicJSON()));
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    EXPECT_FALSE(pub->has_private());
    EXPECT_EQ(pub->kid(), "k1");
    EXPECT_EQ(pub->use(), "sig");
    EXPECT_EQ(EVP_PKEY_eq(pub->pkey(), priv.pkey()), 1);
    EXPECT_EQ(pub->PublicJSON(), priv.PublicJSON());
  }
}

TEST(JwkTest, PublicDropsThePrivatePart) {
  Result<Jwk> k = ParseJwk(Ec(kP256X, kP256Y, std::string(R"(,"kid":"a","d":")") + kP256D + "\""));
  ASSERT_TRUE(k.ok()) << k.error().Message();
  ASSERT_TRUE(k->has_private());
  EXPECT_EQ(k->PublicJSON().Find("d"), nullptr);
  const Jwk pub = k->Public();
  EXPECT_FALSE(pub.has_private());
  EXPECT_EQ(pub.kid(), "a");
  // The public copy cannot sign, whatever its type says.
  EXPECT_FALSE(Sign(Algorithm::kES256, pub, "x").ok());
  EXPECT_TRUE(Sign(Algorithm::kES256, *k, "x").ok());
}

TEST(JwkTest, KeySetKeepsUsableKeysAndSaysWhyOthersWereLeftOut) {
  const std::string good = R"({"kty":"OKP","crv":"Ed25519","kid":"ed","x":")" + std::string(kEdX) + "\"}";
  const std::string text = R"({"keys":[)" + good + R"(,{"kty":"oct","k":"c2VjcmV0"},)" +
                           testkeys::RsaPublicJSON(testkeys::Raw("RSA-1024").get()) + "," + Ec(kP256X, kP256Y) +
                           R"(,{"kty":"EC","crv":"P-256","x":"AA","x":"AA"}]})";
  Result<JwkSet> set = ParseJwkSet(text);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  ASSERT_EQ(set->keys.size(), 2u);
  EXPECT_EQ(set->keys[0].kid(), "ed");
  EXPECT_EQ(set->keys[1].kty(), KeyType::kEc);
  ASSERT_EQ(set->skipped.size(), 3u);
  EXPECT_NE(set->skipped[0].Message().find("symmetric"), std::string::npos);
  EXPECT_NE(set->skipped[1].Message().find("too small"), std::string::npos);
  EXPECT_NE(set->skipped[2].Message().find("repeated"), std::string::npos);

  Result<JwkSet> again = ParseJwkSet(json::Serialize(JwkSetJSON(set->keys)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->keys.size(), 2u);
  EXPECT_TRUE(again->skipped.empty());

  EXPECT_TRUE(ParseJwkSet(R"({"keys":[]})")->keys.empty());
  for (const char* bad : {R"({})", R"({"keys":{}})", R"({"keys":[],"keys":[]})", R"([])", R"({"keys":[1,)"}) {
    EXPECT_FALSE(ParseJwkSet(bad).ok()) << bad;
  }
}

TEST(JwkTest, PemKeysMeetTheSameRules) {
  auto pem = [](EVP_PKEY* k, bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv) {
      PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, k);
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  };
  for (const char* kind : {"RSA-2048", "P-384", "Ed25519"}) {
    SCOPED_TRACE(kind);
    EVP_PKEY* raw = testkeys::Raw(kind).get();
    Result<Jwk> priv = ParsePemKey(pem(raw, true), {.kid = "pem", .alg = "", .use = ""});
    ASSERT_TRUE(priv.ok()) << priv.error().Message();
    EXPECT_TRUE(priv->has_private());
    EXPECT_EQ(priv->kid(), "pem");
    Result<Jwk> pub = ParsePemKey(pem(raw, false));
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    EXPECT_FALSE(pub->has_private());
  }
  Result<Jwk> weak = ParsePemKey(pem(testkeys::Raw("RSA-1024").get(), true));
  ASSERT_FALSE(weak.ok());
  EXPECT_NE(weak.error().Message().find("too small"), std::string::npos);
  EXPECT_FALSE(ParsePemKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").ok());
}

}  // namespace
}  // namespace lib::jose
