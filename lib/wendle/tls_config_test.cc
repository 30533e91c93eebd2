/*
 * Checks the TLS settings on two levels: the parsing and loading functions get PEM text and lists
 * directly, while the transports call real HTTPS servers on loopback addresses. The fixtures share
 * one set of test certificates per suite, and OstrelTransportTest starts a fresh server for each
 * test. Most tests walk a table whose empty error string means success. The name checks rely on
 * certificates that do not name the dialled host, so a served call shows that the name was skipped
 * and a refused one that it was checked.
 */
#include "lib/wendle/tls_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/http/server/server.h"
#include "testing/tls_certs.h"

namespace lib::wendle {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened yields an empty string and no failure, so a wrong path shows up
// later as missing PEM data.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string serialOf(const X509Ptr& cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  // OpenSSL allocates the decimal text, so it is copied into a std::string and then released with
  // OPENSSL_free.
  char* dec = BN_bn2dec(bn);
  std::string out = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// Counts the objects loaded into the store so far. The list still belongs to the store and must
// not be freed here.
int poolSize(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

class TlsConfigTest : public ::testing::Test {
 protected:
  // Runs once per suite and not per test. OstrelTransportTest inherits it and so gets a set of its
  // own, after the previous suite has deleted its set and cleared the shared pointer.
  static void SetUpTestSuite() { certs_ = new ambry::testing::TlsCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static const ambry::testing::TlsCerts& certs() { return *certs_; }
  static std::string ca() { return readFile(certs_->ca_file()); }
  static std::string otherCa() { return readFile(certs_->other_ca_file()); }
  static inline ambry::testing::TlsCerts* certs_ = nullptr;
};

TEST_F(TlsConfigTest, ServerConfigurations) {
  const std::string cert = readFile(certs().server_cert()), key = readFile(certs().server_key());
  // The client's key is a valid key that does not belong to the server certificate, which is what
  // the mismatch case needs.
  const std::string other_key = readFile(certs().client_key());
  struct Case {
    const char* name;
    ServerConfiguration config;
    // Empty when the configuration must be accepted, otherwise a part of the expected message.
    std::string error;
  } cases[] = {
      {"complete", {1, cert, ca() + otherCa(), key}, ""},
      {"CA holding only a key", {1, cert, key, key}, "unable to add CA pem to cert pool"},
      {"no CA", {1, cert, "", key}, "unable to add CA pem to cert pool"},
      {"key of another certificate", {1, cert, ca(), other_key}, "tls: private key does not match public key"},
      {"no certificate", {1, "", ca(), key}, "tls: failed to find any PEM data in certificate input"},
  };
  for (const Case& c : cases) {
    Result<ServerTLSConfig> got = controlPlaneTLSServerConfig(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(got->RequireClientCert);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // A substring is enough, because the mismatch message goes on with OpenSSL's own reason.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.name;
      // Key material never appears in a message.
      EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("PRIVATE KEY"))) << c.name;
    }
  }

  PluginContext pc;
  // A fresh PluginContext has no DataPlaneTLS, so the call must fail before it looks at a bundle.
  EXPECT_EQ(DataPlaneTLSServerConfig(pc).error().Message(),
            "the pluginContext did not receive DataPlaneTLS configuration from the supervisor");
  auto tls = std::make_shared<PackageServerDataPlaneTLS>();
  tls->CertificateBundle = {cert, key, ca() + otherCa()};
  pc.DataPlaneTLS = tls;
  Result<ServerTLSConfig> data = DataPlaneTLSServerConfig(pc);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  // The same material as for the control endpoint, yet here a client certificate is not demanded.
  EXPECT_FALSE(data->RequireClientCert);
  // The authorities come back as the text that went in, both certificates included: the pool built
  // while checking them leaves no trace in the result.
  EXPECT_EQ(data->ClientCAs, ca() + otherCa());
}

TEST_F(TlsConfigTest, ReadCACertFromBytes) {
  Result<X509Ptr> first = readCACertFromBytes(ca());
  Result<X509Ptr> second = readCACertFromBytes(otherCa());
  ASSERT_TRUE(first.ok() && second.ok());
  // Of two certificates, the last one is the result; other blocks are skipped.
  Result<X509Ptr> both = readCACertFromBytes(ca() + readFile(certs().client_key()) + otherCa());
  ASSERT_TRUE(both.ok());
  // X509_cmp gives 0 for equal certificates, so the result is the second CA, although a private
  // key block stands between the two.
  EXPECT_EQ(X509_cmp(both->get(), second->get()), 0);
  EXPECT_NE(serialOf(*both), "");

  struct Case {
    const char* name;
    std::string pem;
    std::string error;
  } cases[] = {
      {"nothing", "", "no certificates found in provided data"},
      {"a key only", readFile(certs().client_key()), "no certificates found in provided data"},
      {"a block that does not parse", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "failed to parse certificate: "},
  };
  for (const Case& c : cases) {
    // The block that does not parse has proper PEM framing around content that is no certificate.
    // It must be reported as a parse failure and not be taken for the end of the input, which
    // would give the "no certificates found" message.
    Result<X509Ptr> got = readCACertFromBytes(c.pem);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error)) << c.name;
  }
}

