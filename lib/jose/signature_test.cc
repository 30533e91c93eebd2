/*
 * Checks signing and verifying from two sides: what Sign makes must verify and have the exact
 * expected size, and what OpenSSL makes directly must be accepted only in the algorithm's own
 * form. SignRaw supplies the second kind, since Sign cannot produce DER or a foreign padding or
 * salt. Key rules are tried through CheckKeyFits and again through VerifySignature, to show that
 * an unfit key is not reported as a bad signature. A true Error is a failure, so EXPECT_FALSE on
 * such a call means it succeeded.
 */
#include "lib/jose/signature.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <string>

#include "lib/jose/keys_fixture_test.h"

namespace lib::jose {
namespace {

// Plain bytes to sign as far as these tests go: nothing here parses the text, and it serves all
// the algorithms alike.
constexpr std::string_view kInput = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0";

// Signs input with OpenSSL directly (DER for ECDSA), with an RSA padding
// and salt length of the test's choosing.
std::string SignRaw(EVP_PKEY* key, const EVP_MD* md, int padding = 0, int salt = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
  // Zero leaves OpenSSL's default alone, which the EC callers need because RSA padding cannot be
  // set on their keys.
  if (padding != 0) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, padding), 1);
    // The salt length is valid in PSS mode only, so for PKCS #1 v1.5 the salt argument is ignored.
    if (padding == RSA_PKCS1_PSS_PADDING) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt), 1);
    }
  }
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kInput.data()), kInput.size()), 1);
  std::string out(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(kInput.data()), kInput.size()),
            1);
  // The first call gave an upper bound, and a DER signature is often shorter. Without the cut,
  // trailing zero bytes would stay in the result.
  out.resize(len);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(SignatureTest, EveryAlgorithmSignsAndVerifies) {
  struct Case {
    Algorithm alg;
    const char* kind;
    size_t size;  // of the signature
  };
  // An RSA signature is as long as the modulus, so 2048 bits give 256 bytes whatever the digest.
  // ECDSA gives twice the curve's width, 2 * 66 = 132 on P-521. PS512 fits a 2048-bit key because
  // PSS needs 64 bytes of digest, 64 of salt and 2 more, 130 in all.
  const Case cases[] = {
      {Algorithm::kRS256, "RSA-2048", 256}, {Algorithm::kRS384, "RSA-2048", 256}, {Algorithm::kRS512, "RSA-3072", 384},
      {Algorithm::kPS256, "RSA-2048", 256}, {Algorithm::kPS384, "RSA-2048", 256}, {Algorithm::kPS512, "RSA-2048", 256},
      {Algorithm::kES256, "P-256", 64},     {Algorithm::kES384, "P-384", 96},     {Algorithm::kES512, "P-521", 132},
      {Algorithm::kEdDSA, "Ed25519", 64},   {Algorithm::kEdDSA, "Ed448", 114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(AlgorithmName(c.alg)) + " " + c.kind);
    const Jwk key = testkeys::Private(c.kind);
    Result<std::string> sig = Sign(c.alg, key, kInput);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    EXPECT_EQ(sig->size(), c.size);
    const Jwk pub = key.Public();
    Error err = VerifySignature(c.alg, pub, kInput, *sig);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(VerifySignature(c.alg, pub, "other input", *sig).Is(ErrBadSignature()));
    // A wrong length is a bad signature as well, not a separate kind of error; the next line
    // appends a single zero byte to test the other direction.
    EXPECT_TRUE(VerifySignature(c.alg, pub, kInput, "").Is(ErrBadSignature()));
    EXPECT_TRUE(VerifySignature(c.alg, pub, kInput, *sig + '\0').Is(ErrBadSignature()));
  }
}

TEST(SignatureTest, KeyMustFitTheAlgorithm) {
  struct Case {
    const char* name;
    Algorithm alg;
    const char* kind;
    KeyMembers members;
    const char* message;
  };
  // In the last three rows the key type is right, so the refusal has to come from the key's own
  // "alg" or "use".
  const Case cases[] = {
      {"HS256 with an RSA key", Algorithm::kHS256, "RSA-2048", {}, "shared secret"},
      {"HS512 with an EC key", Algorithm::kHS512, "P-256", {}, "shared secret"},
      {"ES256 with an RSA key", Algorithm::kES256, "RSA-2048", {}, "needs an EC key on P-256"},
      {"ES256 with a P-384 key", Algorithm::kES256, "P-384", {}, "needs an EC key on P-256"},
      {"ES512 with a P-256 key", Algorithm::kES512, "P-256", {}, "needs an EC key on P-521"},
      {"RS256 with an EC key", Algorithm::kRS256, "P-256", {}, "needs an RSA key"},
      {"PS256 with an Ed25519 key", Algorithm::kPS256, "Ed25519", {}, "needs an RSA key"},
      {"EdDSA with an EC key", Algorithm::kEdDSA, "P-256", {}, "needs an OKP key"},
      {"RS256 with a key for RS384", Algorithm::kRS256, "RSA-2048", {.kid = "", .alg = "RS384", .use = ""}, "for RS384, not RS256"},
      {"PS256 with a key for RS256", Algorithm::kPS256, "RSA-2048", {.kid = "", .alg = "RS256", .use = ""}, "for RS256, not PS256"},
      {"a key for encryption", Algorithm::kRS256, "RSA-2048", {.kid = "", .alg = "", .use = "enc"}, "use is \"enc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Jwk key = testkeys::Private(c.kind, c.members);
    // The key has its private part, so signing is refused for the same reason as verifying and
    // both give the same message.
    for (KeyOperation op : {KeyOperation::kVerify, KeyOperation::kSign}) {
      Error err = CheckKeyFits(key, c.alg, op);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    }
    // Refused before any signature work: not a bad signature.
    Error err = VerifySignature(c.alg, key, kInput, std::string(64, 'x'));
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.Is(ErrBadSignature()));
  }
  const Jwk matching = testkeys::Private("RSA-2048", {.kid = "", .alg = "RS256", .use = "sig"});
  EXPECT_FALSE(CheckKeyFits(matching, Algorithm::kRS256, KeyOperation::kVerify));
  // Public() drops the private part, which signing needs, although type, "alg" and "use" all still
  // fit.
  EXPECT_TRUE(CheckKeyFits(matching.Public(), Algorithm::kRS256, KeyOperation::kSign));
}

