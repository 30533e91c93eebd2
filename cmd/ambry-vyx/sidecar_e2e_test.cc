// The built program as the supervisor runs it: a bootstrap record on its
// standard input, the Ostrel and broker stand-ins, the test PostgreSQL
// behind a forwarder, and libcurl over TLS on the API and control ports.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/broker_standin.h"
#include "testing/http_stand_in.h"
#include "testing/https_client.h"
#include "testing/ostrel_standin.h"
#include "testing/promtool.h"
#include "testing/supervisor_standin.h"
#include "testing/tcp_forwarder.h"
#include "testing/tls_certs.h"

namespace {

using ::testing::HasSubstr;
using ambry::testing::CurlRequest;
using ambry::testing::CurlResponse;

constexpr char kSessionToken[] = "e2e-session";
// Reaches the program through its environment and comes back as the Bearer token of the API calls.
constexpr char kTenantToken[] = "e2e-tenant-token";
constexpr char kBase[] = "/ambry/ambry/v1beta1";

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up only
// in what is built from the result.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An unset variable and an empty one look the same to callers; SetUp relies on this to detect a
// missing configuration.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string b64File(const std::string& path) { return ambry::testing::SupervisorStandIn::Base64(readFile(path)); }

// Unpacks a gzip body. Adding 16 to MAX_WBITS makes zlib accept only the gzip wrapper, so a plain
// or zlib-wrapped body fails. Failures come back as text in angle brackets, which a comparison
// then prints: input cut short makes inflate stop advancing and gives "<not gzip: -5>".
std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced; the last
    // round is usually short.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip: " + std::to_string(rc) + ">";
}