TEST(TlsVersionsTest, Range) {
  struct Case {
    const char* list;
    std::pair<int, int> want;
  } cases[] = {
      {"tls1.2", {TLS1_2_VERSION, TLS1_2_VERSION}},
      {"tls1.3,tls1.2", {TLS1_2_VERSION, TLS1_3_VERSION}},
      {" TLS1.2 , Tls1.3 ", {TLS1_2_VERSION, TLS1_3_VERSION}},
      {"tls1.0,,tls1.1", {TLS1_VERSION, TLS1_1_VERSION}},
      {"ssl3", {0, 0}},
      {"", {0, 0}},
  };
  // The lists cover order, blanks with mixed case, an empty item and unknown names. " TLS1.2 ,
  // Tls1.3 " is trimmed and lowered to "tls1.2" and "tls1.3"; "ssl3" matches nothing and leaves
  // both ends at 0.
  for (const Case& c : cases) EXPECT_EQ(getMinMaxTlsVersion(c.list), c.want) << c.list;
}

TEST_F(TlsConfigTest, LoadCerts) {
  const std::string dir = certs().dir();
  {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before loadCerts reads it.
    std::ofstream(dir + "/roots.pem") << ca() << otherCa();
    std::ofstream(dir + "/key.pem") << readFile(certs().client_key());
  }
  // A failed load gives -1, which keeps it apart from an empty pool that loaded without error.
  auto size = [](const Result<std::shared_ptr<X509_STORE>>& r) { return r.ok() ? poolSize(r->get()) : -1; };
  SSLConfiguration both;
  // The mixed case and the blank after the comma also test the splitting of the list.
  both.CaTrustStore = "OS, Ostrel";
  both.SslRootCAPath = dir + "/roots.pem";
  // On systems with a store of their own, "os" is that store; elsewhere the
  // file named for it.
  Result<std::shared_ptr<X509_STORE>> darwin = loadCerts(both, "darwin");
  ASSERT_TRUE(darwin.ok()) << darwin.error().Message();
  // A lower bound, since the number of system roots depends on the machine; the two from the file
  // are certain.
  EXPECT_GE(size(darwin), 2);
  // No path is set for the "os" source yet, so on "linux" it adds nothing and both roots come from
  // the "ostrel" file.
  EXPECT_EQ(size(loadCerts(both, "linux")), 2);
  both.CaTrustStorePath = dir + "/roots.pem";
  // Now both sources name the same file. The store keeps one copy of each certificate, so the
  // count stays at 2 and does not become 4.
  EXPECT_EQ(size(loadCerts(both, "linux")), 2);  // the same two roots

  SSLConfiguration none;
  // Without sources the result is an empty pool and not an error; the PeerChecks test shows what
  // such a pool does to a connection.
  EXPECT_EQ(size(loadCerts(none, "linux")), 0);
  SSLConfiguration missing;
  missing.CaTrustStore = "ostrel";
  missing.SslRootCAPath = dir + "/nope.pem";
  EXPECT_THAT(loadCerts(missing, "linux").error().Message(), HasSubstr("tls failed to read cert file: "));
  // This file opens and holds valid PEM, but no certificate, so the failure moves from reading to
  // appending.
  missing.SslRootCAPath = dir + "/key.pem";
  EXPECT_EQ(loadCerts(missing, "linux").error().Message(), "tls failed to append cert to pool");
}