TEST(SignatureTest, KeyOperationsAreHonoured) {
  const std::string pub = testkeys::RsaPublicJSON(testkeys::Raw("RSA-2048").get());
  auto with_ops = [&pub](const std::string& ops) {
    // Cuts the closing brace off the public JWK, adds the "key_ops" member and closes the object
    // again. The argument is raw JSON, so a test can pass an empty list too.
    Result<Jwk> k = ParseJwk(pub.substr(0, pub.size() - 1) + R"(,"key_ops":)" + ops + "}");
    EXPECT_TRUE(k.ok());
    return std::move(*k);
  };
  EXPECT_FALSE(CheckKeyFits(with_ops(R"(["verify"])"), Algorithm::kRS256, KeyOperation::kVerify));
  EXPECT_TRUE(CheckKeyFits(with_ops(R"(["sign"])"), Algorithm::kRS256, KeyOperation::kVerify));
  // A list that is present but empty permits no operation, unlike a key without the member.
  EXPECT_TRUE(CheckKeyFits(with_ops("[]"), Algorithm::kRS256, KeyOperation::kVerify));
}

TEST(SignatureTest, EcdsaTakesOnlyTheFixedLengthForm) {
  struct Case {
    Algorithm alg;
    const char* kind;
  };
  for (const Case& c : {Case{Algorithm::kES256, "P-256"}, Case{Algorithm::kES384, "P-384"},
                        Case{Algorithm::kES512, "P-521"}}) {
    SCOPED_TRACE(c.kind);
    const Jwk key = testkeys::Private(c.kind);
    // Uses the algorithm's own digest, so the signature is valid and its encoding is the one thing
    // that differs from what JWS expects.
    const std::string der = SignRaw(key.pkey(), DigestOf(c.alg));
    // The same signature in the DER form other protocols use.
    EXPECT_TRUE(VerifySignature(c.alg, key, kInput, der).Is(ErrBadSignature()));
    Result<std::string> raw = Sign(c.alg, key, kInput);
    ASSERT_TRUE(raw.ok());
    EXPECT_FALSE(VerifySignature(c.alg, key, kInput, *raw));
    // One byte short here and one zero byte too many in front on the next line. The zero would
    // leave R's value unchanged if it were read as a longer number, so the exact length check is
    // what refuses it.
    EXPECT_TRUE(VerifySignature(c.alg, key, kInput, raw->substr(1)).Is(ErrBadSignature()));
    EXPECT_TRUE(VerifySignature(c.alg, key, kInput, '\0' + *raw).Is(ErrBadSignature()));
  }
}

TEST(SignatureTest, RsaPaddingAndSaltMustBeTheAlgorithms) {
  const Jwk key = testkeys::Private("RSA-2048");
  struct Case {
    const char* name;
    Algorithm alg;
    int padding;
    int salt;
    bool verifies;
  };
  // With SHA-256 the digest and the required salt are both 32 bytes. On a 2048-bit key the longest
  // salt is 256 - 32 - 2 = 222 bytes, a valid PSS signature that PS256 still refuses. The two PKCS
  // #1 v1.5 rows show that the same kind of signature passes or fails by the algorithm it is
  // checked under.
  const Case cases[] = {
      {"PS256 with salt of the digest's length", Algorithm::kPS256, RSA_PKCS1_PSS_PADDING, 32, true},
      {"PS256 with no salt", Algorithm::kPS256, RSA_PKCS1_PSS_PADDING, 0, false},
      {"PS256 with the longest salt", Algorithm::kPS256, RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_MAX, false},
      {"PKCS1 v1.5 labelled PS256", Algorithm::kPS256, RSA_PKCS1_PADDING, 0, false},
      {"PSS labelled RS256", Algorithm::kRS256, RSA_PKCS1_PSS_PADDING, 32, false},
      {"PKCS1 v1.5 as RS256", Algorithm::kRS256, RSA_PKCS1_PADDING, 0, true},
  };
  for (const Case& c : cases) {
    // SHA-256 is used for all the rows, so padding and salt are the only differences between the
    // signatures.
    const std::string sig = SignRaw(key.pkey(), EVP_sha256(), c.padding, c.salt);
    Error err = VerifySignature(c.alg, key, kInput, sig);
    // An empty Error means the signature verified, so its negation can be compared with the
    // expected outcome directly.
    EXPECT_EQ(!err, c.verifies) << c.name << ": " << err.Message();
  }
}

}  // namespace
}  // namespace lib::jose
