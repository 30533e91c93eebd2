/*
 * Checks a run of the sidecar at two levels. The process tests launch the test plugin as a child,
 * feed it a bootstrap record and judge it by control endpoint answers, exit status and stderr. The
 * in-process tests call doMain itself, usually on a second thread, with the record from a string
 * and signals from a queue the test owns. There the Blocking plugin sets the order: WaitForRun
 * returns once startup is through, and Release lets Run end. With a second thread, doMain's result
 * is read only after the join.
 */
#include "lib/wendle/sidecar_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/wendle/telemetry/meter.h"
#include "lib/wendle/telemetry/tracer_provider.h"
#include "testing/collector/collector.h"
#include "testing/http_stand_in.h"
#include "testing/supervisor_standin.h"
#include "testing/tls_certs.h"

namespace lib::wendle {
namespace {

using ::testing::HasSubstr;

// Logged by Main whenever doMain returns an error, so its absence marks a clean stop.
constexpr char kFatal[] = "error running plugin main method";

std::string readFileForTest(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SidecarProcessTest : public ::testing::Test {
 protected:
  // Must come before a fixture object exists, because sup_ dereferences certs_ when it is
  // constructed; gtest calls this hook first.
  static void SetUpTestSuite() { certs_ = new ambry::testing::TlsCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // Starts the test plugin with these settings on a free control port.
  void Start(std::string_view settings, bool keep_stdin_open = false) {
    port_ = ambry::testing::UnusedPort();
    ASSERT_TRUE(sup_.Launch(WENDLE_TEST_PLUGIN, {}, sup_.Bootstrap(port_, settings), keep_stdin_open));
  }
  // Waits until the control endpoint answers the health route.
  long WaitForHealth() {
    // Up to 500 tries with 10 ms between them, so at least 5 s pass before it gives up and returns
    // 0. An answer of whatever HTTP status ends the wait.
    for (int i = 0; i < 500; ++i) {
      ambry::testing::CurlResponse r = sup_.Call(port_, "GET", "/v1/health");
      if (r.code == 0) return r.status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  static inline ambry::testing::TlsCerts* certs_ = nullptr;
  ambry::testing::SupervisorStandIn sup_{*certs_};
  int port_ = 0;
};

// The second health call comes 2 s after SIGTERM, inside the 5 s that Run still needs, and must be
// answered because the closer keeps the server open for the grace period. Run then ends by itself,
// which gives status 0.
TEST_F(SidecarProcessTest, CleanStopAnswersHealthWhileRunWindsDown) {
  Start(R"({"run": "after_cancel", "delay_s": 5, "health": "healthy", "message": "up"})");
  ASSERT_EQ(WaitForHealth(), 200);
  sup_.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ambry::testing::CurlResponse r = sup_.Call(port_, "GET", "/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"healthStatus":"healthy","message":"up"})");
  EXPECT_EQ(sup_.Wait(std::chrono::seconds(20)), 0) << sup_.Stderr();
  EXPECT_THAT(sup_.Stderr(), HasSubstr("stopping package..."));
  EXPECT_THAT(sup_.Stderr(), ::testing::Not(HasSubstr(kFatal)));
}

// The first case needs a Run that ignores cancellation, or the first signal could already end the
// process with status 0. The last keeps standard input open, so the bootstrap read meets its time
// limit before the end of input.
TEST_F(SidecarProcessTest, ExitPaths) {
  struct Case {
    const char* name;
    std::string settings;
    bool keep_stdin_open;
    int signals;  // SIGTERMs sent once the endpoint answers
    std::string message;
  } cases[] = {
      {"two signals", R"({"run": "never"})", false, 2, "error: immediate exit on multiple signals"},
      {"run fails", R"({"run": "fail"})", false, 0, "workload exit: plugin failed on purpose"},
      {"standard input left open", R"({"run": "return"})", true, 0,
       "read bootstrap: read timed out (is package running under supervisor?)"},
  };
  for (const Case& c : cases) {
    ambry::testing::SupervisorStandIn sup(*certs_);
    const int port = ambry::testing::UnusedPort();
    ASSERT_TRUE(sup.Launch(WENDLE_TEST_PLUGIN, {}, sup.Bootstrap(port, c.settings), c.keep_stdin_open));
    if (c.signals > 0) {
      for (int i = 0; i < 500 && sup.Call(port, "GET", "/v1/health").code != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (int i = 0; i < c.signals; ++i) {
        sup.Signal(SIGTERM);
        // Two pending SIGTERMs merge into one, so the pause gives the process time to take the
        // first. doMain then counts 1, cancels, counts 2 and returns the error.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    EXPECT_EQ(sup.Wait(std::chrono::seconds(20)), 1) << c.name << ": " << sup.Stderr();
    EXPECT_THAT(sup.Stderr(), HasSubstr(kFatal)) << c.name;
    EXPECT_THAT(sup.Stderr(), HasSubstr(c.message)) << c.name;
  }
}

// Each case stops doMain at a different early step: reading the record, listening, and building
// the TLS configuration. In the last one port 1 is never tried, since the TLS step comes before
// Listen.
TEST_F(SidecarProcessTest, StartFailures) {
  // Holds a port, so the control endpoint cannot listen on it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The bind asked for port 0, so this is the port the kernel chose. The socket stays open until
  // the end of the test to keep it taken.
  const int busy = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::string input;
    std::string message;
  } cases[] = {
      {"empty standard input", "", "read bootstrap: invalid JSON"},
      {"control port in use", sup_.Bootstrap(busy, "{}"), "listen on " + std::to_string(busy) + ": "},
      {"no key pair", R"({"serverConfiguration": {"port": 1}})", "get TLS config: tls: "},
  };
  for (const Case& c : cases) {
    ambry::testing::SupervisorStandIn sup(*certs_);
    ASSERT_TRUE(sup.Launch(WENDLE_TEST_PLUGIN, {}, c.input));
    EXPECT_EQ(sup.Wait(std::chrono::seconds(20)), 1) << c.name << ": " << sup.Stderr();
    EXPECT_THAT(sup.Stderr(), HasSubstr(kFatal)) << c.name;
    EXPECT_THAT(sup.Stderr(), HasSubstr(c.message)) << c.name;
  }
  close(fd);
}

// Runs the same calls with and without --updates. With it the POST gives 204 and the next health
// answer shows the new values; without it the POST gives 405 and health keeps its old answer,
// which shows that the values were not applied.
TEST_F(SidecarProcessTest, UpdatesOfferedByArgument) {
  for (bool updates : {false, true}) {
    ambry::testing::SupervisorStandIn sup(*certs_);
    const int port = ambry::testing::UnusedPort();
    std::vector<std::string> args;
    if (updates) args.push_back("--updates");
    ASSERT_TRUE(sup.Launch(WENDLE_TEST_PLUGIN, args, sup.Bootstrap(port, R"({"run": "after_cancel"})")));
    ambry::testing::CurlResponse r;
    // A loaded machine can take a while to start the process.
    for (int i = 0; i < 2000 && (r = sup.Call(port, "GET", "/v1/health")).code != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r = sup.Call(port, "POST", "/v1/settings", R"({"settings": {"health": "idle", "message": "m"}})");
    EXPECT_EQ(r.status, updates ? 204 : 405);
    r = sup.Call(port, "GET", "/v1/health");
    EXPECT_EQ(r.body, updates ? R"({"healthStatus":"idle","message":"m"})" : R"({"healthStatus":"healthy","message":""})");
    EXPECT_EQ(sup.Call(port, "GET", "/v1/metrics").status, 200);
    sup.Signal(SIGINT);
    EXPECT_EQ(sup.Wait(std::chrono::seconds(20)), 0) << sup.Stderr();
  }
}

// In-process runs: the bootstrap from a string, signals pushed by the test.
class DoMainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new ambry::testing::TlsCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Run blocks until released or returns after cancellation, as told.
  class Blocking : public Plugin {
   public:
    explicit Blocking(bool ignore_cancel) : ignore_cancel_(ignore_cancel) {}
    Error Run(const lib::Context& ctx, PluginContext pc) override {
      std::unique_lock lock(mu_);
      got_ = std::move(pc);
      ran_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || (!ignore_cancel_ && ctx.Done()); });
      return Error();
    }
    void Release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    // Returns a copy, which stays usable after Run has ended. By then doMain has passed its
    // startup steps, so the control endpoint is listening.
    PluginContext WaitForRun() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ran_; });
      return got_;
    }

   private:
    const bool ignore_cancel_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ran_ = false, released_ = false;  // guarded by mu_
    PluginContext got_;                    // guarded by mu_
  };

  // WithIPCAddresses has to stay last: DataEndpointOnEphemeralPort removes it with pop_back. The 1
  // s grace replaces the 60 s default to keep slow stops short.
  std::vector<OptionProvider> providers(std::string bootstrap) {
    return {[this, bootstrap](Options& o) {
              o.reader = StringStream(bootstrap);
              o.sigChan = signals_;
              o.gracePeriod = std::chrono::seconds(1);
            },
            WithIPCAddresses};
  }
  std::string bootstrap(std::string_view extra = "") {
    port_ = ambry::testing::UnusedPort();
    std::string b = ambry::testing::SupervisorStandIn(*certs_).Bootstrap(port_, "{}");
    b.pop_back();
    return b + std::string(extra) + "}";
  }

  static inline ambry::testing::TlsCerts* certs_ = nullptr;
  std::shared_ptr<SignalQueue> signals_ = std::make_shared<SignalQueue>(5);
  int port_ = 0;
};

// Run ignores the cancellation, so the closer decides: after the signal it waits the 1 s grace,
// closes the server and pushes the error that ends doMain.
TEST_F(DoMainTest, SlowStopEndsWithTheClosedServer) {
  auto plugin = std::make_shared<Blocking>(/*ignore_cancel=*/true);
  runtime::Runtime rt;
  Error result;
  std::thread main([&] { result = doMain(plugin, providers(bootstrap()), rt); });
  PluginContext pc = plugin->WaitForRun();
  // No data-plane sockets in the record: an empty map, not an absent one.
  ASSERT_TRUE(pc.IPCAddresses.has_value());
  EXPECT_TRUE(pc.IPCAddresses->empty());
  EXPECT_EQ(pc.OstrelTokenClient, nullptr);
  ASSERT_TRUE(signals_->TryPush(SIGTERM));
  const auto start = std::chrono::steady_clock::now();
  main.join();
  // 900 ms rather than 1 s, because the clock is read after the push, when the grace may already
  // have begun.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(result.Message(), "server close: http: Server closed");
  plugin->Release();
  rt.Stop();
}

// The process's listening TCP socket on port, or -1.
int listenerOn(int port) {
  // Tries descriptor numbers one by one; getsockname fails for closed ones and for files that are
  // not sockets, and those are passed over.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    int listening = 0;
    socklen_t size = sizeof(listening);
    // Accepted connections have the same local port as their listener; SO_ACCEPTCONN is non-zero
    // only for the listening socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    if (ntohs(addr.sin_port) == port) return fd;
  }
  return -1;
}

// Covers the end of the server that does not come from the closer: Listen's callback pushes the
// accept error, and doMain returns it with no signal sent.
TEST_F(DoMainTest, AControlServerThatFailsToServeEndsTheRun) {
  auto plugin = std::make_shared<Blocking>(/*ignore_cancel=*/false);
  runtime::Runtime rt;
  Error result;
  std::atomic<bool> ended = false;
  std::thread main([&] {
    result = doMain(plugin, providers(bootstrap()), rt);
    ended = true;
  });
  plugin->WaitForRun();
  // port_ was written on the other thread by bootstrap(); WaitForRun orders that write before this
  // read.
  const int fd = listenerOn(port_);
  ASSERT_GE(fd, 0);
  // The listener breaks under the server: accept fails for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended) << "the run goes on without its control server";
  // Without this a run that did not notice the broken listener would never end, and join would
  // hang.
  if (!ended) {
    ASSERT_TRUE(signals_->TryPush(SIGTERM));
  }
  main.join();
  EXPECT_THAT(result.Message(), ::testing::StartsWith("server close: accept: "));
  plugin->Release();
  rt.Stop();
}

TEST_F(DoMainTest, RunReturningWithoutSignalIsACleanEnd) {
  auto plugin = std::make_shared<Blocking>(/*ignore_cancel=*/false);
  runtime::Runtime rt;
  Error result;
  const std::string sockets =
      R"(, "packageServerDataPlaneConfig": {"svc": {"transport": "uds", "path": "/run/s.sock"}})";
  std::thread main([&] { result = doMain(plugin, providers(bootstrap(sockets)), rt); });
  PluginContext pc = plugin->WaitForRun();
  ASSERT_TRUE(pc.IPCAddresses.has_value());
  EXPECT_EQ(pc.IPCAddresses->at("svc"), (NetAddr{"unix", "/run/s.sock"}));
  plugin->Release();
  main.join();
  EXPECT_FALSE(result) << result.Message();
  rt.Stop();
}

TEST_F(DoMainTest, DataEndpointOnEphemeralPort) {
  auto plugin = std::make_shared<Blocking>(/*ignore_cancel=*/false);
  runtime::Runtime rt;
  Error result;
  std::vector<OptionProvider> p = providers(bootstrap());
  p.pop_back();  // not together with IPC addresses
  p.push_back([](Options& o) { o.dataEndpoint = true; });
  std::thread main([&] { result = doMain(plugin, p, rt); });
  PluginContext pc = plugin->WaitForRun();
  ASSERT_NE(pc.Listener, nullptr);
  EXPECT_FALSE(pc.IPCAddresses.has_value());
  ambry::testing::CurlResponse r = ambry::testing::SupervisorStandIn(*certs_).Call(port_, "GET", "/v1/data-endpoint");
  EXPECT_EQ(r.status, 200);
  // The handler and the plugin must speak of the same socket, so the body is checked against the
  // port of pc.Listener.
  EXPECT_EQ(r.body, R"({"port":)" + std::to_string(pc.Listener->port()) + R"(,"transport":"tcp"})" + "\n");
  plugin->Release();
  main.join();
  EXPECT_FALSE(result) << result.Message();
  // pc shares the Listener with doMain, so the object is still there to be asked after the run.
  EXPECT_EQ(pc.Listener->fd(), -1);  // closed on the way out
  rt.Stop();
}

TEST(WithIPCAddressesTest, RefusedTogetherWithADataEndpoint) {
  // Earlier tests of this binary leave gRPC's threads running: re-execute
  // instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Options ok;
  WithIPCAddresses(ok);
  EXPECT_TRUE(ok.ipcAddresses);
  EXPECT_EXIT(
      {
        Options o;
        o.dataEndpoint = true;
        WithIPCAddresses(o);
      },
      ::testing::ExitedWithCode(1), "");
}

// Both cases fail before the workload task is started, so doMain returns on this thread and
// Blocking never waits. The first stops before Listen, the second after it, when the token client
// cannot be made from the missing root file.
TEST_F(DoMainTest, StartFailures) {
  struct Case {
    const char* name;
    std::string extra;
    std::string message;
  } cases[] = {
      {"bad socket entry", R"(, "packageServerDataPlaneConfig": {"svc": {"transport": "udp"}})",
       "invalid PackageServerDataPlaneConfig bootstrap field: invalid data plane socket svc: unsupported socket type: "
       "udp"},
      {"token transport", R"(, "clientCredentials": {"clientID": "c", "privateKey": "{}"},)"
                          R"( "context": {"ostrelContext": {"apiEndpoint": "https://127.0.0.1:1",)"
                          R"( "sslConfig": {"enableOstreldSsl": true, "sslVerifyServerCert": true,)"
                          R"( "caTrustStore": "ostrel", "sslRootCAPath": "/nonexistent.pem"}}})",
       "cound not create token client: tls failed to create dialer: "},
  };
  for (const Case& c : cases) {
    runtime::Runtime rt;
    Error err = doMain(std::make_shared<Blocking>(false), providers(bootstrap(c.extra)), rt);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.message)) << c.name;
    rt.Stop();
  }
}

}  // namespace
}  // namespace lib::wendle

