#include "cmd/ambry-vyx/config/vyx_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "ambry/cfg/config.h"
#include "ambry/secrets/local.h"
#include "cmd/ambry-vyx/config/plain_log.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "testing/broker_standin.h"
#include "testing/ostrel_standin.h"
#include "testing/tls_certs.h"

namespace ambry_vyx::config {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, so a wrong path shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Catches the plain log's lines for the life of the fixture.
class PlainLogCapture {
 public:
  // The sink holds a pointer to this object, so the capture must stay where it was built until its
  // destructor takes the sink away. The lock lets lines arrive from another thread while Text
  // copies the buffer.
  PlainLogCapture() {
    SetPlainLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      text_ += line;
    });
  }
  // Installs an empty sink and not the one that was there before: once a capture nested in another
  // ends, the outer one receives no further lines.
  ~PlainLogCapture() { SetPlainLogSink({}); }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class VyxConfigTest : public ::testing::Test {
 protected:
  VyxConfigTest() {
    ostrel_.SetSessionToken("session-1");
    broker_.AddService("postgres", "traefik_primary", 6432);
    broker_.AddService("postgres", "traefik_replica", 6433);
    lib::wendle::OstrelContext o;
    o.ApiEndpoint = ostrel_.Endpoint();
    o.SessionToken = "session-1";
    lib::wendle::SSLConfiguration ssl;
    ssl.EnableOstreldSsl = true;
    ssl.CaTrustStore = "ostrel";
    ssl.SslRootCAPath = ostrel_.CA().ca_file();
    ssl.SslVerifyServerCert = true;
    ssl.SslVerifyServerName = true;
    o.SslConfig = ssl;
    pc_.Context.OstrelContext = o;
    pc_.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("session-1");
    auto tls = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>();
    // This root does double duty: discovery checks the broker with it, and the set-up copies it
    // into the in-memory file that the database settings name.
    tls->CertificateBundle.RootCACertificate = broker_.CAPem();
    pc_.DataPlaneTLS = tls;
    pc_.ipcBrokerClientConfig = std::make_shared<lib::wendle::TCPSocket>(lib::wendle::TCPSocket{broker_.Port(), "tcp"});
    pc_.IPCAddresses = std::map<std::string, lib::wendle::NetAddr>{{"ambry-vyx", {"tcp", "127.0.0.1:8089"}}};
    // Records each wait and returns at once, so back-offs of several seconds cost no test time and
    // can be compared exactly. Returning true lets the retry loop go on.
    policy_.sleep = [this](const lib::Context&, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return true;
    };
  }

  // The context is passed by value, so a confCtxt keeps pc_ as it was at this call. A test has to
  // change pc_ first and call conf() afterwards; an object made earlier does not see the change.
  confCtxt conf() {
    auto discover = [this](const lib::Context& ctx, const lib::wendle::PluginContext& pc, const std::string& sidecar,
                           const std::string& service) {
      return lib::brokerclient::ServiceDiscovery(ctx, pc, sidecar, service, once_);
    };
    // confCtxt can be neither copied nor moved. Returning it as an unnamed temporary builds it
    // directly in the caller's variable; a named local would not compile.
    return confCtxt(pc_, lib::Context::Background(), discover, &env_, policy_);
  }

  ambry::testing::OstrelStandIn ostrel_{"client-1", ""};
  ambry::testing::BrokerStandIn broker_{"session-1"};
  lib::brokerclient::BrokerClientOnce once_;
  lib::wendle::PluginContext pc_;
  // Used in place of the process overlay, so that variables written by one test are not seen by
  // another.
  ambry::cfg::MapEnv env_;
  RetryPolicy policy_ = DefaultRetryPolicy();
  std::vector<std::chrono::milliseconds> waits_;
  // Declared last, so it already listens when the constructor body runs and lets go of the sink
  // before any other member is destroyed.
  PlainLogCapture log_;
};

