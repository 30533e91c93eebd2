#include "cmd/ambry-vyx/service/plugin.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cmd/ambry-vyx/config/plain_log.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "cmd/ambry-vyx/service/api_composition.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "lib/runtime/fake_clock.h"
#include "testing/broker_standin.h"
#include "testing/https_client.h"
#include "testing/tcp_forwarder.h"
#include "testing/ostrel_standin.h"

namespace ambry_vyx::service {
namespace {

using ::testing::HasSubstr;

// getenv gives null for an unset name, and a std::string may not be built from null, so unset and
// empty both come back as empty.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A socket bound to a free port on 127.0.0.1; listening when asked.
class Port {
 public:
  // The address keeps port 0, so the kernel picks a free port at bind and getsockname tells which.
  // Without listen the socket is closed at once and only the number is kept, leaving the port free
  // for the server under test. With listen the object holds the port until it is destroyed.
  explicit Port(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    // The socket address stores the port in network byte order.
    port_ = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd_, 1);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PluginTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture is built.
  static void SetUpTestSuite() { SetSingleTenantMode(); }

  PluginTest() {
    ostrel_.SetSessionToken("session-1");
    ostrel_.SetPassword(envOr("AMBRY_TEST_PG_VYX_PASSWORD"));
    // The database is reached through the forwarder, which can play a
    // stopped server.
    broker_.AddService("postgres", "traefik_primary", forwarder_.Port());
    // Primary and replica both lead to the forwarder, so one SetRefusing call cuts every route to
    // the database.
    broker_.AddService("postgres", "traefik_replica", forwarder_.Port());
    lib::wendle::OstrelContext o;
    o.ApiEndpoint = ostrel_.Endpoint();
    lib::wendle::SSLConfiguration ssl;
    ssl.EnableOstreldSsl = true;
    ssl.CaTrustStore = "ostrel";
    ssl.SslRootCAPath = ostrel_.CA().ca_file();
    ssl.SslVerifyServerCert = true;
    ssl.SslVerifyServerName = true;
    o.SslConfig = ssl;
    pc_.Context.OstrelContext = o;
    pc_.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("session-1");
    // The data-plane roots: the test PostgreSQL's, then the broker's, which
    // also issued the service's certificate. The database connections trust
    // the whole bundle; the service's clients the last root.
    auto tls = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>();
    tls->CertificateBundle.RootCACertificate = readFile(envOr("AMBRY_TEST_PG_DATAPLANE_CA")) + broker_.CAPem();
    tls->CertificateBundle.CertificateChain = readFile(broker_.CA().server_cert());
    tls->CertificateBundle.PrivateKey = readFile(broker_.CA().server_key());
    pc_.DataPlaneTLS = tls;
    pc_.ipcBrokerClientConfig = std::make_shared<lib::wendle::TCPSocket>(lib::wendle::TCPSocket{broker_.Port(), "tcp"});
    // A default port for tests that do not choose one; they may call setPort again before Run.
    setPort(Port(false).port());
    config::SetProgramArgs({"ambry-vyx"});
    // The sink is process-wide and captures this fixture, and lines arrive from several threads,
    // hence the lock. The destructor has to take it out again.
    config::SetPlainLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      log_ += line;
    });
  }
  // The order matters: the sink goes first because it writes into log_, the runtimes stop before
  // the pools they may be using are closed, and the global logger is replaced before serviceLog_,
  // its possible output, is destroyed.
  ~PluginTest() override {
    config::SetPlainLogSink({});
    rt_.Stop();
    dbRt_.Stop();
    if (composed_) freshDatabaseState();
    logging::SetGlobalLogger(logging::NewNoOp());
    std::filesystem::remove_all(specDir_);
  }

  // Fails each test at once with a clear reason; with the variable unset the forwarder would point
  // at port 0.
  void SetUp() override { ASSERT_FALSE(envOr("AMBRY_TEST_PG_PORT").empty()) << "the test PostgreSQL is not configured"; }