namespace lib::wendle {
namespace {

class DoMainTelemetryTest : public DoMainTest {
 protected:
  // The bootstrap with a session token and, when given, the data-plane root.
  std::string telemetryBootstrap(const std::string& rootCA) {
    // An empty rootCA leaves packageServerDataPlaneTLS out of the record, which the last test
    // relies on.
    std::string b = bootstrap(rootCA.empty() ? std::string()
                                             : R"(, "packageServerDataPlaneTLS": {"certificateBundle": )"
                                               R"({"rootCACertificate": ")" +
                                                   ambry::testing::SupervisorStandIn::Base64(rootCA) + R"("}})");
    const std::string plain = R"({"context": {"packageName": "test-plugin", "env": "test"},)";
    // Makes sure the record starts with exactly this text, because substr below cuts off that many
    // characters to put the longer context in their place.
    EXPECT_EQ(b.rfind(plain, 0), 0u);
    return R"({"context": {"packageName": "test-plugin", "env": "test", "sidecarID": "s-1",)"
           R"( "ostrelContext": {"sessionToken": "session-7"}},)" +
           b.substr(plain.size());
  }
  std::vector<OptionProvider> withTelemetry(std::string bootstrap, ServiceDiscoveryFunc discover) {
    std::vector<OptionProvider> p = providers(std::move(bootstrap));
    p.push_back([discover](Options& o) {
      o.openTelemetryConfigured = true;
      o.telemetryDiscovery = discover;
    });
    return p;
  }
};