// Surrounding white space is dropped before the comparison, but case counts: "true\n" and " 1 "
// disable the service, while "TRUE", "yes" and an empty text leave it enabled.
TEST_F(VyxConfigTest, DisabledOnlyForExactTrueOrOne) {
  struct Case {
    std::string text;
    bool disabled;
  };
  for (const Case& tc : std::vector<Case>{{"true", true}, {"1", true}, {"true\n", true}, {" 1 ", true},
                                          {"TRUE", false}, {"True", false}, {"", false}, {"false", false},
                                          {"yes", false}}) {
    ostrel_.SetSetting("server/ambry/disabled", tc.text);
    ostrel_.SetSetting("server/postgres/disabled", tc.text);
    // The line break at the end must be gone in the result below, which shows that text settings
    // are trimmed as well as switches.
    ostrel_.SetSetting("server/ambry/defaultAmbryType", "cohosted\n");
    lib::Result<ostrelConfigSettings> s = GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->AmbryDisabled, tc.disabled) << tc.text;
    EXPECT_EQ(s->PostgresDisabled, tc.disabled) << tc.text;
    EXPECT_EQ(s->DefaultAmbryType, "cohosted");
  }
}

// Without verification the server is still held to the context's own CA.
TEST_F(VyxConfigTest, UnverifiedServerIsHeldToTheContextCA) {
  auto pem = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ambry::testing::TlsCerts unrelated;
  pc_.Context.OstrelContext->SslConfig->SslVerifyServerCert = false;
  pc_.Context.OstrelContext->Ca = pem(unrelated.ca_file());
  lib::Result<ostrelConfigSettings> s = GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("tls failed to verify certificates"));
  // Only the authority changes between the two calls, so the success here proves that the first
  // failure came from it and not from another part of the context.
  pc_.Context.OstrelContext->Ca = pem(ostrel_.CA().ca_file());
  s = GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->DefaultAmbryType, "local");
}

TEST_F(VyxConfigTest, SettingFailures) {
  const std::string first = "/services/properties/server/ambry/disabled";
  // The third field is the Retry-After value and the last one the number of requests that get this
  // answer: -1 keeps it in place, 2 serves it twice, and 0 withdraws it.
  ostrel_.SetAPIAnswer(first, {404, "no", "", {}, -1});
  lib::Result<ostrelConfigSettings> s = GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "received non-OK status code=404 for file=server, stanza=ambry, setting=disabled");
  // A 404 is final, so there is one request and no wait.
  EXPECT_EQ(ostrel_.APIRequests(first), 1);
  EXPECT_THAT(log_.Text(), HasSubstr("Failed to get Ostrel config setting, file=server, stanza=ambry, key=disabled, "
                                     "error=received non-OK status code=404"));
  // Settings are read one after another and the first failure ends the reading, so the next
  // setting is never asked for.
  EXPECT_EQ(ostrel_.APIRequests("/services/properties/server/postgres/disabled"), 0);

  ostrel_.SetAPIAnswer(first, {503, "busy", "", {}, -1});
  s = GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("failed to execute request: GET " + ostrel_.Endpoint() + first +
                                             " giving up after 4 attempt(s)"));
  // The counter runs through the whole test: one request from the 404 above plus four attempts at
  // the 503.
  EXPECT_EQ(ostrel_.APIRequests(first), 1 + 4);
  // Waits lie only between attempts and double each time: four attempts give 1, 2 and 4 seconds,
  // with none after the last.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4)}));

  // Retry-After is honoured, and a later success ends the retries.
  waits_.clear();
  // Two refusals, then the normal answer. The server's 7 seconds replace the computed 1 and 2
  // seconds in both waits.
  ostrel_.SetAPIAnswer(first, {429, "slow down", "7", {}, 2});
  s = GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(7), std::chrono::seconds(7)}));

  // 501 is not retried.
  ostrel_.SetAPIAnswer(first, {501, "", "", {}, -1});
  // Earlier steps have already raised the counter, so only the difference is checked.
  int before = ostrel_.APIRequests(first);
  EXPECT_FALSE(GetOstrelServerConfigSettings(lib::Context::Background(), pc_, policy_).ok());
  EXPECT_EQ(ostrel_.APIRequests(first), before + 1);

  // From here the context is checked in a fixed order: Ostrel context, then endpoint, then token.
  // Each copy of pc_ breaks one of them and leaves the earlier ones intact, so the expected
  // message can only come from the broken part.
  lib::wendle::PluginContext bare;
  EXPECT_EQ(GetOstrelServerConfigSettings(lib::Context::Background(), bare, policy_).error().Message(),
            "ostrel context is missing in plugin context");
  lib::wendle::PluginContext no_endpoint = pc_;
  no_endpoint.Context.OstrelContext->ApiEndpoint.clear();
  EXPECT_EQ(GetOstrelServerConfigSettings(lib::Context::Background(), no_endpoint, policy_).error().Message(),
            "ostrel API endpoint is missing");
  lib::wendle::PluginContext no_token = pc_;
  no_token.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("");
  EXPECT_EQ(GetOstrelServerConfigSettings(lib::Context::Background(), no_token, policy_).error().Message(),
            "session token is missing in plugin context");
  // A token that is present but wrong passes the local checks and is turned down by the server.
  lib::wendle::PluginContext wrong_token = pc_;
  wrong_token.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("other");
  EXPECT_THAT(GetOstrelServerConfigSettings(lib::Context::Background(), wrong_token, policy_).error().Message(),
              HasSubstr("received non-OK status code=401"));
}