// Calls to a real HTTPS server whose certificate the first test CA issued
// for 127.0.0.1 and localhost.
class OstrelTransportTest : public TlsConfigTest {
 protected:
  void SetUp() override {
    lib::http::server::Settings s;
    // A loopback address that the certificate does not name. Calls to it succeed under a verifying
    // configuration just because a loopback literal skips the name check.
    s.host = "127.0.0.2";
    s.certificate_file = certs().server_cert();
    s.key_file = certs().server_key();
    s.io_threads = 1;
    s.workers = 2;
    server_ = std::make_unique<lib::http::server::Server>(s, [](lib::http::ResponseWriter& w, lib::http::Request&) {
      (void)w.Write("pong");
    });
    // Start returns an Error, which is false on success.
    ASSERT_FALSE(server_->Start());
    const std::string dir = certs().dir();
    std::ofstream(dir + "/ostrel-roots.pem") << ca();
    ca_path_ = dir + "/ostrel-roots.pem";
    // Has to come after ca_path_ is set, because verifying() copies the path into the
    // configuration.
    verifying_ = verifying();
  }
  void TearDown() override { (void)server_->Shutdown(); }

  // Makes a new transport for each call, so a case is judged by its own configuration. A failure
  // to build the transport and a failure of the call come back the same way, and the tests tell
  // them apart by the message.
  Result<std::string> call(TransportProvider& p, const SSLConfiguration* config, const std::string& host,
                           std::string_view ostrel_ca = {}) {
    Result<lib::http::RoundTripperPtr> t = p.CreateForOstrelAPI(config, ostrel_ca);
    if (!t.ok()) return t.error();
    lib::http::ClientRequest req;
    req.method = "GET";
    req.url = "https://" + host + ":" + std::to_string(server_->Port()) + "/";
    Result<lib::http::ClientResponse> r = (*t)->RoundTrip(req);
    if (!r.ok()) return r.error();
    return r->body;
  }

  // The strictest configuration, with the test CA as its single root. The cases copy it and change
  // one setting, so a different outcome can be traced to that setting.
  SSLConfiguration verifying() const {
    SSLConfiguration c;
    c.EnableOstreldSsl = true;
    c.CaTrustStore = "ostrel";
    c.SslRootCAPath = ca_path_;
    c.SslVerifyServerCert = true;
    c.SslVerifyServerName = true;
    return c;
  }

  std::unique_ptr<lib::http::server::Server> server_;
  std::string ca_path_;
  SSLConfiguration verifying_;
};

