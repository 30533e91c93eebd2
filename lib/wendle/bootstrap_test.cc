/*
 * Decodes bootstrap JSON, from strict Base64 up to whole records, and then runs the steps that use
 * the result: turning data plane entries into network addresses, reading a record from a
 * descriptor under a deadline, and applying the log level. In the tables with an error column, an
 * empty string means success and other text is matched against the start or a part of the message.
 * The pipe fixture pairs readBootstrap with a fake clock, so a timeout costs no real waiting. The
 * log level test replaces the process-wide logger and installs a no-op one at its end.
 */
#include "lib/wendle/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "lib/base64/base64.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/fake_clock.h"
#include "testing/log_capture.h"
#include "lib/wendle/detail/decode.h"

namespace lib::wendle {
namespace {

using ::testing::HasSubstr;

// Fills the byte fields of the JSON texts below, so that the expectations can name the plain
// words. The round trip in the next test shows that its output is what the strict decoder accepts.
std::string b64(std::string_view s) { return base64::EncodeBase64(s); }

// The decoder takes just one spelling for each byte string. In "YQ==" the letters stand for 24 and
// 16, bits 011000 010000: the first eight give 97, "a", and the last four are zero. "YR==" ends in
// 010001, so a bit is left over beyond the byte and the text is refused.
TEST(Base64Test, StrictStandardForm) {
  struct Case {
    std::string text;
    // No value means the text must be refused. An empty string is a valid result, the one for
    // empty text, so it could not serve as the mark for failure.
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YQ", std::nullopt},        // padding missing
      {"YQ=a", std::nullopt},      // data after padding
      {"YR==", std::nullopt},      // bits beyond the last byte
      {"Y-_=", std::nullopt},      // URL alphabet
      {"-----BEGIN", std::nullopt},
  };
  // Result and error are folded into one optional, so a single comparison covers both outcomes.
  // The wording of the error is not checked here.
  for (const Case& c : cases) {
    Result<std::string> got = base64::DecodeBase64Padded(c.text);
    EXPECT_EQ(got.ok() ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.text;
  }
  // The line has 28 bytes, nine groups of three and one over, so this round trip also passes
  // through the "==" padding.
  EXPECT_EQ(*base64::DecodeBase64Padded(b64("-----BEGIN CERTIFICATE-----\n")), "-----BEGIN CERTIFICATE-----\n");
}

// One record with the nested sections filled in, to show that each value looked at lands in its
// own field. Keys are matched by their JSON spelling, such as "clientID" for ClientID.
TEST(DecodeBootstrapTest, FullRecord) {
  // The raw string is closed and reopened around each b64() call, because byte fields travel as
  // Base64 inside the JSON. The decoded field then has to equal the plain word, as with "CA PEM"
  // further down.
  const std::string text = R"({
    "IPCBrokerClientConfig": {"port": 7001, "transport": "tcp"},
    "clientCredentials": {"clientID": "cid", "privateKey": "{}"},
    "context": {"env": "dev", "packageName": "ambry-vyx", "packageVersion": {"id": "7", "semver": "1.2.3"},
                "sidecarID": "sc1", "supervisorGroupID": "g", "supervisorID": "s", "tenantID": "t",
                "volumes": {"data": "/d", "log": "/l"},
                "ostrelContext": {"apiEndpoint": "https://o:8089", "ca": ")" + b64("CA PEM") + R"(",
                   "searchHeadCluster": true, "sessionToken": "st", "version": "9",
                   "sslConfig": {"caTrustStore": "os,ostrel", "enableOstreldSsl": true, "sslVerifyServerCert": true,
                                 "sslVersionsForClient": "tls1.2"}}},
    "flavorAssignment": {"Hostname": "h", "ID": "i", "IP": "1.2.3.4", "SHC": {"a": {"flavor": "f"}},
                         "SearchHeadClusterID": "shc", "service": "svc"},
    "logLevelConfig": "debug",
    "packageServerDataPlaneConfig": {"ambry-vyx": {"port": 9000, "transport": "tcp"}},
    "packageServerDataPlaneTLS": {"certificateBundle": {"certificateChain": ")" + b64("CHAIN") + R"(",
        "privateKey": ")" + b64("KEY") + R"(", "rootCACertificate": ")" + b64("ROOT") + R"("}},
    "secrets": {"pw": "x"},
    "serverConfiguration": {"port": 4321, "tlsCertificate": ")" + b64("CERT") + R"(",
                            "tlsClientCA": ")" + b64("CLIENTCA") + R"(", "tlsPrivateKey": ")" + b64("PK") + R"("},
    "settings": {"n": 1.5},
    "socksProxy": {"socketAddress": "s:1", "proxyDns": true},
    "supervisorControlPlaneClientConfiguration": {"port": 1},
    "token": {"accessToken": "at", "servicePrincipalID": "sp"}
  })";
  Result<Bootstrap> b = DecodeBootstrap(text);
  // A fatal check, since the lines after it dereference the result. The same holds for the
  // has_value() checks before optional sections are opened.
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_TRUE(b->IPCBrokerClientConfig.has_value());
  EXPECT_EQ(b->IPCBrokerClientConfig->Port, 7001);
  EXPECT_EQ(b->ClientCredentials->ClientID, "cid");
  EXPECT_EQ(b->Context.PackageVersion.Semver, "1.2.3");
  EXPECT_EQ(b->Context.SidecarID, "sc1");
  EXPECT_EQ(b->Context.Volumes.Log, "/l");
  ASSERT_TRUE(b->Context.OstrelContext.has_value());
  EXPECT_EQ(b->Context.OstrelContext->Ca, "CA PEM");
  EXPECT_TRUE(b->Context.OstrelContext->SearchHeadCluster);
  ASSERT_TRUE(b->Context.OstrelContext->SslConfig.has_value());
  EXPECT_EQ(b->Context.OstrelContext->SslConfig->SslVersionsForClient, "tls1.2");
  EXPECT_TRUE(b->Context.OstrelContext->SslConfig->EnableOstreldSsl);
  EXPECT_EQ(b->FlavorAssignment->SHC.at("a").Flavor, "f");
  EXPECT_EQ(b->FlavorAssignment->Service, "svc");
  // The entry is kept as JSON text, without the blanks of the input, and is not yet read as one
  // kind of socket. That choice is left to unmarshalDataPlaneConfigValue.
  EXPECT_EQ(b->PackageServerDataPlaneConfig->at("ambry-vyx").raw(), R"({"port":9000,"transport":"tcp"})");
  EXPECT_EQ(b->PackageServerDataPlaneTLS->CertificateBundle.RootCACertificate, "ROOT");
  EXPECT_EQ(b->ServerConfiguration.Port, 4321);
  EXPECT_EQ(b->ServerConfiguration.TlsClientCA, "CLIENTCA");
  EXPECT_EQ(b->ServerConfiguration.TlsPrivateKey, "PK");
  // Settings and secrets have no fixed fields, so they are compared as serialized JSON.
  EXPECT_EQ(json::Serialize(b->Settings), R"({"n":1.5})");
  EXPECT_EQ(json::Serialize(b->Secrets), R"({"pw":"x"})");
  EXPECT_TRUE(b->SocksProxy->ProxyDns);
  EXPECT_EQ(b->SupervisorControlPlaneClientConfiguration->Port, 1);
  EXPECT_EQ(b->Token.ServicePrincipalID, "sp");
}

// What the decoder forgives and what it refuses. Unknown keys, other letter case and null are
// accepted, while a value of the wrong type is an error that names the full path of the field,
// such as serverConfiguration.port.
TEST(DecodeBootstrapTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {"unknown keys ignored", R"({"nope": 1, "context": {"what": [1]}})", ""},
      {"keys in other case", R"({"SETTINGS": {"a": 1}, "ServerConfiguration": {"PORT": 5}})", ""},
      {"null optional fields", R"({"clientCredentials": null, "context": {"ostrelContext": null}})", ""},
      {"null document", "null", ""},
      {"plain PEM in a byte field", R"({"serverConfiguration": {"tlsCertificate": "-----BEGIN CERTIFICATE-----"}})",
       "json: field serverConfiguration.tlsCertificate: illegal Base64 data"},
      {"wrong type", R"({"serverConfiguration": {"port": "80"}})",
       "json: cannot decode string into field serverConfiguration.port of type integer"},
      {"fraction for an integer", R"({"serverConfiguration": {"port": 1.5}})", "of type integer"},
      {"settings not an object", R"({"settings": [1]})", "field settings of type object"},
      {"empty input", "", "invalid JSON"},
      {"syntax error", R"({"settings": )", "invalid JSON"},
      {"not an object", "[]", "json: cannot decode array into the bootstrap record"},
  };
  // Errors are matched as a part of the message, because some rows give only the piece that
  // matters, such as "of type integer".
  for (const Case& c : cases) {
    Result<Bootstrap> b = DecodeBootstrap(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(b.ok()) << c.name << ": " << b.error().Message();
    } else {
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_THAT(b.error().Message(), HasSubstr(c.error)) << c.name;
    }
  }
  // The table only shows that this text decodes. Here the values are checked too: the loose match
  // of letter case works for top-level keys and for nested ones such as "PORT".
  Result<Bootstrap> upper = DecodeBootstrap(R"({"SETTINGS": {"a": 1}, "ServerConfiguration": {"PORT": 5}})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(json::Serialize(upper->Settings), R"({"a":1})");
  EXPECT_EQ(upper->ServerConfiguration.Port, 5);
  // A null leaves the optional empty. It does not produce a section filled with default values.
  Result<Bootstrap> nulls = DecodeBootstrap(R"({"clientCredentials": null, "context": {"ostrelContext": null}})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->ClientCredentials.has_value());
  EXPECT_FALSE(nulls->Context.OstrelContext.has_value());
  // An exact match wins over one that differs only in case.
  Result<Bootstrap> both = DecodeBootstrap(R"({"LogLevelConfig": "warn", "logLevelConfig": "debug"})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->LogLevelConfig, "debug");
}

// JSON null is a success without a value, which callers can tell apart from a decoding error.
// Hence the optional inside the Result.
TEST(DecodeFlavorAssignmentTest, NullIsAbsent) {
  Result<std::optional<FlavorAssignment>> none = DecodeFlavorAssignment("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Result<std::optional<FlavorAssignment>> one = DecodeFlavorAssignment(R"({"ID": "x", "SHC": {"n": null}})");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ((*one)->ID, "x");
  // A null inside the map is treated differently from a null document: the key stays, so the entry
  // still counts.
  EXPECT_EQ((*one)->SHC.count("n"), 1u);
}

TEST(SocketConfigTest, UnmarshalDataPlaneConfigValue) {
  struct Case {
    const char* name;
    std::string raw;
    NetAddr want;
    std::string error;
  } cases[] = {
      {"tcp", R"({"port": 9000, "transport": "tcp"})", {"tcp", "127.0.0.1:9000"}, ""},
      {"tcp with another host", R"({"host": "10.0.0.1", "port": 9, "transport": "tcp"})", {"tcp", "127.0.0.1:9"}, ""},
      {"tcp port 0", R"({"port": 0, "transport": "tcp"})", {}, "port unspecified or invalid key in TCP address"},
      {"tcp port misspelt", R"({"prot": 9, "transport": "tcp"})", {}, "port unspecified or invalid key in TCP address"},
      {"tcp port as text", R"({"port": "9", "transport": "tcp"})", {}, "invalid data plane socket data: "},
      {"uds", R"({"path": "/run/s.sock", "transport": "uds"})", {"unix", "/run/s.sock"}, ""},
      {"uds empty path", R"({"path": "", "transport": "uds"})", {}, "empty path or invalid key in UDS address"},
      {"other transport", R"({"port": 9, "transport": "udp"})", {}, "unsupported socket type: udp"},
      {"no transport", R"({"port": 9})", {}, "invalid data plane socket data"},
      {"no raw text", "", {}, "invalid data plane socket data"},
      {"not JSON", "{", {}, "invalid data plane socket data: invalid JSON"},
  };
  // The result of UnmarshalJSON is dropped on purpose, since some rows hold text that is not JSON.
  // The conversion itself has to report those.
  for (const Case& c : cases) {
    PackageServerDataPlaneConfigValue v;
    (void)v.UnmarshalJSON(c.raw);
    Result<NetAddr> got = unmarshalDataPlaneConfigValue(v);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // The expected text must open the message, while what follows is free. The row with a port
      // given as text relies on this, because the decoder's own message comes after the colon.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

// A single bad entry fails the whole map, and its key is put into the message so that the entry
// can be found. An empty map is no error and gives an empty result.
TEST(SocketConfigTest, TransformNamesTheFailingEntry) {
  std::map<std::string, PackageServerDataPlaneConfigValue> config;
  (void)config["good"].FromTCPSocket({9000, "tcp"});
  Result<std::map<std::string, NetAddr>> ok = transformPackageServerDataPlaneConfig(config);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("good"), (NetAddr{"tcp", "127.0.0.1:9000"}));
  (void)config["bad"].FromUDSSocket({"", "uds"});
  // The good entry is still in the map, yet no partial result is returned.
  Result<std::map<std::string, NetAddr>> bad = transformPackageServerDataPlaneConfig(config);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid data plane socket bad: empty path or invalid key in UDS address");
  EXPECT_TRUE(transformPackageServerDataPlaneConfig({})->empty());
}

// Follows one value through a chain of merges, so each step depends on the text left by the one
// before. Merging overwrites the keys of the new side and keeps the others, while From replaces
// the whole text.
TEST(SocketConfigTest, UnionOperations) {
  PackageServerDataPlaneConfigValue v;
  // A value that was never set has no raw text and is written as null.
  EXPECT_EQ(v.MarshalJSON(), "null");
  // An empty side merges as an empty object.
  ASSERT_FALSE(v.MergeUDSSocket({"/p", "uds"}));
  EXPECT_EQ(v.MarshalJSON(), R"({"path":"/p","transport":"uds"})");
  ASSERT_FALSE(v.MergeTCPSocket({7, "tcp"}));
  // The transport changes from "uds" to "tcp" but keeps its place, and the new port goes to the
  // end. The path of the earlier merge stays.
  EXPECT_EQ(v.MarshalJSON(), R"({"path":"/p","transport":"tcp","port":7})");
  // The merged text can be read as either kind, because each reading picks out its own keys and
  // does not insist on a matching transport.
  EXPECT_EQ(v.AsTCPSocket()->Port, 7);
  EXPECT_EQ(v.AsUDSSocket()->Path, "/p");
  (void)v.UnmarshalJSON(R"({"nested": {"a": 1}, "port": 1})");
  ASSERT_FALSE(v.MergeTCPSocket({2, "tcp"}));
  // Port 1 is replaced by 2 in place, and the nested object that no socket type knows comes
  // through unchanged.
  EXPECT_EQ(v.MarshalJSON(), R"({"nested":{"a":1},"port":2,"transport":"tcp"})");
  // A stored text that is no valid JSON: the merge fails and leaves no raw text.
  (void)v.UnmarshalJSON("{oops");
  // An Error converts to true when it holds a failure, so this expects the merge to fail.
  EXPECT_TRUE(v.MergeTCPSocket({2, "tcp"}));
  EXPECT_EQ(v.MarshalJSON(), "null");
  // Needs no earlier text, so it also works right after the failed merge.
  ASSERT_FALSE(v.FromTCPSocket({3, "tcp"}));
  EXPECT_EQ(v.MarshalJSON(), R"({"port":3,"transport":"tcp"})");
}

// Gives each test a fresh pipe as the input of readBootstrap and a runtime whose time moves only
// when the test advances it. The test holds the writing end and decides when the input ends.
class ReadBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  // The order matters. Closing the writing end lets a reader that is still blocked see the end of
  // input, so that Stop() can join it. The reading end is closed last, when nobody uses the
  // descriptor any more.
  void TearDown() override {
    if (fds_[1] >= 0) close(fds_[1]);
    rt_.Stop();
    close(fds_[0]);
  }
  void closeWriter() {
    close(fds_[1]);
    // Marks the end as closed, so that TearDown does not close the same number again.
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  // Declared before rt_, which takes it as its argument: members are initialized in the order of
  // declaration.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Runtime rt_{clock_};
};

// The document is short enough for the pipe to hold, so it can be written before anyone reads. The
// writer must be closed first, as reading goes on to the end of input and not just to the end of
// the JSON.
TEST_F(ReadBootstrapTest, ReadsToTheEndOfInput) {
  const std::string doc = R"({"logLevelConfig": "info"})";
  ASSERT_EQ(write(fds_[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  closeWriter();
  Result<Bootstrap> b = readBootstrap(rt_, FdStream(fds_[0]), std::chrono::seconds(1));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->LogLevelConfig, "info");
}

// A complete document is not enough: while the writer stays open the read does not finish, and the
// deadline decides.
TEST_F(ReadBootstrapTest, InputLeftOpenTimesOut) {
  const std::string doc = R"({"logLevelConfig": "info"})";
  ASSERT_EQ(write(fds_[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  // readBootstrap blocks this thread, so another one has to move the clock. It first waits until
  // the timeout is registered; time advanced earlier would not count towards it.
  std::thread advance([&] {
    clock_->WaitForSleepers(1);
    clock_->Advance(std::chrono::seconds(1));
  });
  Result<Bootstrap> b = readBootstrap(rt_, FdStream(fds_[0]), std::chrono::seconds(1));
  // Joined before the first fatal check, because leaving the test with a joinable thread would end
  // the process.
  advance.join();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "read timed out (is package running under supervisor?)");
  // The reader is still blocked; closing the input lets it end (TearDown joins it).
  closeWriter();
}

// An end of input without data is passed on to the decoder, so the failure is a JSON error and not
// a timeout.
TEST_F(ReadBootstrapTest, EmptyInputFailsToDecode) {
  closeWriter();
  Result<Bootstrap> b = readBootstrap(rt_, FdStream(fds_[0]), std::chrono::seconds(1));
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Message(), HasSubstr("invalid JSON"));
}

// An empty name is ignored without a log entry, a known one is applied in any letter case, and an
// unknown one is reported and changes nothing.
TEST(SetSidecarLogLevelTest, ParsesNamesAnyCase) {
  namespace logging = lib::observability::logging;
  ambry::testing::LogCapture logs;
  logging::SetGlobalLogger(logs.logger());
  // Starts from a level other than the expected one, so that the change to warn is visible.
  logs.logger().SetLevel(logging::InfoLevel);
  setSidecarLogLevel("");
  EXPECT_TRUE(logs.entries().empty());
  setSidecarLogLevel("WARNING");
  EXPECT_EQ(logs.logger().Level(), logging::WarnLevel);
  ASSERT_EQ(logs.count("Setting log level from bootstrap"), 1u);
  // The entry carries the name as it was given, not the normalized level.
  EXPECT_EQ(logs.text(logs.withMessage("Setting log level from bootstrap")[0], "level"), "WARNING");
  setSidecarLogLevel("verbose");
  // Still the level set by "WARNING" before.
  EXPECT_EQ(logs.logger().Level(), logging::WarnLevel);
  ASSERT_EQ(logs.count("Log level in bootstrap was set to invalid value"), 1u);
  const json::Value warn = logs.withMessage("Log level in bootstrap was set to invalid value")[0];
  EXPECT_EQ(logs.text(warn, "value"), "verbose");
  EXPECT_THAT(logs.text(warn, "error"), HasSubstr("verbose"));
  // The captured logger belongs to a local object, so the global one must be replaced before the
  // test returns.
  logging::SetGlobalLogger(logging::NewNoOp());
}

}  // namespace
}  // namespace lib::wendle
