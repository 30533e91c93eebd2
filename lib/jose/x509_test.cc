#include "lib/jose/x509.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>

#include "lib/jose/signature.h"
#include "lib/jose/test_keys.h"

namespace lib::jose {
namespace {

// A self-signed DER certificate for key.
std::string Certificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  const bool hashes_itself = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
  EXPECT_GT(X509_sign(cert, key, hashes_itself ? nullptr : EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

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
  EXPECT_FALSE(CertificatePublicKey(der + "x").ok());
  EXPECT_FALSE(CertificatePublicKey(der.substr(0, der.size() - 1)).ok());
  EXPECT_FALSE(CertificatePublicKey("not a certificate").ok());
  EXPECT_FALSE(CertificatePublicKey("").ok());
  // The certificate itself is fine; its key is too weak for our rules.
  Result<std::shared_ptr<EVP_PKEY>> weak = CertificatePublicKey(Certificate(testkeys::Raw("RSA-1024").get()));
  ASSERT_TRUE(weak.ok()) << weak.error().Message();
  Result<Jwk> key = JwkFromKey(*weak);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().Message().find("too small"), std::string::npos);
}

}  // namespace
}  // namespace lib::jose
