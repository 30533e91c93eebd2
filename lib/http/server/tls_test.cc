/*
 * Checks the server's TLS side from the outside: which protocol, cipher and group it agrees to,
 * which clients it admits, how it treats a silent connection, and which errors a faulty
 * configuration gives at start. Most tests start a server with a trivial handler and connect with
 * a client whose options differ in one respect, so the handshake decides the result and "hello"
 * shows that a request got through. Connect returns an empty string on success and otherwise the
 * reason it failed.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "lib/http/server/server.h"
#include "lib/http/server/server_fixture_test.h"

namespace lib::http::server {
namespace {

using ambry::testing::CurlResponse;
using ambry::testing::TlsSocket;

void hello(ResponseWriter& w, Request&) { (void)w.Write("hello"); }

// Keeps the bytes as they are; a path that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using TlsTest = ServerTest;

TEST_F(TlsTest, Tls12UsesTheServersOrderAndHttp11) {
  Start(hello);
  TlsSocket s;
  TlsSocket::Options o;
  // With TLS 1.3 the suite would come from a separate list, so the client is capped at 1.2 to test
  // the order of the server's own.
  o.max_version = TLS1_2_VERSION;
  ASSERT_EQ(s.Connect(certs(), server_->Port(), o), "");
  EXPECT_EQ(s.Version(), "TLSv1.2");
  EXPECT_EQ(s.Cipher(), "ECDHE-ECDSA-AES256-GCM-SHA384");  // first of the server's list
  EXPECT_EQ(s.Alpn(), "http/1.1");                          // the client offered h2 first
  ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(s.Read(got, std::chrono::seconds(2)));
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << got;
}

// Each client is limited to one thing that the server does not accept. Only the failure is
// checked, not its text; the connection with default options at the end shows that the server was
// up and that the options caused the refusals.
TEST_F(TlsTest, RefusedHandshakes) {
  Start(hello);
  struct Case {
    const char* name;
    TlsSocket::Options options;
  };
  const Case cases[] = {
      {"TLS 1.1", {.min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION, .client_cert = true, .groups = "", .ciphers = ""}},
      {"TLS 1.0", {.min_version = TLS1_VERSION, .max_version = TLS1_VERSION, .client_cert = true, .groups = "", .ciphers = ""}},
      {"X25519 only", {.min_version = 0, .max_version = 0, .client_cert = true, .groups = "X25519", .ciphers = ""}},
      // Suites of TLS 1.2 outside the six: no forward secrecy, and CBC.
      {"TLS 1.2 RSA key exchange",
       {.min_version = 0, .max_version = TLS1_2_VERSION, .client_cert = true, .groups = "", .ciphers = "AES256-GCM-SHA384"}},
      {"TLS 1.2 CBC suite",
       {.min_version = 0,
        .max_version = TLS1_2_VERSION,
        .client_cert = true,
        .groups = "",
        .ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256"}},
  };
  for (const Case& c : cases) {
    TlsSocket s;
    EXPECT_NE(s.Connect(certs(), server_->Port(), c.options), "") << c.name;
  }
  TlsSocket ok;  // the same client with the defaults gets in
  EXPECT_EQ(ok.Connect(certs(), server_->Port()), "");
}

// Crosses the server's demand for a client certificate with what the client presents, and repeats
// the cases that have a CA with PEM text in place of files.
TEST_F(TlsTest, ClientCertificates) {
  struct Case {
    const char* name;
    bool ca_file;
    enum { kNone, kTrusted, kOtherCa } cert;
    bool served;
    bool pem = false;  // the key pair and CA as PEM text instead of files
  };
  const Case cases[] = {
      {"CA file, trusted certificate", true, Case::kTrusted, true},
      {"CA file, no certificate", true, Case::kNone, false},
      {"CA file, certificate of another CA", true, Case::kOtherCa, false},
      {"no CA file, no certificate", false, Case::kNone, true},
      {"PEM text, trusted certificate", true, Case::kTrusted, true, true},
      {"PEM text, no certificate", true, Case::kNone, false, true},
      {"PEM text, certificate of another CA", true, Case::kOtherCa, false, true},
  };
  for (const Case& c : cases) {
    Settings s = Defaults();
    if (!c.ca_file) s.ca_file.clear();
    // The files are read before their names are cleared. Clearing is needed because a named
    // certificate or key file takes precedence over PEM text, and a named CA file does too.
    if (c.pem) {
      s.certificate_pem = readAll(s.certificate_file);
      s.key_pem = readAll(s.key_file);
      s.ca_pem = readAll(s.ca_file);
      s.certificate_file.clear();
      s.key_file.clear();
      s.ca_file.clear();
    }
    Start(hello, s);
    // The fixture's trusted certificate is used only for kTrusted; kOtherCa puts its own pair in
    // place, and kNone goes without.
    auto curl = NewCurl(c.cert == Case::kTrusted);
    if (c.cert == Case::kOtherCa) curl.UseClientCert(certs().other_client_cert(), certs().other_client_key());
    CurlResponse r = curl.Get("/");
    if (c.served) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.error;
      EXPECT_EQ(r.body, "hello") << c.name;
    } else {
      // A refused certificate ends the TLS connection, so it appears as a transfer error from curl
      // and not as an HTTP status.
      EXPECT_NE(r.code, 0) << c.name;
      EXPECT_EQ(r.body, "") << c.name;
    }
    // Each case starts its own server, so this one is stopped before the next.
    ASSERT_FALSE(server_->Shutdown());
  }
}

// Opens a plain TCP connection and sends nothing, so the handshake cannot begin and only its 200
// ms limit can end the connection.
TEST_F(TlsTest, HandshakeLimitClosesSilentConnections) {
  Settings s = Defaults();
  s.handshake_timeout = std::chrono::milliseconds(200);
  Start(hello, s);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Keeps the test from hanging. A read that runs into this limit returns -1, while 0 means that
  // the peer closed the connection, so the two outcomes cannot be confused.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0);  // closed by the server, not the 5 s receive limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(fd);
  // A client that completes its handshake is served as before.
  EXPECT_EQ(NewCurl().Get("/").body, "hello");
}

// Applies one change to working settings per case and expects Start to fail with a given message.
TEST_F(TlsTest, StartFailures) {
  const std::string empty_ca = certs().dir() + "/empty-ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // server reads it.
  std::ofstream(empty_ca) << "not a certificate\n";
  struct Case {
    const char* name;
    // Runs only inside the loop, after Start below, which is why the last case can ask server_ for
    // its port.
    std::function<void(Settings&)> change;
    std::string message;  // a prefix of the failure
  };
  const Case cases[] = {
      {"CA file without certificates", [&](Settings& s) { s.ca_file = empty_ca; }, "cannot parse CA certificate"},
      {"missing CA file", [](Settings& s) { s.ca_file = "/nonexistent/ca.pem"; }, "open /nonexistent/ca.pem: "},
      {"no files", [](Settings& s) { s.certificate_file.clear(), s.key_file.clear(); },
       "the required flags `--tls-certificate` and `--tls-key` were not specified"},
      {"no certificate", [](Settings& s) { s.certificate_file.clear(); },
       "the required flag `--tls-certificate` was not specified"},
      {"no key", [](Settings& s) { s.key_file.clear(); }, "the required flag `--tls-key` was not specified"},
      {"key of another certificate", [&](Settings& s) { s.key_file = certs().client_key(); }, "tls: loading key pair"},
      {"address in use", [&](Settings& s) { s.port = server_->Port(); }, "listen tcp 127.0.0.1:"},
  };
  Start(hello);  // holds a port for the last case
  for (const Case& c : cases) {
    Settings s = Defaults();
    c.change(s);
    // A second server, so the first keeps running and holding its port.
    Server other(s, hello);
    Error err = other.Start();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message().substr(0, c.message.size()), c.message) << c.name << ": " << err.Message();
  }
}

// Uses the separate curl program as a client, with the test CA to verify the server and a client
// certificate of its own.
TEST_F(TlsTest, CurlProgramVerifiesTheServer) {
  Start([](ResponseWriter& w, Request& r) { (void)w.Write("path=" + std::string(r.Path())); });
  // -sS hides the progress meter but keeps error messages, and 2>&1 sends those into the pipe, so
  // a failure shows up in out. The shell needs the curl program on its path.
  const std::string cmd = "curl -sS --max-time 10 --cacert " + certs().ca_file() + " --cert " +
                          certs().client_cert() + " --key " + certs().client_key() + " https://127.0.0.1:" +
                          std::to_string(server_->Port()) + "/from/curl 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns its status; 0 means that curl finished without an
  // error, including verification of the server's certificate.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "path=/from/curl");
}

}  // namespace
}  // namespace lib::http::server