TEST_F(VyxConfigTest, PasswordReplies) {
  const std::string path = "/servicesNS/nobody/system/storage/passwords/postgres:ambry.vyx";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // the password, or the error's text
    bool ok;
  };
  // An ERROR message wins even when the same reply carries a usable password, while a WARN message
  // is passed over. An empty body counts as a reply without entries, not as broken JSON, and so
  // gets a different message from "{".
  const std::vector<Case> cases = {
      {"error message first", 200,
       R"({"messages":[{"type":"ERROR","text":"no such realm"}],"entry":[{"name":"x","content":{"clear_password":"pw"}}]})",
       "Failed to parse the password, error=Failed to fetch passwd. error: no such realm", false},
      {"warning message", 200,
       R"({"messages":[{"type":"WARN","text":"w"}],"entry":[{"name":"x","content":{"clear_password":"pw"}}]})", "pw",
       true},
      {"empty body", 200, "", "Failed to parse the password, error=Passwd response entry is missing", false},
      {"no clear_password", 200, R"({"entry":[{"name":"x","content":{}}]})",
       "Failed to parse the password, error=Secret is missing", false},
      {"not json", 200, "{", "Failed to parse response body, error=", false},
      {"refused", 403, "", "HTTP request failed, response code=403", false},
  };
  for (const Case& tc : cases) {
    ostrel_.SetAPIAnswer(path, {tc.status, tc.body, "", {}, -1});
    lib::Result<std::string> pw = getVyxTenantDbPassword(lib::Context::Background(), pc_, policy_);
    // Stops the test on a mismatch, because the lines below read the value or the error depending
    // on this flag.
    ASSERT_EQ(pw.ok(), tc.ok) << tc.name;
    if (tc.ok) {
      EXPECT_EQ(*pw, tc.want) << tc.name;
    } else {
      EXPECT_THAT(pw.error().Message(), HasSubstr(tc.want)) << tc.name;
    }
  }
  // Unlike the 403 above, a 500 is tried again before the call gives up, and the message then
  // names the number of tries.
  ostrel_.SetAPIAnswer(path, {500, "", "", {}, -1});
  lib::Result<std::string> pw = getVyxTenantDbPassword(lib::Context::Background(), pc_, policy_);
  ASSERT_FALSE(pw.ok());
  EXPECT_THAT(pw.error().Message(), HasSubstr("Failed to get the password response after 3 tries. error=GET "));
}

TEST_F(VyxConfigTest, OwnPortFromIPCAddresses) {
  confCtxt c = conf();
  EXPECT_EQ(*c.getMyServicePortNum("ambry-vyx"), 8089);
  EXPECT_EQ(c.getMyServicePortNum("other").error().Message(), "Invalid port number from IPC, for service= other, address: ");
  pc_.IPCAddresses = std::map<std::string, lib::wendle::NetAddr>{{"ambry-vyx", {"unix", "/run/a.sock"}}};
  EXPECT_EQ(conf().getMyServicePortNum("ambry-vyx").error().Message(),
            "Invalid port number from IPC, for service= ambry-vyx, address: /run/a.sock");
}

