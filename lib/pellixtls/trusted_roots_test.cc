#include "lib/pellixtls/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>

namespace lib::pellixtls {
namespace {

struct CertInfo {
  std::string subject;
  std::string serial;
};

CertInfo describe(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  auto field = [&](int nid) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    return std::string(buf);
  };
  CertInfo info;
  info.subject = "CN=" + field(NID_commonName) + ",O=" + field(NID_organizationName) + ",C=" + field(NID_countryName);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);
  info.serial = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  X509_free(cert);
  return info;
}

TEST(TrustedRootsTest, EachRootIsTheCertificateItsEntryNames) {
  std::set<std::string> seen;
  for (const TrustedRoot& root : TrustedRoots()) {
    CertInfo info = describe(root.pem);
    EXPECT_EQ(info.subject, root.subject);
    EXPECT_EQ(info.serial, root.serial) << root.subject;
    EXPECT_TRUE(seen.insert(std::string(root.serial)).second) << "repeated root " << root.subject;
  }
  EXPECT_FALSE(TrustedRoots().empty());
}

TEST(TrustedRootsTest, BundleHoldsEveryRootInOrder) {
  std::string expected;
  for (const TrustedRoot& root : TrustedRoots()) expected += root.pem;
  EXPECT_EQ(TrustedRootsPEM(), expected);
  EXPECT_NE(TrustedRootsPEM().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace lib::pellixtls
