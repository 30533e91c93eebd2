/*
 * Drives the server frame from the outside: text parsers first, then options, listeners, TLS
 * material and shutdown over real sockets. The serving tests run Serve on a second thread, since
 * it blocks until the shutdown is over. Most learn from the log lines gathered by Recorder that a
 * listener is up, then send requests, stop the server and join the thread. Ports are left at 0 so
 * that the system picks free ones. Process-wide state, such as the verbose flag and the TLS
 * material, is put back by the test that changes it.
 */
#include "restapi/server.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/wendle/signal_hub.h"
#include "restapi/operations/json_consumer.h"
#include "restapi/operations/record_writes.h"
#include "restapi/operations/router_driver.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace restapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ParseDurationTest, Texts) {
  struct Case {
    const char* text;
    Duration want;
    bool ok;
  };
  // The refused texts cover nothing at all, a number without unit, a unit without number, a space
  // before the unit and an unknown unit.
  const Case cases[] = {
      {"10s", 10s, true},   {"3m", 3min, true},      {"1m30s", 90s, true}, {"250ms", 250ms, true},
      {"1h", 1h, true},     {"0", 0s, true},         {"1.5s", 1500ms, true}, {"-2s", -2s, true},
      {"", 0s, false},      {"10", 0s, false},       {"s", 0s, false},     {"5 s", 0s, false},
      {"3d", 0s, false},
  };
  for (const Case& c : cases) {
    lib::Result<Duration> d = ParseDuration(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    // The value is read only when parsing succeeded, so a wrong refusal is reported as a failed
    // check and does not touch an empty Result.
    if (c.ok && d.ok()) {
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
}

TEST(ParseByteSizeTest, Texts) {
  EXPECT_EQ(*ParseByteSize("1MiB"), 1 << 20);
  EXPECT_EQ(*ParseByteSize("512KiB"), 512 << 10);
  EXPECT_EQ(*ParseByteSize("4096"), 4096);
  EXPECT_FALSE(ParseByteSize("MiB").ok());
  EXPECT_FALSE(ParseByteSize("1 parsec").ok());
  // The digits fit into int64_t, but 99999999999999 is above INT64_MAX >> 30 = 8589934591, so this
  // reaches the overflow check before the shift.
  EXPECT_FALSE(ParseByteSize("99999999999999GiB").ok());
}

class FrameTest : public ::testing::Test {
 protected:
  // One set of certificates serves all tests of the suite, so tests may read it but should not
  // alter it.
  static void SetUpTestSuite() { certs_ = new ambry::testing::TlsCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Parses args (after the program name) into s.
  static void Parse(Server& s, std::vector<std::string> args) {
    CLI::App app("ambry-vyx");
    s.ConfigureOptions(app);
    s.ConfigureFlags(app);
    // CLI11's parse for a vector consumes arguments from the back, so they are handed over in
    // reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  }

  // Other tests rely on the positions: the first two entries are the scheme option, and index 5 is
  // the port value.
  static std::vector<std::string> TlsArgs() {
    return {"--scheme", "https", "--tls-host", "127.0.0.1", "--tls-port", "0", "--tls-certificate",
            certs_->server_cert(), "--tls-key", certs_->server_key()};
  }

  static inline ambry::testing::TlsCerts* certs_ = nullptr;
};

// A handler frame with an API whose logger and hooks the test sees.
struct Recorder {
  // Guards lines, which the server's threads append to while the test thread searches them.
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> shutdown_hooks{0};

  // The callbacks keep a pointer to this Recorder, so it must outlive any server that can still
  // log through the API.
  void Attach(operations::AmbryAPI& api) {
    api.Logger = [this](std::string_view m) {
      std::lock_guard l(mu);
      lines.emplace_back(m);
    };
    // Counts the final hook, which the server calls only if all its listeners stopped without an
    // error.
    api.ServerShutdown = [this] { ++shutdown_hooks; };
  }
  bool Has(const std::string& line) {
    std::lock_guard l(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Needed where the rest of the line, such as the port, is not known yet.
  bool HasPrefix(const std::string& prefix) {
    std::lock_guard l(mu);
    for (const std::string& l : lines) {
      // rfind with position 0 can match only at the start, so it tests the prefix without scanning
      // the line.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

std::unique_ptr<operations::AmbryAPI> newAPI() { return std::make_unique<operations::AmbryAPI>(nullptr); }

TEST_F(FrameTest, OptionsAndEnvironment) {
  auto api = newAPI();
  Server s(api.get());
  ::setenv("TLS_PORT", "4711", 1);
  ::setenv("HOST", "10.1.2.3", 1);
  // The variables are read during parsing, so they are set just before it and removed right after,
  // keeping them out of later tests.
  Parse(s, {"--read-timeout", "5s", "--max-header-size", "2MiB", "--graceful-timeout", "1m", "-v"});
  ::unsetenv("TLS_PORT");
  ::unsetenv("HOST");
  EXPECT_EQ(s.TLSPort, 4711);
  EXPECT_EQ(s.Host, "10.1.2.3");
  EXPECT_EQ(s.ReadTimeout, 5s);
  // Options that were not passed keep the member's initial value, as this one and the two
  // durations of 10 s and 3 min show.
  EXPECT_EQ(s.WriteTimeout, 60s);
  EXPECT_EQ(s.MaxHeaderSize, 2 << 20);
  EXPECT_EQ(s.GracefulTimeout, 1min);
  EXPECT_EQ(s.CleanupTimeout, 10s);
  EXPECT_EQ(s.KeepAlive, 3min);
  EXPECT_TRUE(cmdOptionsValues().Verbose);
  ASSERT_EQ(api->CommandLineOptionsGroups.size(), 1u);
  EXPECT_EQ(api->CommandLineOptionsGroups[0].ShortDescription, "AmbryService Server Flags");
  // The flag values belong to the process, so -v would otherwise remain on for the tests that
  // follow.
  cmdOptionsValues() = CmdOptions();

  // A flag wins over its variable.
  Server t(nullptr);
  ::setenv("TLS_PORT", "4711", 1);
  Parse(t, {"--tls-port", "99"});
  ::unsetenv("TLS_PORT");
  EXPECT_EQ(t.TLSPort, 99);

  Server u(nullptr);
  // "soon" does not begin with a digit, so ParseDuration fails and the option's callback turns
  // that into CLI11's exception.
  EXPECT_THROW(Parse(u, {"--read-timeout", "soon"}), CLI::ValidationError);
}

// Passes short timeouts on purpose and then checks that the fixed limits apply nevertheless,
// followed by a real request and a normal stop.
TEST_F(FrameTest, ServesHttpsOnAFreePortWithTheFixedLimits) {
  auto api = newAPI();
  Recorder rec;
  rec.Attach(*api);
  Server s(api.get());
  std::vector<std::string> args = TlsArgs();
  args.insert(args.end(), {"--read-timeout", "5s", "--write-timeout", "1s"});
  Parse(s, args);
  s.SetHandler([](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("served"); });
  // An Error converts to true when it holds a failure, so false means the listener is bound.
  ASSERT_FALSE(s.Listen());
  // Listen replaces the requested port 0 by the one the system chose. Serve calls Listen again,
  // which then changes nothing.
  EXPECT_NE(s.TLSPort, 0);
  std::promise<lib::Error> served;
  std::thread t([&] { served.set_value(s.Serve()); });
  while (!rec.HasPrefix("Serving ambry at https://")) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rec.Has("Serving ambry at https://127.0.0.1:" + std::to_string(s.TLSPort)));
  // "--read-timeout 5s" leaves 60 s; the header limit is 512 KiB.
  EXPECT_EQ(s.ServedLimits().read_timeout, 60s);
  EXPECT_EQ(s.ServedLimits().write_timeout, 900s);
  EXPECT_EQ(s.ServedLimits().max_header_size, 512u * 1024);
  EXPECT_EQ(s.TLSReadTimeout, 5s);  // taken from the plain value, then not used

  // The client needs the bound port, which is known only after Listen.
  ambry::testing::Curl curl(*certs_, s.TLSPort, false);
  ambry::testing::CurlResponse r = curl.Get("/");
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.body, "served");
  // The TLS settings turn http2 on, and the client ends up using it.
  EXPECT_EQ(r.http_version, 2);

  s.Shutdown();
  t.join();
  EXPECT_FALSE(served.get_future().get());
  EXPECT_EQ(rec.shutdown_hooks.load(), 1);
  EXPECT_TRUE(rec.Has("Stopped serving ambry at https://127.0.0.1:" + std::to_string(s.TLSPort)));
}

// Runs the same stop twice with one request in flight: a handler of 100 ms fits into the 300 ms
// grace, one that waits up to 10 s does not.
TEST_F(FrameTest, ShutdownWithinAndPastTheGrace) {
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "past the grace" : "within the grace");
    auto api = newAPI();
    Recorder rec;
    rec.Attach(*api);
    Server s(api.get());
    Parse(s, TlsArgs());
    // Set before Serve, because the listeners copy the grace period into their settings when they
    // are built.
    s.GracefulTimeout = 300ms;
    std::atomic<int> entered{0};
    s.SetHandler([&](lib::http::ResponseWriter& w, lib::http::Request& r) {
      // Tells the test that the request has reached the handler; stopping earlier could miss the
      // case under test.
      ++entered;
      if (past) {
        (void)r.context.WaitFor(10s);
      } else {
        std::this_thread::sleep_for(100ms);
      }
      (void)w.Write("done");
    });
    std::promise<lib::Error> served;
    std::thread t([&] { served.set_value(s.Serve()); });
    while (!rec.HasPrefix("Serving ambry")) std::this_thread::sleep_for(5ms);
    // The request runs on its own thread because Get returns only with the answer, while the test
    // has to stop the server meanwhile.
    auto inflight = std::async(std::launch::async, [&] {
      ambry::testing::Curl curl(*certs_, s.TLSPort, false);
      return curl.Get("/");
    });
    while (entered.load() == 0) std::this_thread::sleep_for(5ms);
    // Both the signal task and the plugin may start it: it runs once.
    std::vector<std::thread> callers;
    // Eight callers race for the same flag, and a single one gets past the compare-exchange.
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { s.Shutdown(); });
    for (std::thread& c : callers) c.join();
    const auto start = Clock::now();
    t.join();
    // Far below the handler's 10 s wait, so this proves that the server does not sit out the full
    // request.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(served.get_future().get());
    ambry::testing::CurlResponse r = inflight.get();
    if (past) {
      // The transfer is cut off, the failure is logged by the server, and as a result the final
      // hook is not called.
      EXPECT_NE(r.code, 0);
      EXPECT_TRUE(rec.Has("HTTP server Shutdown: context deadline exceeded"));
      EXPECT_EQ(rec.shutdown_hooks.load(), 0);
    } else {
      EXPECT_EQ(r.body, "done");
      EXPECT_FALSE(rec.HasPrefix("HTTP server Shutdown"));
      EXPECT_EQ(rec.shutdown_hooks.load(), 1);
    }
  }
}

// One HTTP/1.1 GET over a connected socket with extra header lines; the
// whole answer, read until the server closes.
std::string rawGet(int fd, const std::string& extra = "") {
  // "Connection: close" makes the server end the connection after its answer, which is what lets
  // the read loop below finish.
  const std::string req = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
  for (size_t sent = 0; sent < req.size();) {
    // send may take only part of the request, so the loop continues from sent. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a SIGPIPE that would kill the test.
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // an early answer may close the connection
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // recv returns 0 once the server has closed and a negative value on error; either ends the
  // answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

int dialTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void. The
  // descriptor passes to the caller, and rawGet closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int dialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path is a small fixed array; snprintf keeps the copy within it and null-terminated.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST_F(FrameTest, ServesTheLocalSocketAndPlainHttpBesideHttps) {
  auto api = newAPI();
  Recorder rec;
  rec.Attach(*api);
  Server s(api.get());
  // The process id in the name keeps test runs going on at the same time from sharing a socket
  // path.
  const std::string socket = ::testing::TempDir() + "ambry-frame-" + std::to_string(::getpid()) + ".sock";
  std::vector<std::string> args = TlsArgs();
  // Repeated --scheme options add up, so together with the one from TlsArgs all three listeners
  // are enabled.
  args.insert(args.end(), {"--scheme", "unix", "--scheme", "http", "--socket-path", socket, "--host", "127.0.0.1",
                           "--max-header-size", "4MiB"});
  Parse(s, args);
  s.SetHandler([](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("served"); });
  ASSERT_FALSE(s.Listen());
  EXPECT_NE(s.Port, 0);  // the port bound
  std::promise<lib::Error> served;
  std::thread t([&] { served.set_value(s.Serve()); });
  while (!rec.HasPrefix("Serving ambry at https://")) std::this_thread::sleep_for(5ms);
  // Serve starts unix, then http, then https, so once the https line is there the other two have
  // been logged as well.
  EXPECT_TRUE(rec.Has("Serving ambry at unix://" + socket));
  EXPECT_TRUE(rec.Has("Serving ambry at http://127.0.0.1:" + std::to_string(s.Port)));

  struct Case {
    const char* scheme;
    std::function<int()> dial;
  };
  const std::vector<Case> cases = {{"unix", [&] { return dialUnix(socket); }},
                                   {"http", [&] { return dialTcp(s.Port); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    // Each request dials anew, because rawGet closes the descriptor it was given.
    const std::string ok = rawGet(c.dial());
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
    // "served" has six characters, and the body is the last part of the answer.
    EXPECT_EQ(ok.substr(ok.size() - 6), "served");
    // The fixed header limit holds whatever "--max-header-size" says.
    const std::string big = rawGet(c.dial(), "X-Big: " + std::string(513 * 1024, 'a') + "\r\n");
    // 513 KiB of header value exceed the fixed 512 KiB, and the 4 MiB given on the command line do
    // not raise it. Status 431 stands for header fields that are too large.
    EXPECT_EQ(big.rfind("HTTP/1.1 431", 0), 0u) << big.substr(0, 200);
  }
  ambry::testing::Curl curl(*certs_, s.TLSPort, false);
  EXPECT_EQ(curl.Get("/").body, "served");

  s.Shutdown();
  t.join();
  EXPECT_FALSE(served.get_future().get());
  EXPECT_EQ(rec.shutdown_hooks.load(), 1);
  EXPECT_TRUE(rec.Has("Stopped serving ambry at unix://" + socket));
  EXPECT_TRUE(rec.Has("Stopped serving ambry at http://127.0.0.1:" + std::to_string(s.Port)));
  EXPECT_FALSE(std::filesystem::exists(socket));  // removed with its listener
}

TEST_F(FrameTest, DefaultSchemesAreHttpAndHttps) {
  Server s(nullptr);
  std::vector<std::string> args = TlsArgs();
  // Drops the first two entries, the option and its value, so EnabledListeners stays empty and the
  // default list applies.
  args.erase(args.begin(), args.begin() + 2);  // no "--scheme"
  args.insert(args.end(), {"--host", "127.0.0.1"});
  Parse(s, args);
  ASSERT_FALSE(s.Listen());
  EXPECT_NE(s.Port, 0);
  EXPECT_NE(s.TLSPort, 0);
  EXPECT_EQ(s.UnixSettings().socket_path, "/var/run/ambry.sock");  // not bound: "unix" is not a default
}

// Three failures at different stages: no handler to serve with, a CA file that cannot be parsed
// when the listener starts, and a port that cannot be bound.
TEST_F(FrameTest, ServeFailuresBeforeServing) {
  {
    Server s(nullptr);
    Parse(s, TlsArgs());
    // Binding succeeds here; the error comes afterwards, as there is neither a handler nor an API
    // to build one from.
    lib::Error err = s.Serve();
    EXPECT_EQ(err.Message(), "can't create the default handler, as no api is set");
  }
  {
    Server s(nullptr);
    std::vector<std::string> args = TlsArgs();
    args.insert(args.end(), {"--tls-ca", certs_->server_key()});  // holds no certificate
    Parse(s, args);
    s.SetHandler([](lib::http::ResponseWriter&, lib::http::Request&) {});
    EXPECT_EQ(s.Serve().Message(), "cannot parse CA certificate");
  }
  {
    Server taken(nullptr);
    Parse(taken, TlsArgs());
    // Keeps its port bound until the end of the block, so the second server is certain to collide
    // with it.
    ASSERT_FALSE(taken.Listen());
    Server s(nullptr);
    std::vector<std::string> args = TlsArgs();
    // Index 5 is the value after --tls-port in TlsArgs.
    args[5] = std::to_string(taken.TLSPort);
    Parse(s, args);
    s.SetHandler([](lib::http::ResponseWriter&, lib::http::Request&) {});
    EXPECT_NE(s.Serve().Message().find("listen tcp 127.0.0.1:" + args[5]), std::string::npos);
  }
}

TEST_F(FrameTest, MissingCertificateEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "the required flags `--tls-certificate` and `--tls-key` were not specified"},
      {{"--tls-key", "k.pem"}, "the required flag `--tls-certificate` was not specified"},
      {{"--tls-certificate", "c.pem"}, "the required flag `--tls-key` was not specified"},
  };
  for (const Case& c : cases) {
    auto run = [&c] {
      Server s(nullptr);
      // Spelled out instead of taken from TlsArgs, which would supply both files. The names in the
      // cases need not exist, as the check comes before anything is loaded.
      std::vector<std::string> args = {"--scheme", "https", "--tls-host", "127.0.0.1"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Parse(s, args);
      s.SetHandler([](lib::http::ResponseWriter&, lib::http::Request&) {});
      (void)s.Serve();
    };
    // The message is matched against the child's stderr, where Logf writes when no API is set.
    EXPECT_EXIT(run(),
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(FrameTest, StopSignalStartsTheShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, because it sends SIGTERM to itself and leaves through _exit.
  auto run = [] {
    lib::wendle::BlockStopSignals();  // as the program's main does, before any thread
    auto api = newAPI();
    Recorder rec;
    rec.Attach(*api);
    Server s(api.get());
    Parse(s, TlsArgs());
    s.SetHandler([](lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.Write("x"); });
    std::thread t([&] { (void)s.Serve(); });
    // A watchdog: if the signal has no effect the join below would hang, so after 10 s the child
    // exits with 2 and the test fails.
    std::thread([] {
      std::this_thread::sleep_for(10s);
      std::fprintf(stderr, "the signal did not stop the server\n");
      ::_exit(2);
    }).detach();
    while (!rec.HasPrefix("Serving ambry")) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), SIGTERM);
    t.join();
    // Puts both results on one line, so the expected text matches only if the signal was logged
    // and the hook ran exactly once.
    std::fprintf(stderr, "%s hooks=%d\n", rec.Has("Shutting down... ") ? "stopped by the signal" : "not stopped",
                 rec.shutdown_hooks.load());
    // _exit does not flush stdio buffers, so the line is pushed out first.
    std::fflush(stderr);
    ::_exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "stopped by the signal hooks=1");
}

TEST_F(FrameTest, DataPlaneMaterialReplacesTheFiles) {
  ambry::testing::TlsCerts other;
  // The order follows the struct: certificate chain, private key, client authorities.
  UpdateTLSServerConfig({readFile(other.server_cert()), readFile(other.server_key()), readFile(other.ca_file())});
  Server s(nullptr);
  std::vector<std::string> args = TlsArgs();
  args.insert(args.end(), {"--tls-ca", certs_->ca_file()});
  Parse(s, args);
  // The settings can be computed without binding anything, which is enough to see where the
  // material ends up.
  const lib::http::server::Settings st = s.TLSSettings();
  // Cleared before the checks, so that a failing one cannot leave the material behind for other
  // tests.
  UpdateTLSServerConfig({});
  EXPECT_EQ(st.certificate_pem, readFile(other.server_cert()));
  EXPECT_TRUE(st.certificate_file.empty());
  // Client certificates are required (the CA file asked) and verified
  // against the data-plane pool.
  EXPECT_TRUE(st.ca_file.empty());
  EXPECT_EQ(st.ca_pem, readFile(other.ca_file()));
  EXPECT_TRUE(st.http2);

  Server plain(nullptr);
  Parse(plain, TlsArgs());
  // Sets a client pool without a certificate, and this server was given no --tls-ca.
  UpdateTLSServerConfig({"", "", readFile(other.ca_file())});
  EXPECT_TRUE(plain.TLSSettings().ca_pem.empty());  // no CA file: none required
  UpdateTLSServerConfig({});
}

// The connection limit and keep-alive reach the HTTPS server, the TLS
// options taking the plain ones when unset.
TEST_F(FrameTest, ListenLimitAndKeepAliveReachTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int limit;
    bool keep_alive;
  };
  // "-1s" is the way to switch keep-alive off: zero would count as unset, whereas a negative value
  // is kept and is not above zero. In the fifth case the explicit "1m" therefore overrides the
  // inherited "-1s".
  const Case cases[] = {
      {"defaults", {}, 0, true},
      {"plain limit", {"--listen-limit", "3"}, 3, true},
      {"TLS limit wins", {"--listen-limit", "3", "--tls-listen-limit", "2"}, 2, true},
      {"plain keep-alive off", {"--keep-alive", "-1s"}, 0, false},
      {"TLS keep-alive on", {"--keep-alive", "-1s", "--tls-keep-alive", "1m"}, 0, true},
      {"TLS keep-alive off", {"--tls-keep-alive", "-1s"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(nullptr);
    std::vector<std::string> args = TlsArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parse(s, args);
    // Required before reading the settings, because Listen is what copies the plain limit and
    // keep-alive into the unset TLS fields.
    ASSERT_FALSE(s.Listen());
    const lib::http::server::Settings st = s.TLSSettings();
    EXPECT_EQ(st.listen_limit, c.limit);
    EXPECT_EQ(st.keep_alive, c.keep_alive);
  }
}

TEST_F(FrameTest, JSONBodyCapHoldsOverBothProtocols) {
  operations::RouterDriver driver;
  operations::StubCalls<operations::InsertRecordParams> calls;
  // Before the operations are built: they take the consumer then.
  driver.api().JSONConsumer = std::make_shared<operations::JSONConsumer>(1 << 20);
  driver.Stub<operations::InsertRecord>(calls);
  // Serves the driver's own API, so requests travel through the real router to the stubbed
  // operation.
  Server s(&driver.api());
  Parse(s, TlsArgs());
  s.SetHandler(driver.api().Serve(nullptr));
  // Binding before the thread starts means that TLSPort already holds its final value when the
  // clients read it.
  ASSERT_FALSE(s.Listen());
  std::thread t([&] { (void)s.Serve(); });
  // The filler is 2 MiB = 2097152 characters and the JSON around it adds 8, so the body is well
  // over the consumer's cap of 1 << 20 = 1048576 bytes.
  const std::string big = R"({"k":")" + std::string(2 << 20, 'x') + R"("})";
  for (const bool h1 : {false, true}) {
    SCOPED_TRACE(h1 ? "HTTP/1.1" : "h2");
    // A new client for each round, so the HTTP/1.1 setting does not carry over to another
    // protocol's connection.
    ambry::testing::Curl curl(*certs_, s.TLSPort, false);
    if (h1) curl.UseHttp1Only();
    ambry::testing::CurlRequest req;
    req.method = "POST";
    req.path = "/t1/ambry/v1beta1/collections/c1";
    req.headers = {"Content-Type: application/json"};
    req.body = big;
    ambry::testing::CurlResponse r = curl.Do(req);
    ASSERT_EQ(r.code, 0) << r.error;  // the client gets the answer on both
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(R"("code":"BeyondAPILimits")"), std::string::npos) << r.body;
    if (h1) {
      EXPECT_EQ(r.Header("Connection"), "close");  // the rest of the body is not read
    }
    // The oversized body is refused before the operation is reached.
    EXPECT_EQ(calls.calls, 0);

    // The same client then sends a small body, showing that a refusal does not spoil later
    // requests.
    req.body = R"({"k":"small"})";
    ambry::testing::CurlResponse ok = curl.Do(req);
    ASSERT_EQ(ok.code, 0) << ok.error;
    EXPECT_EQ(ok.status, 201) << ok.body;
    EXPECT_EQ(calls.calls, 1);
    // Reset so that the second protocol starts counting from zero again.
    calls.calls = 0;
  }
  s.Shutdown();
  t.join();
}

}  // namespace
}  // namespace restapi
