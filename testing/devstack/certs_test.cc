#include "testing/devstack/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/broker_standin.h"
#include "testing/devstack/stack_folder.h"
#include "testing/https_client.h"
#include "testing/ostrel_standin.h"

namespace ambry::testing::devstack {
namespace {

// Lets unique_ptr release an X509 through X509_free, since OpenSSL objects must not go to delete.
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Null both when the file can't be opened and when it holds no readable certificate.
Cert readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

// Whether leaf chains to the authority in ca_path for the purpose given.
bool verifies(const std::string& leaf_path, const std::string& ca_path, int purpose) {
  Cert leaf = readCert(leaf_path);
  Cert ca = readCert(ca_path);
  if (!leaf || !ca) return false;
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca still releases its own at the end.
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediates are passed, so the leaf must be signed by the given authority directly.
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  // The purpose makes the check fail for a server leaf offered as a client, even when its
  // signature is good.
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

bool keyMatches(const std::string& cert_path, const std::string& key_path) {
  Cert cert = readCert(cert_path);
  FILE* f = std::fopen(key_path.c_str(), "r");
  if (!cert || f == nullptr) return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // An unreadable key is null here and gives false; EVP_PKEY_free accepts null.
  const bool ok = key != nullptr && X509_check_private_key(cert.get(), key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

class StackCertsTest : public ::testing::Test {
 protected:
  StackCertsTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devstack-certs.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~StackCertsTest() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StackCertsTest, LeavesChainToTheirAuthorityOnly) {
  ASSERT_FALSE(WriteStackCerts(dir_));
  const std::string ca = CertPath(dir_, kCA);
  const std::string client_ca = CertPath(dir_, kClientCA);
  for (std::string_view stem : {kDataPlane, kControl, kOstrel, kBroker, kPostgres}) {
    SCOPED_TRACE(std::string(stem));
    const std::string cert = CertPath(dir_, stem);
    EXPECT_TRUE(verifies(cert, ca, X509_PURPOSE_SSL_SERVER));
    EXPECT_FALSE(verifies(cert, ca, X509_PURPOSE_SSL_CLIENT));
    // The same purpose passed against ca above, so the authority is what makes this one fail.
    EXPECT_FALSE(verifies(cert, client_ca, X509_PURPOSE_SSL_SERVER));
    Cert c = readCert(cert);
    ASSERT_TRUE(c);
    EXPECT_EQ(X509_check_ip_asc(c.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(c.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_TRUE(keyMatches(cert, KeyPath(dir_, stem)));
  }
  const std::string client = CertPath(dir_, kClient);
  EXPECT_TRUE(verifies(client, client_ca, X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(client, client_ca, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(client, ca, X509_PURPOSE_SSL_CLIENT));
  EXPECT_TRUE(keyMatches(client, KeyPath(dir_, kClient)));
}

TEST_F(StackCertsTest, KeysAreOwnerOnlyAndAuthorityKeysAreNotKept) {
  // A loose umask must not loosen the keys.
  const mode_t old = ::umask(022);
  // The result is kept and the umask restored before any ASSERT, which could leave the test early
  // with the changed umask still set for the process.
  lib::Error err = WriteStackCerts(dir_);
  ::umask(old);
  ASSERT_FALSE(err);
  int keys = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".key")) continue;
    ++keys;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // Masking with 0777 drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(keys, 6);  // five servers and the client; no authority key
  EXPECT_FALSE(std::filesystem::exists(KeyPath(dir_, kCA)));
  EXPECT_FALSE(std::filesystem::exists(KeyPath(dir_, kClientCA)));
}

TEST_F(StackCertsTest, MissingFolderIsAnError) {
  // The server authority is written first, so its label is the one expected in the message.
  lib::Error err = WriteStackCerts(dir_ + "/absent");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("stack authority"), std::string::npos) << err.Message();
}

// The stand-ins serve with the stack's certificates: a client trusting only
// the stack's authority reaches them, one trusting another does not.
TEST_F(StackCertsTest, StandInsServeWithTheStackCertificates) {
  ASSERT_FALSE(WriteStackCerts(dir_));
  auto served = [&](std::string_view stem) {
    CloudFake::Options o;
    o.certs = TlsCerts::Files{CertPath(dir_, kCA), CertPath(dir_, stem), KeyPath(dir_, stem), "", ""};
    return o;
  };
  OstrelStandIn ostrel("c", "", {}, served(kOstrel));
  BrokerStandIn broker("session", served(kBroker));
  const std::string endpoint = ostrel.Endpoint();
  // Takes what follows the last colon, so the colon of a scheme is not mistaken for the port's.
  const int ostrel_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  TlsCerts stack(TlsCerts::Files{CertPath(dir_, kCA), "", "", "", ""});
  TlsCerts other;
  for (int port : {ostrel_port, broker.Port()}) {
    SCOPED_TRACE(port);
    Curl trusting(stack, port, false);
    CurlResponse got = trusting.Get("/v2/discover");
    // code is the transfer's own result, and 0 means that TLS succeeded; the 401 then shows that
    // the server answered a request sent without credentials.
    EXPECT_EQ(got.code, 0) << got.error;
    EXPECT_EQ(got.status, 401);
    Curl stranger(other, port, false);
    // With another authority the transfer itself must fail, before any HTTP status matters.
    EXPECT_NE(stranger.Get("/v2/discover").code, 0);
  }
  EXPECT_EQ(ostrel.CA().ca_file(), CertPath(dir_, kCA));
}

}  // namespace
}  // namespace ambry::testing::devstack