TEST_F(VyxConfigTest, SetUpWritesEnvironmentEntriesAndArguments) {
  ostrel_.SetPassword("s3cret-pw");
  // The arguments are process-wide and the set-up appends to them, so a known list is put in
  // first. The caller's own "--port 1" must survive in front of the added flags.
  SetProgramArgs({"ambry-vyx", "--port", "1"});
  confCtxt c = conf();
  ASSERT_FALSE(c.setVyxServiceConfig());
  const std::map<std::string, std::string> want = {
      {"AMBRYSERVICE_SINGLE_TENANT_SSL_MODE", "verify-ca"},
      {"AMBRYSERVICE_SINGLE_TENANT_PRIMARY_PORT", "6432"},
      {"AMBRYSERVICE_SINGLE_TENANT_REPLICA_PORT", "6433"},
      {"AMBRYSERVICE_SINGLE_TENANT_PRIMARY_HOST", "127.0.0.1"},
      {"AMBRYSERVICE_SINGLE_TENANT_REPLICA_HOST", "127.0.0.1"},
      {"AMBRYSERVICE_LOCAL_SECRETS", "1"},
      {"AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS", "20"},
      {"AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY", "1"},
  };
  // The placeholder makes an unwritten variable fail the comparison under its own name, where
  // reading an empty optional would be undefined.
  for (const auto& [k, v] : want) EXPECT_EQ(env_.Lookup(k).value_or("<unset>"), v) << k;
  EXPECT_EQ(ProgramArgs(), (std::vector<std::string>{"ambry-vyx", "--port", "1", "-v", "--scheme", "https"}));
  EXPECT_THAT(log_.Text(), HasSubstr("IPC asigned primary_port=6432, replica_port=6433 for service=postgres"));
  // The password travels through the set-up but must not reach the log.
  EXPECT_THAT(log_.Text(), ::testing::Not(HasSubstr("s3cret-pw")));

  // No bundle file given: the root certificate is an in-memory file of the
  // process, which nothing can change.
  std::string root = env_.Lookup("AMBRYSERVICE_DB_ROOTCERT").value_or("");
  // Such a path has a meaning only inside this process and only while the descriptor is open,
  // which is why confCtxt has to outlive every use of the variable.
  ASSERT_TRUE(root.starts_with("/proc/self/fd/")) << root;
  EXPECT_EQ(readFile(root), broker_.CAPem());
  // Inode and device are kept so that the file can be told apart later from another one that
  // reuses its descriptor number.
  struct stat file_st{};
  ASSERT_EQ(stat(root.c_str(), &file_st), 0);
  {
    // Seals belong to the file and not to a descriptor, so a fresh read-only one can ask for them.
    // F_SEAL_SEAL matters too: with it, the set of seals itself is fixed.
    const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int seals = ::fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    ::close(fd);
  }
  // The path names that file and no other: after it is closed, the number
  // may name something else.
  auto gone = [](const std::string& path, const struct stat& was) {
    // A path that still resolves counts as gone when it leads to a different file, since the
    // kernel hands out the lowest free descriptor number again.
    struct stat now{};
    return stat(path.c_str(), &now) != 0 || now.st_ino != was.st_ino || now.st_dev != was.st_dev;
  };

  // The refresher asks the Ostrel server again.
  ostrel_.SetPassword("rotated-pw");
  lib::Result<ambry::secrets::Secret> refreshed =
      ambry::secrets::NewLocalFetcher("ambry.vyx")->Refresh(lib::Context::Background());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  ambry::secrets::SetLocalPasswordRefresher({});

  // Closed at shutdown, and by the destructor.
  c.removeRootCertFile();
  EXPECT_TRUE(gone(root, file_st));
  std::string second;
  {
    // The inner scope ends this object's life without a call to removeRootCertFile, so the check
    // after it tests the destructor alone.
    confCtxt again = conf();
    ASSERT_FALSE(again.setVyxServiceConfig());
    second = env_.Lookup("AMBRYSERVICE_DB_ROOTCERT").value_or("");
    ASSERT_EQ(stat(second.c_str(), &file_st), 0);
  }
  EXPECT_TRUE(gone(second, file_st));
  ambry::secrets::SetLocalPasswordRefresher({});
}