  // Changes port_ and the address given to the plugin together, so waitListening and the clients
  // look where the server binds.
  void setPort(int port) {
    port_ = port;
    pc_.IPCAddresses =
        std::map<std::string, lib::wendle::NetAddr>{{"ambry-vyx", {"tcp", "127.0.0.1:" + std::to_string(port)}}};
  }
  std::string log() const {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }

  std::shared_ptr<plugin> make() { return std::make_shared<plugin>(options()); }
  plugin::Options options() {
    plugin::Options o;
    o.rt = &rt_;
    // Retries follow each other without a pause; true lets the retrying go on.
    o.retry.sleep = [](const lib::Context&, std::chrono::milliseconds) { return true; };
    // Discovery keeps its broker client in the fixture's once_, so no test gets a client made for
    // another test's broker.
    o.discover = [this](const lib::Context& ctx, const lib::wendle::PluginContext& pc, const std::string& sidecar,
                        const std::string& service) {
      return lib::brokerclient::ServiceDiscovery(ctx, pc, sidecar, service, once_);
    };
    o.env = &env_;
    // Stands in for the service's composition: every request gets a healthy answer, so the plugin
    // can be tested without the database. The hook only counts shutdowns.
    o.compose = [this](restapi::operations::AmbryAPI& api) -> lib::Result<lib::http::HandlerFunc> {
      api.ServerShutdown = [this] { ++hooks_; };
      return lib::http::HandlerFunc([this](lib::http::ResponseWriter& w, lib::http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"status":"healthy"})");
      });
    };
    o.healthSettings = [] { return HealthSettings{5, 3, 5, "TOKEN"}; };
    return o;
  }
  // Database servers and pools are built from the next composition's
  // configuration, not kept from an earlier one.
  static void freshDatabaseState() {
    ambry::setConnectionStrategyInstance(std::make_shared<ambry::SingleTenantConnectionStrategy>());
    ambry::closeTenantDBPool(lib::Context::Background(), "ambry");
  }
  // With the service's own composition on the test PostgreSQL; its
  // background work runs on the real clock, apart from the health ticker.
  std::shared_ptr<plugin> makeComposed() {
    std::filesystem::create_directories(specDir_);
    std::ofstream(specDir_ + "/ambry-v1beta1.json") << R"({"openapi":"3.0.0","info":{"version":"v1beta1.2"}})";
    env_.Set("AMBRYSERVICE_OPENAPI_SPECPATH", specDir_);
    // The service reads its token once per process: the same as the
    // composition tests'.
    const std::string token = "composition-token";
    env_.Set("AMBRYSERVICE_SINGLE_TENANT_TOKEN", token);
    plugin::Options o = options();
    // The ticker's pings have to carry the token that the composed service reads from the
    // environment.
    o.healthSettings = [token] { return HealthSettings{5, 3, 5, token}; };
    o.compose = [this](restapi::operations::AmbryAPI& api) {
      freshDatabaseState();
      // Tells the destructor that pools may exist and must be closed; fixtures that never composed
      // skip that.
      composed_ = true;
      CompositionOptions c;
      c.env = &env_;
      c.rt = &dbRt_;
      c.logOutput = &serviceLog_;
      c.registerMetrics = false;
      // Turns a fatal error into a recorded test failure, so the test process goes on and the
      // destructor still cleans up.
      c.fatal = [](const logging::Logger& logger, std::string_view message, const lib::Error& err) {
        logger.Error(err, message);
        ADD_FAILURE() << message << ": " << err.Message();
      };
      lib::Result<lib::http::HandlerFunc> handler = configureAPI(api, std::move(c));
      // configureAPI sets its own shutdown hook, so it is read only after that call. The wrapper
      // runs it first and then counts; replacing it would lose the service's own shutdown work.
      std::function<void()> hook = api.ServerShutdown;
      api.ServerShutdown = [this, hook] {
        if (hook) hook();
        ++hooks_;
      };
      return handler;
    };
    return std::make_shared<plugin>(o);
  }

  // Gives the reply as the supervisor would get it; the error is handed out only when asked for,
  // as a failing state may come with one.
  lib::wendle::RuntimeStatus health(plugin& p, lib::Error* err = nullptr) {
    lib::wendle::RuntimeStatus s;
    lib::Error e = p.CheckHealth(lib::Context::Background(), s);
    if (err != nullptr) *err = e;
    return s;
  }
  // Waits until CheckHealth answers want.
  bool waitHealth(plugin& p, const std::string& want) {
    // 500 tries with 10 ms between them give about 5 s of real time. The fake clock stands still
    // meanwhile, so the ticker's state is not moved by the waiting.
    for (int i = 0; i < 500; ++i) {
      if (health(p).HealthStatus == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until something listens on port_.
  bool waitListening() {
    // About 10 s at most. Each try takes a new socket, because one whose connect failed cannot be
    // relied on for another.
    for (int i = 0; i < 1000; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Moves the fake clock by one ticker interval. The first wait makes sure the ticker is asleep
  // and will be woken; the second waits until a sleeper is there again.
  void tick() {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(std::chrono::seconds(5));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }

  // Members are built in this order: the broker's services need the forwarder's port, and rt_
  // needs clock_.
  ambry::testing::TcpForwarder forwarder_{std::atoi(envOr("AMBRY_TEST_PG_PORT").c_str())};
  ambry::testing::OstrelStandIn ostrel_{"client-1", ""};
  ambry::testing::BrokerStandIn broker_{"session-1"};
  lib::brokerclient::BrokerClientOnce once_;
  lib::wendle::PluginContext pc_;
  ambry::cfg::MapEnv env_;
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt_{clock_};
  // Keeps its default clock, so database work does not register as a sleeper on clock_ and confuse
  // tick.
  lib::runtime::Runtime dbRt_;
  bool composed_ = false;
  std::ostringstream serviceLog_;
  // The process id keeps test processes that run side by side out of each other's directory.
  std::string specDir_ = ::testing::TempDir() + "plugin-specs-" + std::to_string(getpid());
  // Atomic because the shutdown hook may run on a thread other than the test's.
  std::atomic<int> hooks_{0};
  int port_ = 0;
  mutable std::mutex mu_;
  std::string log_;
};

// Shows how the two setting texts are read. "true" and "1" disable, also with a line end behind
// them, while "TRUE" and the empty text do not. The type also loses its line end, so "cohosted\n"
// serves, but its case counts, so "Local" idles.
TEST_F(PluginTest, SettingTextsDecideServeOrIdle) {
  struct Case {
    std::string disabled, type;
    bool idle;
  };
  const std::vector<Case> cases = {
      {"true", "local", true},   {"1", "local", true},      {"true\n", "local", true},
      {"TRUE", "local", false},  {"", "local", false},      {"false", "cohosted\n", false},
      {"false", "Local", true},  {"false", "remote", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.disabled + "/" + tc.type);
    ostrel_.SetSetting("server/ambry/disabled", tc.disabled);
    ostrel_.SetSetting("server/ambry/defaultAmbryType", tc.type);
    // A serving run adds flags to the program's arguments, so each case starts again from the bare
    // name.
    config::SetProgramArgs({"ambry-vyx"});
    setPort(Port(false).port());
    auto p = make();
    auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
    // ctx is a structured binding, which a lambda could not capture directly before C++20, so it
    // is copied under the same name.
    std::future<lib::Error> run = std::async(std::launch::async, [&, ctx = ctx] { return p->Run(ctx, pc_); });
    // The fake clock is never advanced here, so a serving plugin stays in its startup delay and
    // "starting" is a stable sign that it chose to serve.
    ASSERT_TRUE(waitHealth(*p, tc.idle ? lib::wendle::kIdle : lib::wendle::kStarting));
    if (tc.idle) {
      EXPECT_EQ(health(*p).Message,
                "Vyx sidecar is idle because Ambry is disabled or Postgres is disabled or defaultAmbryType is not "
                "cohosted/local in server.conf");
    }
    cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Cancellation is a normal end both for idling and for serving, so neither returns an error.
    lib::Error err = run.get();
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_THAT(log(), HasSubstr("Put Vyx sidecar into idle status, waiting for supervisor to cancel the ctx"));
  EXPECT_THAT(log(), HasSubstr("Health check reply with response status: idle"));
}

// Follows one run from start to shutdown with the real composition: startup delay, healthy,
// database lost, database back, cancelled.
TEST_F(PluginTest, ServesThenFollowsTheDatabase) {
  auto p = makeComposed();
  auto [ctx, cancel] = lib::WithCancel(lib::Context::Background());
  std::future<lib::Error> run = std::async(std::launch::async, [&, ctx = ctx] { return p->Run(ctx, pc_); });
  ASSERT_TRUE(waitHealth(*p, lib::wendle::kStarting)) << log() << serviceLog_.str();
  EXPECT_THAT(health(*p).Message, HasSubstr("Startup delay in progress, elapsed: 0"));
  // The starting state can appear before the server has bound its port, as the ticker is started
  // ahead of Serve.
  ASSERT_TRUE(waitListening());
  // The frame offers HTTP/2 first.
  ambry::testing::Curl curl(broker_.CA(), port_, false);
  ambry::testing::CurlResponse ping = curl.Get("/ambry/ambry/v1beta1/ping");
  EXPECT_EQ(ping.status, 200) << ping.error;
  EXPECT_EQ(ping.http_version, 2);
  tick();  // 5 s: still starting
  EXPECT_EQ(health(*p).HealthStatus, lib::wendle::kStarting);
  // At 5 s the elapsed time only equals the delay and the state is still starting; at 10 s it is
  // past it and the counters decide.
  tick();  // 10 s
  EXPECT_EQ(health(*p).HealthStatus, lib::wendle::kHealthy);
  forwarder_.SetRefusing(true);  // PostgreSQL stopped
  // Four failed checks exceed the 3 allowed. The service still answers its ping and reports the
  // database, so the result is a missing dependency and not an unhealthy service.
  for (int i = 0; i < 4; ++i) tick();
  lib::Error err;
  lib::wendle::RuntimeStatus s = health(*p, &err);
  EXPECT_EQ(s.HealthStatus, lib::wendle::kAwaitingDependencies);
  EXPECT_EQ(s.Message, "Health check failed 4 times. Unable to ping DB for 4 times");
  EXPECT_FALSE(err);
  forwarder_.SetRefusing(false);
  // One good ping clears the failures; no restart is needed.
  tick();
  EXPECT_EQ(health(*p).HealthStatus, lib::wendle::kHealthy);

  // Preparing the configuration added these flags to the bare program name set by the fixture.
  EXPECT_EQ(config::ProgramArgs(), (std::vector<std::string>{"ambry-vyx", "-v", "--scheme", "https"}));
  // The bundle names no file: the root is an in-memory copy for this run.
  const std::string root = env_.Lookup("AMBRYSERVICE_DB_ROOTCERT").value_or("");
  // The file's identity is kept while it exists, to compare after the run has ended.
  struct stat was{};
  ASSERT_EQ(stat(root.c_str(), &was), 0) << root;
  cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  // Closed at shutdown: the path names that file no more.
  struct stat now{};
  // The path may come to name another file once the first is closed, so a stat that succeeds
  // proves nothing by itself; another inode or device shows that the file is gone.
  EXPECT_TRUE(stat(root.c_str(), &now) != 0 || now.st_ino != was.st_ino || now.st_dev != was.st_dev) << root;
  // The hook ran exactly once, after a server that had really served.
  EXPECT_EQ(hooks_.load(), 1);
  EXPECT_THAT(log(), HasSubstr("IPC asigned Port=" + std::to_string(port_) + " for Vyx Service"));
  EXPECT_THAT(log(), HasSubstr("Context cancelled, shutting down Vyx service gracefully"));
  EXPECT_THAT(log(), HasSubstr("Shutting down Vyx service successfully."));
}

// Each block makes Run fail at a different stage. The background context never ends, so Run has to
// return because of the failure itself.
TEST_F(PluginTest, FailedStartsReturnErrors) {
  {
    // The port is taken: the server never served, so Run fails.
    Port taken(true);
    setPort(taken.port());
    lib::Error err = make()->Run(lib::Context::Background(), pc_);
    ASSERT_TRUE(err);
    EXPECT_THAT(log(), HasSubstr("Server stopped with error: "));
    EXPECT_THAT(log(), HasSubstr("Shutting down Vyx service successfully."));
    // The shutdown hook belongs to a server that has served; here binding failed before that.
    EXPECT_EQ(hooks_.load(), 0);
  }
  {
    // A unix socket address has no port number, so the start ends before a server is built.
    // setPort below replaces this address for the cases that follow.
    pc_.IPCAddresses = std::map<std::string, lib::wendle::NetAddr>{{"ambry-vyx", {"unix", "/run/vyx.sock"}}};
    lib::Error err = make()->Run(lib::Context::Background(), pc_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Invalid port number from IPC, for service= ambry-vyx, address: /run/vyx.sock");
  }
  struct ArgCase {
    std::string arg;
    int code;
  };
  // Asking for help is no start either: it gives code 0 but the same error from Run as an unknown
  // flag.
  for (const ArgCase& tc : std::vector<ArgCase>{{"-h", 0}, {"--no-such-flag", 1}}) {
    setPort(Port(false).port());
    config::SetProgramArgs({"ambry-vyx", tc.arg});
    lib::Error err = make()->Run(lib::Context::Background(), pc_);
    ASSERT_TRUE(err) << tc.arg;
    EXPECT_EQ(err.Message(), "failed to initialize Vyx service");
    // The log gathers lines from all runs of this test, and the two different codes tell these
    // runs apart.
    EXPECT_THAT(log(), HasSubstr("Parser failed with the failure code:  " + std::to_string(tc.code)));
  }
  {
    // Works on a copy, so the next block still has its token client.
    lib::wendle::PluginContext no_client = pc_;
    no_client.OstrelTokenClient = nullptr;
    EXPECT_EQ(make()->Run(lib::Context::Background(), no_client).Message(), "no token client provided by the supervisor");
  }
  {
    // A failed settings request is an error, not a reason to idle: the plugin cannot know whether
    // it should serve.
    ostrel_.SetAPIAnswer("/services/properties/server/ambry/disabled", {500, "", "", {}, -1});
    lib::Error err = make()->Run(lib::Context::Background(), pc_);
    ASSERT_TRUE(err);
    EXPECT_THAT(log(), HasSubstr("Failed to get disabled settings from Ostrel REST API. error: failed to execute request"));
  }
}

// Two pushes differ only in their secrets and must log the same text, so the log shows neither a
// secret nor whether there is one.
TEST_F(PluginTest, SettingsPushLogsNoSecret) {
  auto p = make();
  lib::wendle::PackageSettings with;
  with.Settings = *lib::json::Parse(R"({"a":{"b":1}})");
  with.Secrets = *lib::json::Parse(R"({"pw":"hidden-value"})");
  lib::wendle::PackageSettings without = with;
  without.Secrets = *lib::json::Parse("{}");
  ASSERT_FALSE(p->UpdateSettings(lib::Context::Background(), with));
  std::string first = log();
  ASSERT_FALSE(p->UpdateSettings(lib::Context::Background(), without));
  // The log only grows, so what lies beyond the first push's length is the second push's output.
  std::string second = log().substr(first.size());
  EXPECT_THAT(first, ::testing::Not(HasSubstr("hidden-value")));
  EXPECT_THAT(first, HasSubstr("Heartbeat settings: {\n  \"settings\": {\n    \"a\": {\n      \"b\": 1\n    }\n  }\n}"));
  // Each text is cut at its first space from index 11 on, so what stands before that may differ
  // between the two pushes.
  EXPECT_EQ(first.substr(first.find(' ', 11)), second.substr(second.find(' ', 11)));
  // A push replaces the settings as a whole: the secret of the first one is gone, not merged.
  EXPECT_EQ(lib::json::Serialize(p->getSecrets()), "{}");
  ASSERT_FALSE(p->UpdateToken(lib::Context::Background(), {"t", "sp"}));
  EXPECT_EQ(p->token().ServicePrincipalID, "sp");
}

}  // namespace
}  // namespace ambry_vyx::service
