/*
 * Pins the root bundle to a fixed list, so that adding, dropping, swapping or reordering a
 * certificate fails a test. Each PEM text is decoded with OpenSSL and compared with the expected
 * names, serial and fingerprint, and then the table's own subject and serial texts are compared
 * with the decoded values. A second test covers the joined text, checking both its exact content
 * and that a PEM reader finds every certificate in it. A deliberate change to the bundle has to be
 * matched in kWant, at the same position.
 */
#include "lib/pellixtls/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <iterator>
#include <string>

namespace lib::pellixtls {
namespace {

// What the tests compare of one parsed certificate; all fields stay empty when parsing fails.
struct CertInfo {
  std::string common_name, organisation, country;
  std::string serial;       // decimal
  std::string fingerprint;  // SHA-256 of the DER bytes, lower-case hex
};

// Decodes the first certificate in pem. The BIO only reads the caller's memory, so pem must
// outlive the parsing, and the X509 is an independent object that remains usable after the BIO is
// freed.
CertInfo describe(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Returning empty fields turns an unreadable certificate into failed comparisons in the caller
  // instead of a null dereference here.
  if (cert == nullptr) return {};
  auto field = [&](int nid) {
    // Zero-filled, so a subject without the requested field yields an empty string. Values longer
    // than 255 characters would be cut to fit the terminator.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    return std::string(buf);
  };
  CertInfo info{field(NID_commonName), field(NID_organizationName), field(NID_countryName), "", ""};
  // Serials here run to 45 decimal digits, far beyond a 64-bit integer, so the conversion goes
  // through a BIGNUM.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);
  info.serial = dec;
  // BN_bn2dec allocates the text with OpenSSL's allocator, so it must be released with the
  // matching call, after info.serial has taken its copy.
  OPENSSL_free(dec);
  BN_free(bn);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Hashes the DER encoding, so line breaks or other PEM formatting don't affect the fingerprint.
  // n receives the digest length, 32 for SHA-256.
  X509_digest(cert, EVP_sha256(), md, &n);
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, then the low half: the byte 0xce gives 12 and 14, hence "ce". Two digits
    // per byte keep leading zeros, so the result has 64 characters.
    info.fingerprint += kHex[md[i] >> 4];
    info.fingerprint += kHex[md[i] & 15];
  }
  X509_free(cert);
  return info;
}

// The published roots, in the bundle's order: common name, organisation,
// serial and the SHA-256 fingerprint of the certificate. The four GTS roots
// appear twice, as two certificates with different serials.
struct Want {
  const char* common_name;
  const char* organisation;
  const char* serial;
  const char* fingerprint;
};
// The position matters, as entry i is compared with root i of the bundle.
const Want kWant[] = {
      {"Amazon Root CA 3", "Amazon", "143266986699090766294700635381230934788665930",
       "18ce6cfe7bf14e60b2e347b8dfe868cb31d02ebb3ada271569f50343b46db3a4"},
      {"Amazon Root CA 2", "Amazon", "143266982885963551818349160658925006970653239",
       "1ba5b2aa8c65401a82960118f80bec4f62304d83cec4713a19c39c011ea46db4"},
      {"Amazon Root CA 1", "Amazon", "143266978916655856878034712317230054538369994",
       "8ecde6884f3d87b1125ba31ac3fcb13d7016de7f57cc904fe1cb97c6ae98196e"},
      {"Amazon Root CA 4", "Amazon", "143266989758080763974105200630763877849284878",
       "e35d28419ed02025cfa69038cd623962458da5c695fbdea3c22b0bfb25897092"},
      {"ISRG Root X2", "Internet Security Research Group", "87493402998870891108772069816698636114",
       "69729b8e15a86efc177a57afb7171dfc64add28c2fca8cf1507e34453ccb1470"},
      {"ISRG Root X1", "Internet Security Research Group", "172886928669790476064670243504169061120",
       "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6"},
      {"DigiCert Assured ID Root CA", "DigiCert Inc", "17154717934120587862167794914071425081",
       "3e9099b5015e8f486c00bcea9d111ee721faba355a89bcf1df69561e3dc6325c"},
      {"DigiCert Assured ID Root G2", "DigiCert Inc", "15385348160840213938643033620894905419",
       "7d05ebb682339f8c9451ee094eebfefa7953a114edb2f44949452fab7d2fc185"},
      {"DigiCert Assured ID Root G3", "DigiCert Inc", "15459312981008553731928384953135426796",
       "7e37cb8b4c47090cab36551ba6f45db840680fba166a952db100717f43053fc2"},
      {"DigiCert Global Root CA", "DigiCert Inc", "10944719598952040374951832963794454346",
       "4348a0e9444c78cb265e058d5e8944b4d84f9662bd26db257f8934a443c70161"},
      {"DigiCert Global Root G2", "DigiCert Inc", "4293743540046975378534879503202253541",
       "cb3ccbb76031e5e0138f8dd39a23f9de47ffc35e43c1144cea27d46a5ab1cb5f"},
      {"DigiCert Global Root G3", "DigiCert Inc", "7089244469030293291760083333884364146",
       "31ad6648f8104138c738f39ea4320133393e3a18cc02296ef97c2ac9ef6731d0"},
      {"DigiCert High Assurance EV Root CA", "DigiCert Inc", "3553400076410547919724730734378100087",
       "7431e5f4c3c1ce4690774f0b61e05440883ba9a01ed00ba6abd7806ed3b118cf"},
      {"DigiCert Trusted Root G4", "DigiCert Inc", "7451500558977370777930084869016614236",
       "552f7bdcf1a7af9e6ce672017f4f12abf77240c78e761ac203d1d9d20ac89988"},
      {"GTS Root R4", "Google Trust Services LLC", "159662532700760215368942768210",
       "349dfa4058c5e263123b398ae795573c4e1313c83fe68f93556cd5e8031b3c7d"},
      {"GTS Root R1", "Google Trust Services LLC", "159662320309726417404178440727",
       "d947432abde7b7fa90fc2e6b59101b1280e0e1c7e4e40fa3c6887fff57a7f4cf"},
      {"GTS Root R2", "Google Trust Services LLC", "159662449406622349769042896298",
       "8d25cd97229dbf70356bda4eb3cc734031e24cf00fafcfd32dc76eb5841c7ea8"},
      {"GTS Root R3", "Google Trust Services LLC", "159662495401136852707857743206",
       "34d8a73ee208d9bcdb0d956520934b4e40e69482596e8b6f73c8426b010a6f48"},
      {"GTS Root R4", "Google Trust Services LLC", "146587176229350439916519468929765261721",
       "71cca5391f9e794b04802530b363e121da8a3043bb26662fea4dca7fc951a4bd"},
      {"GTS Root R1", "Google Trust Services LLC", "146587175971765017618439757810265552097",
       "2a575471e31340bc21581cbd2cf13e158463203ece94bcf9d3cc196bf09a5472"},
      {"GTS Root R2", "Google Trust Services LLC", "146587176055767053814479386953112547951",
       "c45d7bb08e6d67e62e4235110b564e5f78fd92ef058c840aea4e6455d7585c60"},
      {"GTS Root R3", "Google Trust Services LLC", "146587176140553309517047991083707763997",
       "15d5b8774619ea7d54ce1ca6d0b0c403e037a917f131e8a04e1e6b7a71babce5"},
};

TEST(TrustedRootsTest, BundleIsExactlyThePublishedRoots) {
  const std::span<const TrustedRoot> roots = TrustedRoots();
  // Has to stop the test on a mismatch, because the loop runs to roots.size() and would index past
  // the end of kWant if the bundle were longer.
  ASSERT_EQ(roots.size(), std::size(kWant)) << "a root is missing or one too many";
  for (size_t i = 0; i < roots.size(); ++i) {
    const Want& w = kWant[i];
    // The serial is part of the trace because a common name such as "GTS Root R1" occurs twice and
    // would not identify the failing entry.
    SCOPED_TRACE(std::string(w.common_name) + " " + w.serial);
    const CertInfo got = describe(roots[i].pem);
    EXPECT_EQ(got.common_name, w.common_name);
    EXPECT_EQ(got.organisation, w.organisation);
    EXPECT_EQ(got.country, "US");
    EXPECT_EQ(got.serial, w.serial);
    EXPECT_EQ(got.fingerprint, w.fingerprint);
    // The entry's own texts name the same certificate.
    EXPECT_EQ(roots[i].subject, "CN=" + got.common_name + ",O=" + got.organisation + ",C=US");
    EXPECT_EQ(roots[i].serial, got.serial);
  }
}

TEST(TrustedRootsTest, BundleHoldsEveryRootInOrder) {
  std::string expected;
  // The texts are joined without a separator, so each must bring its own final line break;
  // otherwise an END line would run into the next BEGIN line.
  for (const TrustedRoot& root : TrustedRoots()) expected += root.pem;
  EXPECT_EQ(TrustedRootsPEM(), expected);
  // Every root parses out of the joined text.
  BIO* bio = BIO_new_mem_buf(expected.data(), static_cast<int>(expected.size()));
  size_t parsed = 0;
  // The reader returns null at the end of the input and also at a block it can't parse. Either way
  // the loop ends, and the count below tells the two apart.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++parsed;
  }
  BIO_free(bio);
  EXPECT_EQ(parsed, std::size(kWant));
}

}  // namespace
}  // namespace lib::pellixtls