TEST_F(VyxConfigTest, SslModeAndRootCertificatePath) {
  // The TLS settings are shared through a pointer, so a copy is changed and put in their place.
  auto tls = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>(*pc_.DataPlaneTLS);
  // When the bundle names a file, its path is passed on with forward slashes and no in-memory copy
  // is made. The set-up does not need the file to exist, as this path shows.
  tls->CertificateBundleFile = "C:\\ostrel\\etc\\bundle.pem";
  pc_.DataPlaneTLS = tls;
  lib::Error err = conf().setVyxServiceConfig();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(env_.Lookup("AMBRYSERVICE_DB_ROOTCERT").value_or(""), "C:/ostrel/etc/bundle.pem");
  // Only SSL turned off explicitly stays off, with one warning; without an
  // Ostrel context there is no mode.
  const lib::wendle::OstrelContext ostrel = *pc_.Context.OstrelContext;
  struct Case {
    const char* name;
    std::optional<bool> ssl;  // enableOstreldSsl; none: no SSL configuration
    const char* mode;
  } cases[] = {
      {"SSL on", true, "verify-ca"},
      {"no SSL configuration", std::nullopt, "verify-ca"},
      {"SSL off", false, "disable"},
  };
  for (const Case& k : cases) {
    pc_.Context.OstrelContext = ostrel;
    if (k.ssl) {
      pc_.Context.OstrelContext->SslConfig->EnableOstreldSsl = *k.ssl;
    } else {
      pc_.Context.OstrelContext->SslConfig.reset();
    }
    // Takes the sink over from the fixture's capture, so each case counts only its own lines.
    PlainLogCapture log;
    EXPECT_EQ(*conf().getSSLMode(), k.mode) << k.name;
    const std::string text = log.Text();
    EXPECT_EQ(text.find(kUnencryptedDatabaseWarning) != std::string::npos, std::string_view(k.mode) == "disable")
        << k.name << ": " << text;
    // Counting line ends shows that the warning is the only line when SSL is off, and that the
    // other modes log nothing at all.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::string_view(k.mode) == "disable" ? 1 : 0) << k.name;
  }
  pc_.Context.OstrelContext.reset();
  EXPECT_EQ(conf().getSSLMode().error().Message(), "ostrel context is missing in plugin context");
  // Already set: kept.
  ambry::cfg::MapEnv set(ambry::cfg::EnvVars{{"AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY", "0"}});
  ambry::cfg::EnableInputLookupCursorRecoveryByDefault(set);
  EXPECT_EQ(*set.Lookup("AMBRYSERVICE_USE_INPUTLOOKUP_CURSOR_RECOVERY"), "0");
  ambry::secrets::SetLocalPasswordRefresher({});
}

TEST_F(VyxConfigTest, SetUpFailures) {
  // Discovery fails: logged, nothing written.
  broker_.SetOverride(ambry::testing::FakeResponse{500, "down", {}, {}});
  lib::Error err = conf().setVyxServiceConfig();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("IPC Broker request error: expected HTTP 200 but received 500"));
  EXPECT_THAT(log_.Text(), HasSubstr("While fetching the db primary port, encountered error=IPC Broker request error"));
  EXPECT_FALSE(env_.Lookup("AMBRYSERVICE_SINGLE_TENANT_SSL_MODE"));
  broker_.SetOverride(std::nullopt);

  // Both ports are found this time and the password fails. The SSL mode is still unset afterwards,
  // so the values are gathered before the first variable is written.
  ostrel_.SetAPIAnswer("/servicesNS/nobody/system/storage/passwords/postgres:ambry.vyx", {404, "", "", {}, -1});
  err = conf().setVyxServiceConfig();
  ASSERT_TRUE(err);
  EXPECT_THAT(log_.Text(), HasSubstr("Encountered error, while fetching the db secret, error=HTTP request failed, "
                                     "response code=404"));
  EXPECT_FALSE(env_.Lookup("AMBRYSERVICE_SINGLE_TENANT_SSL_MODE"));
  ostrel_.SetAPIAnswer("/servicesNS/nobody/system/storage/passwords/postgres:ambry.vyx", {200, "", "", {}, 0});

  // No data-plane TLS: the variables written so far stay.
  lib::wendle::PluginContext pc = pc_;
  pc.DataPlaneTLS = nullptr;
  // Discovery is given pc_, which still has its TLS settings, in place of the stripped copy.
  // Otherwise the lookup could fail first and the root certificate step would not be reached.
  confCtxt no_tls(pc, lib::Context::Background(),
                  [this](const lib::Context& ctx, const lib::wendle::PluginContext&, const std::string& sidecar,
                         const std::string& service) {
                    return lib::brokerclient::ServiceDiscovery(ctx, pc_, sidecar, service, once_);
                  },
                  &env_, policy_);
  err = no_tls.setVyxServiceConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Data plane TLS config is missing");
  EXPECT_EQ(env_.Lookup("AMBRYSERVICE_LOCAL_SECRETS").value_or(""), "1");
  EXPECT_FALSE(env_.Lookup("AMBRYSERVICE_DB_ROOTCERT"));
}

