/*
 * Serves the control routes through a real ControlServer with client certificates and calls them
 * with curl, comparing status, headers and body for plugins with different sets of optional
 * interfaces. The Full plugin records its calls together with a mark from the context it received,
 * which shows whose context the routes passed on. One test leaves the server out and calls the
 * route function directly with a recorder. The remaining ones cover refused certificates,
 * connections that stay silent and a port already taken.
 */
#include "lib/wendle/control_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/observability/metrics/prometheus_handler.h"
#include "lib/observability/metrics/registry.h"
#include "lib/wendle/control_server.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace lib::wendle {
namespace {

using ambry::testing::Curl;
using ambry::testing::CurlRequest;
using ambry::testing::CurlResponse;
using ::testing::HasSubstr;

// Serve() stores a text under this key in the supervisor context, and Full::note() looks it up. A
// context from elsewhere would lack it.
const lib::ContextKey<std::string> kMark;

// ServerConfiguration takes the PEM texts and not paths, so the certificate files are loaded
// first. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The least a plugin can be. Health answers 204 for it, while the update, proxy and data endpoint
// routes answer 405.
class RunOnly : public Plugin {
 public:
  Error Run(const lib::Context&, PluginContext) override { return Error(); }
};

// Has only the plain health check, so the routes must find it after the cast to
// HealthCheckWithStatus fails. An empty error means healthy.
class HealthOnly : public RunOnly, public HealthCheck {
 public:
  explicit HealthOnly(Error err) : err_(std::move(err)) {}
  Error CheckHealth(const lib::Context&) override { return err_; }