TEST_F(OstrelTransportTest, PeerChecks) {
  // "127.0.0.2" is not among the certificate's names.
  TransportProvider p;
  SSLConfiguration empty_pool = verifying();
  // With no source listed, loadCerts succeeds with an empty pool, so the failure has to come from
  // the handshake and not from building the transport.
  empty_pool.CaTrustStore = "";
  SSLConfiguration pinned = verifying();
  // One carried name is enough: the certificate lacks "elsewhere.test" but has "localhost".
  pinned.SslAltNameToCheck = "elsewhere.test, localhost";
  SSLConfiguration pinned_wrong = verifying();
  pinned_wrong.SslCommonNameToCheck = "elsewhere.test";
  SSLConfiguration versions = verifying();
  // Caps the client at TLS 1.1 while the server starts at TLS 1.2, so no common version exists and
  // the handshake fails before a certificate can be judged.
  versions.SslVersionsForClient = "tls1.0,tls1.1";
  SSLConfiguration unverified = verifying();
  unverified.SslVerifyServerCert = false;

  struct Case {
    const char* name;
    const SSLConfiguration* config;
    std::string host;
    // Matters just for the configuration with verification off; the verifying ones take their
    // roots from the configured sources.
    std::string ostrel_ca;
    std::string error;  // empty: "pong"
  } cases[] = {
      {"verified, loopback literal skips the name", &verifying_, "127.0.0.2", "", ""},
      {"empty pool fails every server", &empty_pool, "127.0.0.2", "", "tls failed to verify certificates"},
      {"pinned name carried", &pinned, "127.0.0.2", "", ""},
      {"pinned name missing, also on loopback", &pinned_wrong, "127.0.0.2", "",
       "tls failed to verify certificates: the certificate carries none of the names to check"},
      {"versions below the server's lowest", &versions, "127.0.0.2", "", "tls failed to establish connection: "},
      {"unverified but held to the context CA", &unverified, "127.0.0.2", otherCa(),
       "tls failed to verify certificates"},
      {"unverified, context CA matches", &unverified, "127.0.0.2", ca(), ""},
      {"unverified, no context CA: held to the system's roots", &unverified, "127.0.0.2", "",
       "tls failed to verify certificates"},
      {"unresolvable host", &verifying_, "no-such-host.invalid", "", "tls failed to resolve address: "},
  };
  for (const Case& c : cases) {
    Result<std::string> got = call(p, c.config, c.host, c.ostrel_ca);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      // Reading the value of a failed result has to be avoided, and EXPECT_TRUE above does not
      // stop the test.
      if (got.ok()) {
        EXPECT_EQ(*got, "pong") << c.name;
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.name;
      // Holds for certificate, version and resolution failures alike, since OstrelTransport puts
      // the same prefix before each of them.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith("tls failed to establish connection: ")) << c.name;
    }
  }
}

TEST_F(OstrelTransportTest, StandardTransportIgnoresEnvironmentProxy) {
  // Nothing is expected to listen on port 1, so a transport that followed the variable would fail.
  // Both spellings are set because libcurl reads either.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  TransportProvider p;
  SSLConfiguration c = verifying();
  Result<std::string> got = call(p, &c, "127.0.0.2");
  // The variables belong to the whole process, so they are removed before the result is judged and
  // before the next call.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(got.ok()) << got.error().Message();
  // Without the configured dialer the system roots apply, which do not hold
  // the test CA.
  Result<std::string> standard = call(p, nullptr, "127.0.0.2");
  ASSERT_FALSE(standard.ok());
}

}  // namespace
}  // namespace lib::wendle