// The collector serves with the suite's server certificate and the record carries the suite's CA
// as root, so the exporters can verify it. The discovery function ignores its arguments and
// returns the collector's endpoint.
TEST_F(DoMainTelemetryTest, SpansAndMetricsReachTheCollectorWithTheSessionToken) {
  const std::string ca = readFileForTest(certs_->ca_file());
  ambry::testing::Collector collector(readFileForTest(certs_->server_cert()), readFileForTest(certs_->server_key()));
  // Exports every 100 ms, so metrics arrive well within the wait. Set before the second thread
  // exists, because setenv must not run beside readers of the environment.
  setenv("OTEL_METRIC_EXPORT_INTERVAL", "100", 1);
  auto plugin = std::make_shared<Blocking>(/*ignore_cancel=*/false);
  runtime::Runtime rt;
  Error result;
  auto discover = [&collector](const lib::Context&, const PluginContext&, const std::string&,
                               const std::string&) -> Result<telemetry::DiscoveredService> {
    return telemetry::DiscoveredService{"tcp", collector.endpoint()};
  };
  std::thread main([&] { result = doMain(plugin, withTelemetry(telemetryBootstrap(ca), discover), rt); });
  plugin->WaitForRun();
  std::shared_ptr<telemetry::TracerProvider> tracer = telemetry::GetTracerProvider();
  ASSERT_NE(tracer, nullptr);
  tracer->StartSpan("test", "plugin work")->End();
  using Request = ambry::testing::Collector::Request;
  // The batch goes out within its 5 s delay.
  EXPECT_TRUE(collector.WaitFor(
      [](const std::vector<Request>& rs) {
        // Spans and metrics come in separate requests, so the wait goes on until at least one of
        // each is there.
        bool spans = false, metrics = false;
        for (const Request& r : rs) {
          spans = spans || (r.kind == "traces" && !r.names.empty());
          metrics = metrics || r.kind == "metrics";
        }
        return spans && metrics;
      },
      std::chrono::seconds(15)));
  for (const Request& r : collector.Requests()) {
    EXPECT_EQ(r.authorization, "Bearer session-7") << r.kind;
    EXPECT_NE(std::find(r.resource.begin(), r.resource.end(), std::make_pair(std::string("service.instance.id"),
                                                                              std::string("s-1"))),
              r.resource.end());
  }
  // The stop signal shuts the exporters down; Run then returns.
  ASSERT_TRUE(signals_->TryPush(SIGTERM));
  plugin->Release();
  main.join();
  EXPECT_FALSE(result) << result.Message();
  unsetenv("OTEL_METRIC_EXPORT_INTERVAL");
  tracer->Shutdown();
  rt.Stop();
  // The providers are process-wide and would otherwise be found by later tests.
  telemetry::SetTracerProvider(nullptr);
  telemetry::SetMeterProvider(nullptr);
}

// initOTLP fails before the workload task is started, so a direct call cannot block on Run. doMain
// returns its error without a prefix, so the message is compared whole.
TEST_F(DoMainTelemetryTest, WithoutDataPlaneTrustTheRunEndsBeforeThePluginStarts) {
  auto plugin = std::make_shared<Blocking>(/*ignore_cancel=*/false);
  runtime::Runtime rt;
  Error err = doMain(plugin, withTelemetry(telemetryBootstrap(""), nullptr), rt);
  EXPECT_EQ(err.Message(), "the pluginContext did not receive DataPlaneTLS configuration from the supervisor");
  rt.Stop();
}

}  // namespace
}  // namespace lib::wendle
