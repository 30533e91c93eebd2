/*
 * Checks the bootstrap text by feeding it to the runtime's decoder and TLS builders instead of
 * comparing strings. Each test gets a fresh temporary folder with a full set of stack
 * certificates, and expected certificate values are read back from that folder. One test deletes a
 * key to exercise the error path.
 */
#include "testing/devstack/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/wendle/bootstrap.h"
#include "lib/wendle/plugin.h"
#include "lib/wendle/socket_config.h"
#include "lib/wendle/tls_config.h"
#include "testing/devstack/certs.h"
#include "testing/devstack/stack_folder.h"

namespace ambry::testing::devstack {
namespace {

class LocalBootstrapTest : public ::testing::Test {
 protected:
  LocalBootstrapTest() {
    // mkdtemp overwrites the X's in place, so it needs a writable string, not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "devstack-bootstrap.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the certificates
    // were written.
    EXPECT_FALSE(WriteStackCerts(dir_));
  }
  ~LocalBootstrapTest() override { std::filesystem::remove_all(dir_); }

  // Gives the certificate, or with key set the private key, as PEM text. A failed read marks the
  // test failed and yields an empty string, since a function returning a value can't use ASSERT.
  std::string file(std::string_view stem, bool key = false) {
    lib::Result<std::string> text = ReadFile(key ? KeyPath(dir_, stem) : CertPath(dir_, stem));
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }

  std::string dir_;
  // In order ostrel, broker, control, api. The four differ so that a port written to the wrong
  // field shows up.
  const StackPorts ports_{4101, 4102, 4103, 4104};
};

// The runtime's own decoder reads every field the stack sets.
TEST_F(LocalBootstrapTest, RuntimeDecodesEveryField) {
  // The quotes in the token check that it is escaped on writing and restored on decoding.
  lib::Result<std::string> text = LocalBootstrap(dir_, ports_, "session-\"1\"");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  lib::Result<lib::wendle::Bootstrap> b = lib::wendle::DecodeBootstrap(*text);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  const std::string ca_path = CertPath(dir_, kCA);

  EXPECT_EQ(b->Context.PackageName, "ambry-vyx");
  ASSERT_TRUE(b->Context.OstrelContext.has_value());
  const lib::wendle::OstrelContext& o = *b->Context.OstrelContext;
  EXPECT_EQ(o.ApiEndpoint, "https://127.0.0.1:4101");
  // The record holds Base64, so equality with the PEM file shows that the decoder undid it.
  EXPECT_EQ(o.Ca, file(kCA));
  EXPECT_EQ(o.SessionToken, "session-\"1\"");
  ASSERT_TRUE(o.SslConfig.has_value());
  EXPECT_EQ(o.SslConfig->CaTrustStore, "ostrel");
  EXPECT_EQ(o.SslConfig->SslRootCAPath, ca_path);
  EXPECT_TRUE(o.SslConfig->EnableOstreldSsl);
  EXPECT_TRUE(o.SslConfig->SslVerifyServerCert);
  EXPECT_TRUE(o.SslConfig->SslVerifyServerName);
  EXPECT_EQ(o.SslConfig->SslVersionsForClient, "tls1.2,tls1.3");
  EXPECT_EQ(o.SslConfig->CaTrustStorePath, "");

  ASSERT_TRUE(b->IPCBrokerClientConfig.has_value());
  EXPECT_EQ(b->IPCBrokerClientConfig->Port, 4102);
  EXPECT_EQ(b->IPCBrokerClientConfig->Transport, "tcp");

  EXPECT_EQ(b->ServerConfiguration.Port, 4103);
  EXPECT_EQ(b->ServerConfiguration.TlsCertificate, file(kControl));
  EXPECT_EQ(b->ServerConfiguration.TlsPrivateKey, file(kControl, true));
  EXPECT_EQ(b->ServerConfiguration.TlsClientCA, file(kClientCA));

  ASSERT_TRUE(b->PackageServerDataPlaneConfig.has_value());
  lib::Result<std::map<std::string, lib::wendle::NetAddr>> addrs =
      lib::wendle::transformPackageServerDataPlaneConfig(*b->PackageServerDataPlaneConfig);
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  EXPECT_EQ(*addrs, (std::map<std::string, lib::wendle::NetAddr>{{"ambry-vyx", {"tcp", "127.0.0.1:4104"}}}));

  ASSERT_TRUE(b->PackageServerDataPlaneTLS.has_value());
  const lib::wendle::PackageServerDataPlaneTLS& tls = *b->PackageServerDataPlaneTLS;
  EXPECT_EQ(tls.CertificateBundle.CertificateChain, file(kDataPlane));
  EXPECT_EQ(tls.CertificateBundle.PrivateKey, file(kDataPlane, true));
  EXPECT_EQ(tls.CertificateBundle.RootCACertificate, file(kCA));
  EXPECT_EQ(tls.CertificateBundleFile, ca_path);
  EXPECT_EQ(b->LogLevelConfig, "info");
}

// The runtime builds its control and data-plane TLS settings from it.
TEST_F(LocalBootstrapTest, RuntimeAcceptsTheCertificates) {
  lib::Result<std::string> text = LocalBootstrap(dir_, ports_, "s");
  ASSERT_TRUE(text.ok());
  lib::Result<lib::wendle::Bootstrap> b = lib::wendle::DecodeBootstrap(*text);
  ASSERT_TRUE(b.ok());
  lib::Result<lib::wendle::ServerTLSConfig> control = lib::wendle::controlPlaneTLSServerConfig(b->ServerConfiguration);
  EXPECT_TRUE(control.ok()) << control.error().Message();
  lib::wendle::PluginContext pc;
  // The context holds the settings by shared pointer, so the decoded ones are copied into a new
  // object.
  pc.DataPlaneTLS = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>(*b->PackageServerDataPlaneTLS);
  lib::Result<lib::wendle::ServerTLSConfig> data = lib::wendle::DataPlaneTLSServerConfig(pc);
  EXPECT_TRUE(data.ok()) << data.error().Message();
}

TEST_F(LocalBootstrapTest, MissingCertificateNamesTheFile) {
  // Only this key is removed; the files read before it are still there, so the build gets as far
  // as the data-plane key and must name it in the error.
  std::filesystem::remove(KeyPath(dir_, kDataPlane));
  lib::Result<std::string> text = LocalBootstrap(dir_, ports_, "s");
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Message().find(KeyPath(dir_, kDataPlane)), std::string::npos) << text.error().Message();
}

}  // namespace
}  // namespace ambry::testing::devstack