namespace lib::wendle {
namespace {

TEST_F(OstrelTransportTest, DataPlaneClientVerifiesChainAndName) {
  lib::http::server::Settings s;
  s.certificate_file = certs().server_cert();
  s.key_file = certs().server_key();
  s.io_threads = 1;
  s.workers = 2;
  lib::http::server::Server named(s, [](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("ok"); });
  ASSERT_FALSE(named.Start());
  auto get = [](const lib::http::RoundTripperPtr& t, const std::string& host, int port) {
    lib::http::ClientRequest req;
    req.method = "GET";
    req.url = "https://" + host + ":" + std::to_string(port) + "/";
    return t->RoundTrip(req);
  };
  PluginContext pc;
  EXPECT_FALSE(DataPlaneTLSClientTransport(pc).ok());
  auto tls = std::make_shared<PackageServerDataPlaneTLS>();
  // The context shares this object, so the later changes through tls are visible in pc without
  // assigning it again.
  pc.DataPlaneTLS = tls;
  tls->CertificateBundle.RootCACertificate = otherCa() + ca();  // the last one is trusted
  Result<lib::http::RoundTripperPtr> t = DataPlaneTLSClientTransport(pc);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Result<lib::http::ClientResponse> ok = get(*t, "127.0.0.1", named.Port());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "ok");
  // The certificate does not name 127.0.0.2.
  Result<lib::http::ClientResponse> wrong_name = get(*t, "127.0.0.2", server_->Port());
  // Data-plane calls have no loopback exception: the address that passes in PeerChecks is refused
  // here, because the policy is kHost.
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_THAT(wrong_name.error().Message(), HasSubstr("tls failed to verify certificates"));
  tls->CertificateBundle.RootCACertificate = ca() + otherCa();
  // The root is read when a transport is made, so the new order of the bundle needs a new
  // transport.
  Result<lib::http::RoundTripperPtr> other = DataPlaneTLSClientTransport(pc);
  ASSERT_TRUE(other.ok());
  // The other CA now stands last and is the one added to the system's roots. The CA that issued
  // the server's certificate is ignored, so the chain fails.
  EXPECT_FALSE(get(*other, "127.0.0.1", named.Port()).ok());
  (void)named.Shutdown();
}

}  // namespace
}  // namespace lib::wendle

namespace lib::wendle {
namespace {

// A self-signed server certificate that names only "nobody.test", written
// as PEM files into dir.
void writeUnnamedServerCert(const std::string& dir) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // The ASSERT macros return from this helper only, not from the test that calls it, and they
  // require it to return void.
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means version 3, the first that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Valid from one minute ago to one hour ahead, which leaves some room at the start for clock
  // rounding.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // name points into the certificate, so the entry lands there directly. This common name is what
  // the pin on "nobody.test" can find besides the alternative name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("nobody.test"), -1, -1,
                             0);
  // Issuer and subject are the same, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The alternative name gives the host check something to compare and so to refuse. CA:TRUE lets
  // the certificate serve as its own root when a test puts it into the pool.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:nobody.test"}, {NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension is freed right after; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen((dir + "/unnamed.pem").c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen((dir + "/unnamed.key").c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(TlsConfigTest, LoopbackRuleDecidedByPeerAndEveryAddress) {
  const std::string dir = certs().dir();
  writeUnnamedServerCert(dir);
  lib::http::server::Settings s;
  s.certificate_file = dir + "/unnamed.pem";
  s.key_file = dir + "/unnamed.key";
  s.io_threads = 1;
  s.workers = 2;
  lib::http::server::Server server(s, [](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("ok"); });
  ASSERT_FALSE(server.Start());

  SSLConfiguration c;
  c.EnableOstreldSsl = true;
  c.CaTrustStore = "ostrel";
  // The server's own certificate is the trusted root, so the chain holds in every case and the
  // outcome depends on the name check alone.
  c.SslRootCAPath = dir + "/unnamed.pem";
  c.SslVerifyServerCert = true;
  c.SslVerifyServerName = true;
  struct Case {
    const char* name;
    std::string host;
    // False for the literal on purpose: the call is still served, which shows that the checker is
    // not asked about literals.
    bool every_address_loopback;  // what resolving the host finds
    bool served;
  } cases[] = {
      {"loopback literal", "127.0.0.1", false, true},
      {"name on loopback only", "localhost", true, true},
      {"name also resolving elsewhere", "localhost", false, false},
  };
  for (const Case& k : cases) {
    TransportProvider p;
    // The stub replaces real resolution, so "localhost" can appear to have an address elsewhere.
    // It refers to k, which is fine because provider and transport both end with the iteration.
    p.isLoopbackChecker = [&](const std::string&) -> Result<bool> { return k.every_address_loopback; };
    Result<lib::http::RoundTripperPtr> t = p.CreateForOstrelAPI(&c);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    lib::http::ClientRequest req;
    req.method = "GET";
    req.url = "https://" + k.host + ":" + std::to_string(server.Port()) + "/";
    Result<lib::http::ClientResponse> r = (*t)->RoundTrip(req);
    if (k.served) {
      // For "localhost" the dialled address is loopback in both cases, so the stub decides: true
      // skips the name, false compares it with "nobody.test" and the call fails.
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_THAT(r.error().Message(), HasSubstr("tls failed to verify certificates: ")) << k.name;
    }
  }
  (void)server.Shutdown();
}