 private:
  Error err_;
};

// Offers every optional interface; records what the routes hand it.
class Full : public RunOnly,
             public HealthCheck,
             public HealthCheckWithStatus,
             public SettingsUpdater,
             public TokenUpdater,
             public FlavorAssignmentUpdater,
             public Proxy {
 public:
  // Both errors default to empty, meaning success, so a row names only the failure it wants.
  Full(RuntimeStatus status, Error health_err = Error(), Error update_err = Error())
      : status_(std::move(status)), health_err_(std::move(health_err)), update_err_(std::move(update_err)) {}

  // Must not be reached, since the routes prefer the check with a status. If they chose this one,
  // the answer would be a 500 with this text.
  Error CheckHealth(const lib::Context&) override { return errors::New("the plain check is never used"); }
  Error CheckHealth(const lib::Context& ctx, RuntimeStatus& status) override {
    note(ctx, "health");
    // Filled in even when an error is returned as well. The row "status with error" uses this to
    // show that the error decides the answer.
    status = status_;
    return health_err_;
  }
  Error UpdateSettings(const lib::Context& ctx, const PackageSettings& s) override {
    // The free-form objects are recorded as JSON. Secrets missing from the body show up as null in
    // the expected list.
    note(ctx, "settings secrets=" + json::Serialize(s.Secrets) + " settings=" + json::Serialize(s.Settings));
    return update_err_;
  }
  Error UpdateToken(const lib::Context& ctx, const Token& t) override {
    note(ctx, "token " + t.AccessToken);
    return update_err_;
  }
  Error UpdateFlavorAssignment(const lib::Context& ctx, const FlavorAssignment* fa) override {
    // A null pointer is a valid argument and stands for a JSON null in the request.
    note(ctx, fa == nullptr ? "flavor none" : "flavor " + fa->ID);
    return update_err_;
  }
  lib::http::HandlerFunc ProxyHandler() override {
    return [](lib::http::ResponseWriter& w, lib::http::Request& r) {
      // None of the routes' own answers uses 299, so this status proves that the answer came from
      // the plugin's handler.
      w.WriteHeader(299);
      (void)w.Write("proxied " + std::string(r.Path()));
    };
  }

  // Returns a copy made under the lock, because the server may call the plugin from other threads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Puts the mark of the context in front of the entry. Without a mark the entry starts with
  // "request context: ", which makes a wrong context visible in the comparison.
  void note(const lib::Context& ctx, std::string what) {
    const std::string* mark = ctx.Value(kMark);
    std::lock_guard lock(mu_);
    calls_.push_back((mark != nullptr ? *mark + ": " : std::string("request context: ")) + what);
  }

  RuntimeStatus status_;
  Error health_err_, update_err_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Holds one set of certificates for the whole suite and at most one running server per test.
// Serve() starts the server, and Call() talks to whichever one is current.
class ControlEndpointTest : public ::testing::Test {
 protected:
  // Created once and shared by the tests, which only read from it.
  static void SetUpTestSuite() { certs_ = new ambry::testing::TlsCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  // Serves the routes for plugin on a fresh port.
  void Serve(std::shared_ptr<Plugin> plugin) {
    // The table test calls this once per row, so the server of the row before is closed first.
    if (server_) server_->Close();
    ServerConfiguration config{0, readFile(certs_->server_cert()), readFile(certs_->ca_file()),
                               readFile(certs_->server_key())};
    Result<ServerTLSConfig> tls = controlPlaneTLSServerConfig(config);
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    lib::http::HandlerFunc proxy;
    // A plugin without Proxy leaves the function empty, and NewControlRoutes puts its 405 handler
    // in its place. The null data endpoint passed below is treated the same way.
    if (auto* p = dynamic_cast<Proxy*>(plugin.get())) proxy = p->ProxyHandler();
    ControlHandler h{plugin, lib::Context().WithValue(kMark, std::string("supervisor context"))};
    auto metrics = lib::observability::metrics::NewExpositionHandler(lib::observability::metrics::DefaultRegistry());
    // Port 0 lets the system choose a free port, which Port() reports after Listen().
    server_ = std::make_unique<ControlServer>(*tls, 0, NewControlRoutes(h, metrics, proxy, nullptr));
    // A fatal check in a helper only leaves the helper. The calling test goes on and then fails on
    // its own calls.
    ASSERT_FALSE(server_->Listen());
  }

  // Builds a new client for each call, because the port changes with each Serve().
  CurlResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    Curl curl(*certs_, server_->Port());
    CurlRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    return curl.Do(r);
  }

  static inline ambry::testing::TlsCerts* certs_ = nullptr;
  std::unique_ptr<ControlServer> server_;
};

// Each row starts a server for its plugin, sends one request and checks the answer. The method
// varies between rows of the same route, since the routes do not look at it.
TEST_F(ControlEndpointTest, RoutesByPlugin) {
  // Shared by many rows, so its record grows in table order and is compared once at the end. The
  // empty settings body and the token of the wrong type leave no entry there, as both are refused
  // with 400 before the plugin is called.
  auto starting = std::make_shared<Full>(RuntimeStatus{kStarting, "warming \"up\""});
  struct Case {
    const char* name;
    std::shared_ptr<Plugin> plugin;
    std::string method, path, body;
    long status;
    std::string content_type;  // "" when none is expected
    std::string answer;
  } cases[] = {
      {"run only: health", std::make_shared<RunOnly>(), "GET", "/v1/health", "", 204, "", ""},
      {"run only: settings", std::make_shared<RunOnly>(), "POST", "/v1/settings", "{}", 405, "", ""},
      {"run only: token", std::make_shared<RunOnly>(), "POST", "/v1/token", "{}", 405, "", ""},
      {"run only: flavor", std::make_shared<RunOnly>(), "POST", "/v1/flavor-assignment", "null", 405, "", ""},
      {"run only: proxy, deep", std::make_shared<RunOnly>(), "GET", "/v1/proxy/a/b/c", "", 405, "", ""},
      {"run only: data endpoint", std::make_shared<RunOnly>(), "GET", "/v1/data-endpoint", "", 405, "", ""},
      {"outside the table", std::make_shared<RunOnly>(), "GET", "/v2/health", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"health check passes", std::make_shared<HealthOnly>(Error()), "GET", "/v1/health", "", 204, "", ""},
      {"health check fails", std::make_shared<HealthOnly>(errors::New("db down")), "GET", "/v1/health", "", 500,
       "text/plain; charset=utf-8", "db down\n"},
      {"status starting", starting, "GET", "/v1/health", "", 200, "application/json",
       R"({"healthStatus":"starting","message":"warming \"up\""})"},
      {"empty status is healthy", std::make_shared<Full>(RuntimeStatus{}), "POST", "/v1/health", "", 200,
       "application/json", R"({"healthStatus":"healthy","message":""})"},
      {"status unhealthy", std::make_shared<Full>(RuntimeStatus{kUnhealthy, "m"}), "GET", "/v1/health", "", 500,
       "text/plain; charset=utf-8", "{\"healthStatus\":\"unhealthy\",\"message\":\"m\"}\n"},
      {"status with error", std::make_shared<Full>(RuntimeStatus{kIdle, "m"}, errors::New("broken")), "GET",
       "/v1/health", "", 500, "text/plain; charset=utf-8", "broken\n"},
      {"settings, empty body", starting, "POST", "/v1/settings", "", 400, "text/plain; charset=utf-8",
       "invalid JSON"},
      {"settings", starting, "PUT", "/v1/settings", R"({"settings": {"a": 1}})", 204, "", ""},
      {"token by POST", starting, "POST", "/v1/token", R"({"accessToken": "t2"})", 204, "", ""},
      {"token by PUT", starting, "PUT", "/v1/token", R"({"accessToken": "t3"})", 204, "", ""},
      {"token, wrong type", starting, "PUT", "/v1/token", R"({"accessToken": 5})", 400,
       "text/plain; charset=utf-8", "json: cannot decode number into field accessToken of type string\n"},
      {"flavor null", starting, "POST", "/v1/flavor-assignment", "null", 202, "", ""},
      {"flavor", starting, "POST", "/v1/flavor-assignment", R"({"ID": "f1"})", 202, "", ""},
      {"update fails", std::make_shared<Full>(RuntimeStatus{}, Error(), errors::New("refused")), "POST",
       "/v1/token", "{}", 500, "text/plain; charset=utf-8", "refused\n"},
      {"proxy", starting, "DELETE", "/v1/proxy", "", 299, "", "proxied /v1/proxy"},
      {"proxy, deep", starting, "GET", "/v1/proxy/x/y", "", 299, "", "proxied /v1/proxy/x/y"},
      {"metrics", std::make_shared<RunOnly>(), "GET", "/v1/metrics", "", 200, "text/plain", ""},
  };
  for (const Case& c : cases) {
    Serve(c.plugin);
    CurlResponse r = Call(c.method, c.path, c.body);
    // This is curl's own result code. If it is not 0 there was no proper HTTP exchange, and the
    // other fields would say nothing.
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.content_type.empty()) {
      EXPECT_THAT(r.Header("Content-Type"), ::testing::StartsWith(c.content_type)) << c.name;
    }
    // The longer prefix picks the answers made by WriteErrorAnswer, which sets this header. The
    // metrics row expects a bare "text/plain" and is left out.
    if (c.content_type.starts_with("text/plain; charset")) {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    }
    // Here the text is looked for inside the body. Other rows compare the whole body, except for a
    // 200 with no expected answer: the metrics output is not fixed, so only its status and type
    // are checked.
    if (c.answer == "invalid JSON") {  // the decoder's own message
      EXPECT_THAT(r.body, HasSubstr(c.answer)) << c.name;
    } else if (c.status != 200 || !c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  // Every call reached the plugin with the supervisor context.
  EXPECT_THAT(starting->calls(),
              ::testing::ElementsAre("supervisor context: health",
                                     "supervisor context: settings secrets=null settings={\"a\":1}",
                                     "supervisor context: token t2",
                                     "supervisor context: token t3", "supervisor context: flavor none",
                                     "supervisor context: flavor f1"));
}

// The test client sends no body with GET; the routes read one all the same.
TEST(ControlRoutesTest, MethodIsNotLookedAt) {
  auto plugin = std::make_shared<Full>(RuntimeStatus{});
  // Called without a server, so the body can be sent with GET too. The three empty handlers are
  // allowed, as their routes are not used here.
  auto routes = NewControlRoutes(ControlHandler{plugin, lib::Context()}, nullptr, nullptr, nullptr);
  for (const char* method : {"GET", "POST", "PUT"}) {
    lib::http::Request r = lib::http::MakeRequest(method, "/v1/token", std::string(R"({"accessToken": "t"})"));
    // A new recorder per method keeps one answer from hiding the next.
    lib::http::ResponseRecorder w;
    routes(w, r);
    EXPECT_EQ(w.status(), 204) << method;
  }
  // Counts the calls as well, since a 204 alone does not show that the plugin received the token.
  EXPECT_EQ(plugin->calls().size(), 3u);
}

// The server must turn away a client with no certificate and one whose certificate comes from
// another authority. Both are tried with the library and again with the command line program.
TEST_F(ControlEndpointTest, ClientsWithoutATrustedCertificateFailTheHandshake) {
  Serve(std::make_shared<RunOnly>());
  Curl none(*certs_, server_->Port(), /*client_cert=*/false);
  CurlResponse r = none.Get("/v1/health");
  // The failure comes from TLS, before any HTTP, so curl reports an error and the status stays 0.
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.status, 0);
  Curl other(*certs_, server_->Port());
  other.UseClientCert(certs_->other_client_cert(), certs_->other_client_key());
  r = other.Get("/v1/health");
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.status, 0);
  // After two refused clients the same server still answers one with the right certificate.
  EXPECT_EQ(Call("GET", "/v1/health").status, 204);