// Polls until pred holds or limit passes.
bool eventually(std::chrono::seconds limit, const std::function<bool()>& pred) {
  // The steady clock keeps the limit right when the wall clock is set. The deadline is tested only
  // between calls, so a slow pred can overrun it, and with a limit of 0 pred is not called at all.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A socket listening on a free loopback port, to make a port busy.
class BusyPort {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then tells which. The port stays taken until the destructor closes the socket.
  BusyPort() {
    // Close-on-exec keeps a program started meanwhile from inheriting the socket and holding the
    // port itself.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SidecarE2ETest : public ::testing::Test {
 protected:
  SidecarE2ETest() {
    ostrel_.SetSessionToken(kSessionToken);
    ostrel_.SetPassword(envOr("AMBRY_TEST_PG_VYX_PASSWORD"));
    renew();
  }

  // A fresh supervisor (the previous one kills its program if still
  // running) with fresh ports.
  void renew() {
    // The old supervisor goes first: a plain assignment would build the new one while the old
    // program was still running.
    sup_.reset();
    sup_ = std::make_unique<ambry::testing::SupervisorStandIn>(control_);
    // The environment belongs to this supervisor object, so a test that changes a variable must do
    // so after renew and before launch, and the next renew drops the change.
    sup_->SetEnv("AMBRYSERVICE_OPENAPI_SPECPATH", AMBRY_VYX_SPECS);
    sup_->SetEnv("AMBRYSERVICE_SINGLE_TENANT_TOKEN", kTenantToken);
    // Short health-check periods keep the health cases quick.
    sup_->SetEnv("AMBRYSERVICE_SINGLE_TENANT_VYX_STARTUP_DELAY_SEC", "1");
    sup_->SetEnv("AMBRYSERVICE_SINGLE_TENANT_VYX_HEALTH_CHECK_INTERVAL_SEC", "1");
    sup_->SetEnv("AMBRYSERVICE_SINGLE_TENANT_VYX_FAIL_THRESHOLD_COUNT", "2");
    // bootstrap() reads both port fields when it is called, so a test may still replace a port up
    // to that moment.
    control_port_ = ambry::testing::UnusedPort();
    api_port_ = ambry::testing::UnusedPort();
  }

  void SetUp() override {
    // Stops the test before std::stoi below would throw on an empty string.
    ASSERT_FALSE(envOr("AMBRY_TEST_PG_PORT").empty()) << "the test PostgreSQL is not configured";
    pg_ = std::make_unique<ambry::testing::TcpForwarder>(std::stoi(envOr("AMBRY_TEST_PG_PORT")));
    // Both names lead to the one forwarder, so refusing connections there cuts off the primary and
    // the replica together.
    broker_.AddService("postgres", "traefik_primary", pg_->Port());
    broker_.AddService("postgres", "traefik_replica", pg_->Port());
  }

  // The record the supervisor writes: the control endpoint with the
  // supervisor's certificates, the data plane with the broker's authority
  // (which also signs the API's certificate), PostgreSQL's authority as the
  // bundle file.
  std::string bootstrap() const {
    // The JSON is joined from pieces with no escaping, so no inserted value may hold a quote or a
    // backslash. Certificates and keys go in as Base64 of the file's contents, whereas
    // sslRootCAPath and certificateBundleFile take plain paths.
    const ambry::testing::TlsCerts& dp = broker_.CA();
    return std::string(R"({"context":{"packageName":"ambry-vyx","ostrelContext":{"apiEndpoint":")") +
           ostrel_.Endpoint() + R"(","ca":")" + b64File(ostrel_.CA().ca_file()) + R"(","sessionToken":")" +
           kSessionToken + R"(","sslConfig":{"caTrustStore":"ostrel","sslRootCAPath":")" + ostrel_.CA().ca_file() +
           R"(","enableOstreldSsl":true,"sslVerifyServerCert":true,"sslVerifyServerName":true,)"
           R"("sslVersionsForClient":"tls1.2,tls1.3"}}},)"
           R"("IPCBrokerClientConfig":{"port":)" +
           std::to_string(broker_.Port()) + R"(,"transport":"tcp"},"serverConfiguration":{"port":)" +
           std::to_string(control_port_) + R"(,"tlsCertificate":")" + b64File(control_.server_cert()) +
           R"(","tlsPrivateKey":")" + b64File(control_.server_key()) + R"(","tlsClientCA":")" +
           b64File(control_.ca_file()) + R"("},"packageServerDataPlaneConfig":{"ambry-vyx":{"port":)" +
           std::to_string(api_port_) + R"(,"transport":"tcp"}},"packageServerDataPlaneTLS":{"certificateBundle":{)"
           R"("certificateChain":")" + b64File(dp.server_cert()) + R"(","privateKey":")" + b64File(dp.server_key()) +
           R"(","rootCACertificate":")" + b64File(dp.ca_file()) + R"("},"certificateBundleFile":")" +
           envOr("AMBRY_TEST_PG_DATAPLANE_CA") + R"("},"logLevelConfig":"info"})";
  }

  // A failed assertion returns only from this helper, not from the test that called it; the test
  // goes on to its next wait.
  void launch(const std::string& input) { ASSERT_TRUE(sup_->Launch(AMBRY_VYX_PROGRAM, {}, input)); }
  void launch() { launch(bootstrap()); }

  // The health route's status text, empty while the control endpoint does
  // not answer.
  std::string health() {
    CurlResponse r = sup_->Call(control_port_, "GET", "/v1/health");
    if (r.code != 0 || r.status != 200) return "";
    const size_t at = r.body.find("\"healthStatus\":\"");
    if (at == std::string::npos) return "";
    // Skips the 16 characters of "healthStatus":" including its quotes. In {"healthStatus":"idle"}
    // the key is found at 1, the value starts at 17 and the closing quote is at 21, which leaves
    // the 4 characters of idle.
    const size_t from = at + 16;
    return r.body.substr(from, r.body.find('"', from) - from);
  }
  // An endpoint that does not answer yet gives an empty status, which simply counts as not there
  // yet. A status that lasts for less than one polling step can be missed.
  bool waitHealth(const std::string& want, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return eventually(limit, [&] { return health() == want; });
  }
  // Waits until the API answers its ping (the program has composed and
  // serves).
  bool waitServing() {
    // Each try makes a new client, so a connection that failed while the program was starting is
    // not carried into the next try.
    return eventually(std::chrono::seconds(90), [&] {
      ambry::testing::Curl c(broker_.CA(), api_port_, false);
      return call(c, "GET", "/ping").status == 200;
    });
  }

  // Sends one API request with the tenant token, putting kBase before the path. Extra headers are
  // added after the two standard ones. Routes outside kBase, such as the metrics, are fetched with
  // the client's own Get instead.
  static CurlResponse call(ambry::testing::Curl& c, const std::string& method, const std::string& path,
                           const std::string& body = "", std::vector<std::string> headers = {}) {
    CurlRequest r;
    r.method = method;
    r.path = kBase + path;
    r.body = body;
    r.headers = {"Authorization: Bearer " + std::string(kTenantToken), "Content-Type: application/json"};
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    r.timeout = std::chrono::seconds(30);
    return c.Do(r);
  }

  // Everything the program wrote.
  std::string output() const { return sup_->Stdout() + sup_->Stderr(); }

  // Members are destroyed in reverse order, so sup_ and its program go before the forwarder, the
  // broker, Ostrel and the certificates that the program was using. Keep sup_ declared after them.
  ambry::testing::TlsCerts control_;
  ambry::testing::OstrelStandIn ostrel_{"client-e2e", ""};
  ambry::testing::BrokerStandIn broker_{kSessionToken};
  std::unique_ptr<ambry::testing::TcpForwarder> pg_;
  std::unique_ptr<ambry::testing::SupervisorStandIn> sup_;
  int control_port_ = 0;
  int api_port_ = 0;
};