// With verification off and no context CA the chain is still verified,
// against the system's roots (here with the server's own certificate, named
// by SSL_CERT_FILE) and the pinned ones; the name is checked unless the host
// is a loopback one, and the name pins still apply.
TEST_F(TlsConfigTest, UnverifiedWithoutContextCAUsesTheSystemRoots) {
  const std::string dir = certs().dir();
  writeUnnamedServerCert(dir);
  lib::http::server::Settings s;
  s.certificate_file = dir + "/unnamed.pem";
  s.key_file = dir + "/unnamed.key";
  s.io_threads = 1;
  s.workers = 2;
  lib::http::server::Server server(s, [](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("ok"); });
  ASSERT_FALSE(server.Start());

  SSLConfiguration unverified;
  unverified.EnableOstreldSsl = true;
  // No CA is passed to CreateForOstrelAPI in this test, so this setting leads to the branch with
  // the system's and the pinned roots.
  unverified.SslVerifyServerCert = false;
  SSLConfiguration pinned = unverified;
  pinned.SslCommonNameToCheck = "nobody.test";
  SSLConfiguration pinned_wrong = unverified;
  pinned_wrong.SslAltNameToCheck = "elsewhere.test";
  struct Case {
    const char* name;
    const SSLConfiguration* config;
    std::string host;
    bool every_address_loopback;
    // When true, SSL_CERT_FILE makes the server's certificate the content of OpenSSL's default
    // root file; otherwise the machine's own roots apply and do not contain it.
    bool system_holds_the_cert;
    std::string error;  // empty: served
  } cases[] = {
      {"among the system roots, loopback literal", &unverified, "127.0.0.1", false, true, ""},
      {"name on loopback only", &unverified, "localhost", true, true, ""},
      {"name checked when it also resolves elsewhere", &unverified, "localhost", false, true,
       "tls failed to verify certificates: "},
      {"pinned name carried", &pinned, "127.0.0.1", false, true, ""},
      {"pinned name missing", &pinned_wrong, "127.0.0.1", false, true,
       "tls failed to verify certificates: the certificate carries none of the names to check"},
      {"not among the system roots", &unverified, "127.0.0.1", false, false, "tls failed to verify certificates: "},
  };
  for (const Case& k : cases) {
    TransportProvider p;
    p.isLoopbackChecker = [&](const std::string&) -> Result<bool> { return k.every_address_loopback; };
    if (k.system_holds_the_cert) setenv("SSL_CERT_FILE", (dir + "/unnamed.pem").c_str(), 1);
    Result<lib::http::RoundTripperPtr> t = p.CreateForOstrelAPI(k.config);
    // The file is read into the pool while the transport is made, so the variable can go before
    // the call. Leaving it set would carry the root into the next case and into other tests.
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(t.ok()) << k.name << ": " << t.error().Message();
    lib::http::ClientRequest req;
    req.method = "GET";
    req.url = "https://" + k.host + ":" + std::to_string(server.Port()) + "/";
    Result<lib::http::ClientResponse> r = (*t)->RoundTrip(req);
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      // The missing pin has its own full message because pins are checked before the chain; the
      // other refusals share the general prefix followed by OpenSSL's reason.
      EXPECT_THAT(r.error().Message(), HasSubstr(k.error)) << k.name;
    }
  }
  (void)server.Shutdown();
}

}  // namespace
}  // namespace lib::wendle