// A value set through the overlay hides the real variable from Lookup, while getenv still returns
// the old one.
TEST(ProcessEnvTest, OverlayIsSeenWithoutChangingTheEnvironment) {
  ambry::cfg::EnvSource& env = ambry::cfg::ProcessEnv();
  const std::string key = "AMBRY_OVERLAY_TEST_VARIABLE";
  ASSERT_EQ(::setenv(key.c_str(), "from-process", 1), 0);
  EXPECT_EQ(env.Lookup(key).value_or(""), "from-process");
  env.Set(key, "from-overlay");
  EXPECT_EQ(env.Lookup(key).value_or(""), "from-overlay");
  EXPECT_STREQ(std::getenv(key.c_str()), "from-process");
}

}  // namespace
}  // namespace ambry_vyx::config

namespace ambry_vyx::config {
namespace {

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The prepared settings against the test PostgreSQL, which runs TLS with a
// certificate of the data-plane authority.
TEST_F(VyxConfigTest, PreparedSettingsConnectToPostgresVerified) {
  const std::string port = envOr("AMBRY_TEST_PG_PORT"), ca = envOr("AMBRY_TEST_PG_DATAPLANE_CA");
  // Without its database the test fails; it does not skip.
  ASSERT_FALSE(port.empty() || ca.empty()) << "the test PostgreSQL is not configured";
  ostrel_.SetPassword(envOr("AMBRY_TEST_PG_VYX_PASSWORD"));
  // Runs the whole set-up with the given root and then connects as the service would. It returns
  // the outcome with libpq's error text, so the caller can expect either success or refusal.
  auto connect = [&](const std::string& root_pem) {
    auto tls = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>();
    tls->CertificateBundle.RootCACertificate = root_pem;
    pc_.DataPlaneTLS = tls;
    ambry::cfg::MapEnv env;
    auto discover = [&](const lib::Context&, const lib::wendle::PluginContext&, const std::string& sidecar,
                        const std::string& service) -> lib::Result<lib::brokerclient::ServiceInfo> {
      lib::brokerclient::ServiceInfo info;
      info.SidecarName = sidecar;
      info.ServiceName = service;
      // Primary and replica both get the one test server's port, and the broker is not asked.
      info.Port = std::stoi(port);
      return info;
    };
    // Has to stay alive until PQconnectdb returns: sslrootcert names this object's in-memory file,
    // which its destructor closes.
    confCtxt c(pc_, lib::Context::Background(), discover, &env, policy_);
    lib::Error err = c.setVyxServiceConfig();
    EXPECT_FALSE(err) << err.Message();
    ambry::secrets::SetLocalPasswordRefresher({});
    lib::Result<std::string> pw = getVyxTenantDbPassword(lib::Context::Background(), pc_, policy_);
    EXPECT_TRUE(pw.ok());
    std::string conninfo = "host=" + *env.Lookup("AMBRYSERVICE_SINGLE_TENANT_PRIMARY_HOST") +
                           " port=" + *env.Lookup("AMBRYSERVICE_SINGLE_TENANT_PRIMARY_PORT") +
                           " dbname=ambry user=ambry.vyx password=" + (pw.ok() ? *pw : "") +
                           " sslmode=" + *env.Lookup("AMBRYSERVICE_SINGLE_TENANT_SSL_MODE") +
                           " sslrootcert=" + *env.Lookup("AMBRYSERVICE_DB_ROOTCERT") + " connect_timeout=10";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    // An open connection is not enough: it must also be encrypted.
    const bool ok = PQstatus(conn) == CONNECTION_OK && PQsslInUse(conn) == 1;
    // The text belongs to the connection, so it is copied before PQfinish frees it. PQfinish is
    // due after a failed attempt too.
    std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    return std::make_pair(ok, error);
  };
  auto [ok, error] = connect(readFile(ca));
  EXPECT_TRUE(ok) << error;
  // Another authority's root: the server is refused, not trusted blindly.
  auto [other_ok, other_error] = connect(broker_.CAPem());
  EXPECT_FALSE(other_ok);
  EXPECT_THAT(other_error, HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace ambry_vyx::config