  // The curl program: without a certificate and with one of the other CA,
  // the handshake fails (exit status 35 or 56), with the right one 204.
  auto curlCli = [&](const std::string& cert_args) {
    // The body is thrown away and only the status code is printed. Error output is merged in, so
    // the comparison with "204" also demands that nothing else was written.
    const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert " + certs_->ca_file() +
                            " " + cert_args + " https://127.0.0.1:" + std::to_string(server_->Port()) +
                            "/v1/health 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[64];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns a wait status, from which the exit code of curl has to be extracted.
    const int status = pclose(p);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  EXPECT_NE(curlCli("").first, 0);
  EXPECT_NE(curlCli("--cert " + certs_->other_client_cert() + " --key " + certs_->other_client_key()).first, 0);
  auto good = curlCli("--cert " + certs_->client_cert() + " --key " + certs_->client_key());
  EXPECT_EQ(good.first, 0);
  EXPECT_EQ(good.second, "204");
}

// Any local process may connect; one that never completes a handshake is cut
// off after 10 s, while a supervisor's connection is served as usual.
TEST_F(ControlEndpointTest, SilentConnectionsAreClosedAfterTheHandshakeLimit) {
  Serve(std::make_shared<RunOnly>());
  // A plain TCP connection that sends no bytes, so the server waits for a handshake that never
  // starts.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Keeps the test from hanging if the server does not close the connection. At 20 s it lies above
  // the 15 s allowed below, so it cannot be the reason for a pass.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Taken after connect(), when the server's own limit may already be running. The measured time
  // can therefore fall slightly short of 10 s, which is why the lower bound is 9.
  const auto start = std::chrono::steady_clock::now();
  // Made while the silent connection is still open, to show that it does not hold up other
  // clients.
  EXPECT_EQ(Call("GET", "/v1/health").status, 204);
  char c;
  // A return of 0 is an orderly close by the server. A receive timeout or a reset would give -1.
  EXPECT_EQ(read(fd, &c, 1), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(15));
  close(fd);
}

// Starts a second server on the port the first one already holds. The failure has to come back
// from Listen() as an error with the system's own text.
TEST_F(ControlEndpointTest, PortInUse) {
  Serve(std::make_shared<RunOnly>());
  ServerConfiguration config{0, readFile(certs_->server_cert()), readFile(certs_->ca_file()),
                             readFile(certs_->server_key())};
  // The handler is only there to complete the arguments. It gets no request, because listening
  // fails.
  ControlServer second(*controlPlaneTLSServerConfig(config), server_->Port(), MethodNotAllowed);
  Error err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace lib::wendle
