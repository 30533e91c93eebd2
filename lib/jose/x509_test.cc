/*
 * Checks that certificates carrying RSA, EC and Ed25519 keys yield public Jwks of the expected
 * type, and that input other than exactly one certificate is refused. The fixture makes each
 * certificate from a test key, so the extracted key can be set against a known signer.
 */
#include "lib/jose/x509.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/jose/keys_fixture_test.h"
#include "lib/jose/signature.h"

namespace lib::jose {
namespace {

using testkeys::Certificate;

TEST(X509Test, LeafKeysBecomeJwks) {
  struct Case {
    const char* kind;
    KeyType kty;
    Algorithm alg;
  };
  for (const Case& c : {Case{"RSA-2048", KeyType::kRsa, Algorithm::kRS256}, Case{"P-384", KeyType::kEc, Algorithm::kES384},
                        Case{"Ed25519", KeyType::kOkp, Algorithm::kEdDSA}}) {
    SCOPED_TRACE(c.kind);
    const Jwk signer = testkeys::Private(c.kind);
    Result<std::shared_ptr<EVP_PKEY>> pub = CertificatePublicKey(Certificate(signer.pkey()));
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    Result<Jwk> key = JwkFromKey(*pub, {.kid = "", .alg = std::string(AlgorithmName(c.alg)), .use = "sig"});
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(key->kty(), c.kty);
    EXPECT_FALSE(key->has_private());
    Result<std::string> sig = Sign(c.alg, signer, "input");
    ASSERT_TRUE(sig.ok());
    EXPECT_FALSE(VerifySignature(c.alg, *key, "input", *sig));
  }
}

TEST(X509Test, RefusesWhatIsNotOneCertificateOfAnAcceptableKey) {
  const std::string der = Certificate(testkeys::Raw("P-256").get());
  // The parse itself succeeds here; the check for bytes after the certificate refuses it.
  EXPECT_FALSE(CertificatePublicKey(der + "x").ok());
  // One byte short, so the outer DER length promises more than there is.
  EXPECT_FALSE(CertificatePublicKey(der.substr(0, der.size() - 1)).ok());
  EXPECT_FALSE(CertificatePublicKey("not a certificate").ok());
  EXPECT_FALSE(CertificatePublicKey("").ok());
  // The certificate itself is fine; its key is too weak for our rules.
  Result<std::shared_ptr<EVP_PKEY>> weak = CertificatePublicKey(Certificate(testkeys::Raw("RSA-1024").get()));
  // Extraction succeeds because CertificatePublicKey applies no size rule; JwkFromKey does.
  ASSERT_TRUE(weak.ok()) << weak.error().Message();
  Result<Jwk> key = JwkFromKey(*weak);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().Message().find("too small"), std::string::npos);
}

}  // namespace
}  // namespace lib::jose