TEST_F(SidecarE2ETest, RecordRoadOverBothProtocols) {
  launch();
  ASSERT_TRUE(waitServing()) << output();
  struct Protocol {
    const char* name;
    bool http1_only;
    int version;
  };
  // A response's http_version reads 11 for HTTP/1.1 and 2 for h2, so a silent fall back to the
  // other protocol fails the round.
  for (const Protocol& p : {Protocol{"HTTP/1.1", true, 11}, Protocol{"h2", false, 2}}) {
    SCOPED_TRACE(p.name);
    ambry::testing::Curl c(broker_.CA(), api_port_, false);
    if (p.http1_only) c.UseHttp1Only();
    // The protocol and the process id make the name, for example road11_4242 and road2_4242, so
    // the two rounds and parallel runs on one database do not meet.
    const std::string coll = "road" + std::to_string(p.version) + "_" + std::to_string(getpid());

    CurlResponse create = call(c, "POST", "/collections", R"({"name":")" + coll + R"("})");
    ASSERT_EQ(create.status, 201) << create.body;
    EXPECT_EQ(create.http_version, p.version);
    CurlResponse insert = call(c, "POST", "/collections/" + coll, R"({"_key":"k1","text":"hello","n":1})");
    ASSERT_EQ(insert.status, 201) << insert.body;

    CurlResponse got = call(c, "GET", "/collections/" + coll + "/records/k1");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_THAT(got.body, HasSubstr(R"("text": "hello")"));
    const std::string etag = got.Header("ETag");
    ASSERT_FALSE(etag.empty()) << got.headers;
    // The version in the tag guards a replacement: the current one passes,
    // the same one again is stale.
    CurlResponse put = call(c, "PUT", "/collections/" + coll + "/records/k1", R"({"text":"again","n":2})",
                            {"If-Match: " + etag});
    EXPECT_EQ(put.status, 200) << put.body;
    CurlResponse stale = call(c, "PUT", "/collections/" + coll + "/records/k1", R"({"text":"lost","n":3})",
                              {"If-Match: " + etag});
    EXPECT_EQ(stale.status, 412) << stale.body;
    // Reading back "again" and not "lost" shows that the 412 left the record alone; the changed
    // tag shows that the accepted replacement made a new version.
    CurlResponse again = call(c, "GET", "/collections/" + coll + "/records/k1");
    EXPECT_THAT(again.body, HasSubstr(R"("text": "again")"));
    EXPECT_NE(again.Header("ETag"), etag);

    CurlResponse missing = call(c, "GET", "/collections/" + coll + "/records/absent");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "{\"code\":\"NotFound\",\"message\":\"Could not find object\"}\n");

    // Adds k2 to k40, so that with k1 the collection holds 40 records, enough repeated text for
    // gzip to make the answer clearly smaller.
    for (int i = 2; i <= 40; ++i) {
      ASSERT_EQ(call(c, "POST", "/collections/" + coll,
                     R"({"_key":"k)" + std::to_string(i) + R"(","text":"a fairly repetitive text to squeeze"})")
                    .status,
                201);
    }
    CurlResponse query = call(c, "GET", "/collections/" + coll + "/query");
    ASSERT_EQ(query.status, 200) << query.body;
    EXPECT_THAT(query.body, HasSubstr(R"("_key":"k40")"));
    EXPECT_EQ(query.Header("Content-Encoding"), "");
    CurlResponse zipped = call(c, "GET", "/collections/" + coll + "/query", "", {"Accept-Encoding: gzip"});
    ASSERT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
    // The client hands the body over still packed, so this compares the size sent with the plain
    // size.
    EXPECT_LT(zipped.body.size(), query.body.size());
    // Equality byte for byte also needs both queries to return the records in the same order.
    EXPECT_EQ(gunzip(zipped.body), query.body);

    CurlResponse metrics = c.Get("/service/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.http_version, p.version);
    ambry::testing::PromtoolReport lint = ambry::testing::PromtoolCheck(metrics.body);
    EXPECT_EQ(lint.status, 0) << lint.output;
    // The served document must be the very file in the directory that renew named to the program
    // through its environment.
    CurlResponse doc = c.Get("/service/info/specs/v1beta1/openapi.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body, readFile(std::string(AMBRY_VYX_SPECS) + "/ambry-v1beta1.json"));

    // Integer division accepts any 2xx status: 200 and 204 both give 2.
    EXPECT_EQ(call(c, "DELETE", "/collections/" + coll).status / 100, 2);
  }
  sup_->Signal(SIGTERM);
  EXPECT_EQ(sup_->Wait(std::chrono::seconds(60)), 0) << output();
}

// The line a developer copies from the local run, run by the curl program.
TEST_F(SidecarE2ETest, PrintedCurlLineCreatesInsertsAndReads) {
  launch();
  ASSERT_TRUE(waitServing()) << output();
  // The collection name is fixed, so one left by an earlier run is deleted first, and the outcome
  // of that call is ignored.
  ambry::testing::Curl c(broker_.CA(), api_port_, false);
  (void)call(c, "DELETE", "/collections/notes");
  // A is a bash array, which keeps each header one argument despite its spaces. Giving -d makes
  // curl send a POST; the last command has none and so reads. The && stops the chain at the first
  // curl that fails.
  const std::string line = "B=https://127.0.0.1:" + std::to_string(api_port_) + kBase + "; A=(--cacert " +
                           broker_.CA().ca_file() + " -H 'Authorization: Bearer " + kTenantToken +
                           "' -H 'Content-Type: application/json'); curl \"${A[@]}\" -d '{\"name\":\"notes\"}' "
                           "$B/collections && curl \"${A[@]}\" -d '{\"_key\":\"k1\",\"text\":\"hello\"}' "
                           "$B/collections/notes && curl \"${A[@]}\" $B/collections/notes/records/k1";
  // popen passes its command to sh, so the line goes into a file that bash runs; that provides
  // arrays and avoids a second layer of quoting.
  const std::string script = ::testing::TempDir() + "printed-line-" + std::to_string(getpid()) + ".sh";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before bash opens it.
  std::ofstream(script) << line << "\n";
  FILE* out = ::popen(("bash " + script + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // Reads to the end of the output before pclose, so the script can neither block on a full pipe
  // nor lose its reader.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  // Without a fail option curl exits with 0 even on an HTTP error status, so the text checks below
  // are what prove the answers.
  EXPECT_EQ(::pclose(out), 0) << text;
  std::remove(script.c_str());
  EXPECT_THAT(text, HasSubstr(R"("name":"notes")"));
  EXPECT_THAT(text, ::testing::EndsWith(R"({"text": "hello","_user":"nobody","_key":"k1"})" "\n"));
  EXPECT_EQ(call(c, "DELETE", "/collections/notes").status / 100, 2);
}

TEST_F(SidecarE2ETest, HealthFollowsTheDatabase) {
  launch();
  // Before the checks start the route says "healthy"; the checks begin with
  // the start-up delay.
  ASSERT_TRUE(waitHealth("starting")) << output();
  // Since "starting" was seen first, this "healthy" is the result of a check and not the route's
  // initial answer.
  ASSERT_TRUE(waitHealth("healthy")) << output();

  // Only the forwarder refuses; PostgreSQL itself stays up. The same program must notice the loss
  // and later recover without a restart.
  pg_->SetRefusing(true);
  EXPECT_TRUE(waitHealth("awaiting_dependencies")) << output();
  pg_->SetRefusing(false);
  EXPECT_TRUE(waitHealth("healthy")) << output();

  // The control endpoint takes only clients of the supervisor's authority.
  ambry::testing::Curl none(control_, control_port_, false);
  // The test looks at curl's own result, not at the HTTP status: the connection has to fail, and
  // an answer such as 401 would not do.
  CurlResponse bare = none.Get("/v1/health");
  EXPECT_NE(bare.code, 0) << bare.status;
  ambry::testing::Curl stranger(control_, control_port_);
  stranger.UseClientCert(control_.other_client_cert(), control_.other_client_key());
  CurlResponse other = stranger.Get("/v1/health");
  EXPECT_NE(other.code, 0) << other.status;

  sup_->Signal(SIGTERM);
  EXPECT_EQ(sup_->Wait(std::chrono::seconds(60)), 0) << output();
}

// Runs a table of program lives. For each case a new supervisor is made, arrange changes the
// surroundings, the program is launched, and then says what the test does to it; at the end the
// exit status and a piece of the output must match.
TEST_F(SidecarE2ETest, ExitStatuses) {
  enum class Then { kSignalOnceServing, kSignalTwiceServing, kSignalOnceIdle, kNothing };
  // Declared outside the table so that the socket outlives arrange and the port is still taken
  // when the program tries to bind it.
  std::unique_ptr<BusyPort> busy;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool bootstrap;
    Then then;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", {}, true, Then::kSignalOnceServing, 0, "Shutting down Vyx service successfully."},
      {"two signals", {}, true, Then::kSignalTwiceServing, 1, "immediate exit on multiple signals"},
      {"idle", [&] { ostrel_.SetSetting("server/ambry/disabled", "true"); }, true, Then::kSignalOnceIdle, 0,
       "Put Vyx sidecar into idle status"},
      {"API port taken",
       [&] {
         // Runs after renew chose a port and before bootstrap() reads the field, so the record
         // names the busy port.
         busy = std::make_unique<BusyPort>();
         api_port_ = busy->port();
       },
       true, Then::kNothing, 1, "Server stopped with error: "},
      {"no specs", [&] { sup_->SetEnv("AMBRYSERVICE_OPENAPI_SPECPATH", "/nonexistent/specs"); }, true,
       Then::kNothing, 1, "Error loading OpenAPI specs"},
      {"no bootstrap", {}, false, Then::kNothing, 1, "read bootstrap: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    ostrel_.SetSetting("server/ambry/disabled", "false");
    if (c.arrange) c.arrange();
    // Without a bootstrap the program gets empty input.
    launch(c.bootstrap ? bootstrap() : "");
    switch (c.then) {
      case Then::kSignalOnceServing:
        ASSERT_TRUE(waitServing()) << output();
        sup_->Signal(SIGTERM);
        break;
      case Then::kSignalTwiceServing: {
        ASSERT_TRUE(waitServing()) << output();
        // A request whose body comes slowly holds the graceful shutdown
        // open, so the second signal arrives during it.
        std::atomic<bool> sent{false};
        std::thread slow([&] {
          ambry::testing::Curl c(broker_.CA(), api_port_, false);
          CurlRequest r;
          r.method = "POST";
          r.path = std::string(kBase) + "/collections/absent/batch-find";
          r.headers = {"Authorization: Bearer " + std::string(kTenantToken), "Content-Type: application/json"};
          int piece = 0;
          // Gives the body in pieces: "[", then "]" after a pause, then an empty string that ends
          // it. The flag is set when the second piece is asked for, after "[" was handed over.
          r.body_source = [&]() -> std::string {
            switch (piece++) {
              case 0:
                return "[";
              case 1:
                sent = true;
                std::this_thread::sleep_for(std::chrono::seconds(3));
                return "]";
              default:
                return "";
            }
          };
          (void)c.Do(r);
        });
        ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return sent.load(); }));
        sup_->Signal(SIGTERM);
        // Half a second lets the first signal start the shutdown and still falls well inside the 3
        // seconds for which the body is held back.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sup_->Signal(SIGTERM);
        // The thread uses sent by reference, so it must end before this block does. Its request
        // may be cut off by the exit, which is why the response is ignored.
        slow.join();
        break;
      }
      case Then::kSignalOnceIdle:
        // An idle program is recognised by its health status on the control port, not by a ping on
        // the API port.
        ASSERT_TRUE(waitHealth("idle")) << output();
        sup_->Signal(SIGTERM);
        break;
      // The program has to end by itself here; Wait below gives it 90 seconds.
      case Then::kNothing:
        break;
    }
    // The exit is awaited before the output is searched, so text written just before the end is
    // included.
    EXPECT_EQ(sup_->Wait(std::chrono::seconds(90)), c.status) << output();
    EXPECT_THAT(output(), HasSubstr(c.output));
  }
  ostrel_.SetSetting("server/ambry/disabled", "false");
}

}  // namespace
