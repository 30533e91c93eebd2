#include "cmd/ambry-vyx/service/api_composition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/collections.h"
#include "ambry/cfg/config.h"
#include "cmd/ambry-vyx/config/plain_log.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "cmd/ambry-vyx/config/vyx_config.h"
#include "cmd/ambry-vyx/service/plugin.h"
#include "restapi/api/documents.h"
#include "restapi/server.h"
#include "testing/https_client.h"
#include "testing/ostrel_standin.h"
#include "testing/postgres.h"
#include "testing/tls_certs.h"

namespace ambry_vyx::service {
namespace {

using ::testing::HasSubstr;

// A path that cannot be opened gives an empty string, not an error, so a wrong certificate path
// shows up only later, where the text is used.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unset and empty variables look the same to callers. The null test is needed because a
// std::string must not be built from a null pointer.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The document test compares the served body with this text byte for byte, so spacing counts. The
// version asked for in the URL is v1beta1, as in the file name, not the v1beta1.2 written inside.
constexpr std::string_view kDocument =
    R"({"openapi":"3.0.0","info":{"title":"Ambry","version":"v1beta1.2"},"paths":{}})";

// One buffer for the whole process: a logger from an earlier test may still hold it, so it is
// emptied between tests and never destroyed before they end.
std::ostringstream& sharedLog() {
  static std::ostringstream log;
  return log;
}

// Throws because it runs in a member initializer, where the ASSERT macros, which return from a
// void function, cannot be used.
std::shared_ptr<const restapi::operations::AnalyzedDocument> document() {
  auto d = restapi::operations::AnalyzedDocument::Load(std::string(restapi::api::SwaggerJSON()),
                                                       std::string(restapi::api::FlatSwaggerJSON()));
  if (!d.ok()) throw std::runtime_error(d.error().Message());
  return *d;
}

// The single-tenant service as the plugin prepares it against the test
// PostgreSQL (TLS with a certificate of the data-plane authority): the
// settings come from the Ostrel stand-in, the broker is the test server.
class CompositionTest : public ::testing::Test {
 protected:
  // Has to run before the first composition, which relies on the strategies being chosen already.
  static void SetUpTestSuite() { SetSingleTenantMode(); }

  CompositionTest() {
    // The token provider set below presents this same session token.
    ostrel_.SetSessionToken("session-1");
    ostrel_.SetPassword(envOr("AMBRY_TEST_PG_VYX_PASSWORD"));
    lib::wendle::OstrelContext o;
    o.ApiEndpoint = ostrel_.Endpoint();
    lib::wendle::SSLConfiguration ssl;
    ssl.EnableOstreldSsl = true;
    ssl.CaTrustStore = "ostrel";
    // This setting takes the path of the authority file, whereas the data-plane certificate
    // further down is handed over as file content.
    ssl.SslRootCAPath = ostrel_.CA().ca_file();
    ssl.SslVerifyServerCert = true;
    ssl.SslVerifyServerName = true;
    o.SslConfig = ssl;
    pc_.Context.OstrelContext = o;
    pc_.OstrelTokenClient = std::make_shared<lib::wendle::SessionTokenProvider>("session-1");
    auto tls = std::make_shared<lib::wendle::PackageServerDataPlaneTLS>();
    tls->CertificateBundle.RootCACertificate = readFile(envOr("AMBRY_TEST_PG_DATAPLANE_CA"));
    pc_.DataPlaneTLS = tls;
    pc_.IPCAddresses = std::map<std::string, lib::wendle::NetAddr>{{"ambry-vyx", {"tcp", "127.0.0.1:8089"}}};
    config::SetProgramArgs({"ambry-vyx"});
    config::SetPlainLogSink([](std::string_view) {});
    std::filesystem::create_directories(specDir_);
    std::ofstream(specDir_ + "/ambry-v1beta1.json") << kDocument;
    // Earlier tests write the same messages to the shared buffer; without clearing it, a check for
    // a present or absent message could be decided by their output.
    log_.str("");
  }
  ~CompositionTest() override {
    config::SetPlainLogSink({});
    // Tasks are stopped here, in the body, while the environment, the API and the other members
    // they may use still exist.
    rt_.Stop();
    logging::SetGlobalLogger(logging::NewNoOp());
    std::filesystem::remove_all(specDir_);
  }

  void SetUp() override {
    // An assertion here skips the test body when the database is not configured; a constructor
    // could not use it.
    ASSERT_FALSE(envOr("AMBRY_TEST_PG_PORT").empty()) << "the test PostgreSQL is not configured";
    const int port = std::stoi(envOr("AMBRY_TEST_PG_PORT"));
    // Replaces the broker lookup: whatever sidecar and service are asked for, the answer repeats
    // their names with the test server's port.
    auto discover = [port](const lib::Context&, const lib::wendle::PluginContext&, const std::string& sidecar,
                           const std::string& service) -> lib::Result<lib::brokerclient::ServiceInfo> {
      lib::brokerclient::ServiceInfo info;
      info.SidecarName = sidecar;
      info.ServiceName = service;
      info.Port = port;
      return info;
    };
    config::RetryPolicy policy = config::DefaultRetryPolicy();
    // Reports each wait as completed at once, so retries follow one another without delay.
    policy.sleep = [](const lib::Context&, std::chrono::milliseconds) { return true; };
    // Outlives the fixture, as the composed service's database pools do: it
    // owns the root certificate file they read.
    static auto* runs = new std::vector<std::unique_ptr<config::confCtxt>>();
    runs->push_back(std::make_unique<config::confCtxt>(pc_, lib::Context::Background(), discover, &env_, policy));
    lib::Error err = runs->back()->setVyxServiceConfig();
    ASSERT_FALSE(err) << err.Message();
    // Both are set after the preparation, so nothing it writes to env_ can replace them.
    env_.Set("AMBRYSERVICE_OPENAPI_SPECPATH", specDir_);
    env_.Set("AMBRYSERVICE_SINGLE_TENANT_TOKEN", "composition-token");
  }

  // configureAPI with the fatal entries recorded instead of ending the process.
  lib::Result<lib::http::HandlerFunc> compose() {
    // Only the first composition in the process registers the metrics. The flag flips before
    // configureAPI runs, so a start that fails still counts as the registering one.
    static bool registered = false;
    CompositionOptions o;
    o.env = &env_;
    o.rt = &rt_;
    o.logOutput = &log_;
    o.registerMetrics = !registered;
    registered = true;
    // Because this hook returns, configureAPI goes on to return the error, and a test can check
    // both the recorded message and the result.
    o.fatal = [this](const logging::Logger& logger, std::string_view message, const lib::Error& err) {
      logger.Error(err, message);
      fatals_.push_back(std::string(message));
    };
    return configureAPI(api_, std::move(o));
  }

  ambry::testing::OstrelStandIn ostrel_{"client-1", ""};
  lib::wendle::PluginContext pc_;
  ambry::cfg::MapEnv env_;
  lib::runtime::Runtime rt_;
  restapi::operations::AmbryAPI api_{document()};
  // Outlives the fixture: the composed service's loggers write to it.
  std::ostringstream& log_ = sharedLog();
  std::vector<std::string> fatals_;
  // The process id keeps concurrent runs apart, and also gives the re-executed child of the death
  // test its own directory.
  std::string specDir_ = ::testing::TempDir() + "composition-specs-" + std::to_string(getpid());
};

TEST_F(CompositionTest, ServesRecordsOverTLSOnThePreparedDatabase) {
  lib::Result<lib::http::HandlerFunc> handler = compose();
  ASSERT_TRUE(handler.ok()) << handler.error().Message() << "\n" << log_.str();
  EXPECT_TRUE(fatals_.empty());
  EXPECT_THAT(log_.str(), HasSubstr("Skipping entitlement state setup in single-tenant mode"));
  EXPECT_THAT(log_.str(), HasSubstr("Received Postgres version. "));

  // The single tenant's database is the one of the service's role.
  const std::string tenant = "ambry", collection = "books" + std::to_string(getpid());

  ambry::testing::TlsCerts certs;
  restapi::UpdateTLSServerConfig({readFile(certs.server_cert()), readFile(certs.server_key()), ""});
  int hooks = 0;
  // The original hook is copied first and captured by value; calling api_.ServerShutdown from
  // inside the replacement would make it call itself without end.
  auto hook = api_.ServerShutdown;
  ASSERT_TRUE(hook);
  api_.ServerShutdown = [&hooks, hook] {
    hook();
    ++hooks;
  };
  // The lookup reaper's two tasks at least.
  EXPECT_GE(shutdownWg().Count(), 2);
  restapi::Server server(&api_);
  server.EnabledListeners = {"https"};
  server.TLSHost = "127.0.0.1";
  server.SetHandler(*handler);
  ASSERT_FALSE(server.Listen());
  // Serve blocks until shutdown, hence the thread. Listen has already succeeded, so the port is
  // known when the client is built below.
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });

  ambry::testing::Curl curl(certs, server.TLSPort, false);
  const std::string base = "/" + tenant + "/ambry/v1beta1";
  // Sends each request below the tenant's base path with the valid token; the authorization checks
  // further down build their requests by hand to leave it out or change it.
  auto call = [&](std::string method, std::string path, std::string body = "") {
    ambry::testing::CurlRequest r;
    r.method = std::move(method);
    r.path = base + path;
    r.body = std::move(body);
    r.headers = {"Authorization: Bearer composition-token", "Content-Type: application/json"};
    return curl.Do(r);
  };
  ambry::testing::CurlResponse ping = call("GET", "/ping");
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_THAT(ping.body, HasSubstr("\"status\":\"healthy\""));
  ambry::testing::CurlResponse create = call("POST", "/collections", R"({"name":")" + collection + R"("})");
  EXPECT_EQ(create.status, 201) << create.body;
  // The number has 23 digits, beyond a 64-bit integer (20 at most) and beyond the roughly 17 a
  // double keeps, so it survives only if its text is carried through.
  ambry::testing::CurlResponse insert =
      call("POST", "/collections/" + collection + "", R"({"_key":"k1","title":"a <b> & c","n":12345678901234567890123})");
  EXPECT_EQ(insert.status, 201) << insert.body;
  ambry::testing::CurlResponse got = call("GET", "/collections/" + collection + "/records/k1");
  EXPECT_EQ(got.status, 200) << got.body;
  // Numbers keep their digits; "<", ">" and "&" are written as they are.
  EXPECT_THAT(got.body, HasSubstr("12345678901234567890123"));
  EXPECT_THAT(got.body, HasSubstr("a <b> & c"));
  EXPECT_EQ(got.Header("Cache-Control"), "no-store");
  ambry::testing::CurlResponse query = call("GET", "/collections/" + collection + "/query");
  EXPECT_EQ(query.status, 200) << query.body;
  EXPECT_THAT(query.body, HasSubstr("\"_key\":\"k1\""));
  // The tenant authorization sits in the chain: no token, another token.
  ambry::testing::CurlRequest bare;
  bare.path = base + "/collections/" + collection + "/records/k1";
  // A missing header is a malformed request (400), while a well-formed but wrong token is refused
  // as unauthorized (401).
  EXPECT_EQ(curl.Do(bare).status, 400);
  bare.headers = {"Authorization: Bearer other-token"};
  EXPECT_EQ(curl.Do(bare).status, 401);
  // The outer layer: metrics and the loaded document.
  EXPECT_EQ(curl.Get("/service/metrics").status, 200);
  ambry::testing::CurlResponse doc = curl.Get("/service/info/specs/v1beta1/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, kDocument);
  // No v9 document was placed in the directory, so the version is unknown.
  EXPECT_EQ(curl.Get("/service/info/specs/v9/openapi.json").status, 404);

  server.Shutdown();
  // Joining first makes sure Serve has returned before the hook count and the worker count are
  // read.
  serving.join();
  EXPECT_EQ(hooks, 1);
  // The hook returned only after the workers had ended.
  EXPECT_EQ(shutdownWg().Count(), 0);
  // Goes straight to the catalog since the server is gone, which needs the database to stay usable
  // after the shutdown hook.
  EXPECT_FALSE(ambry::DeleteCollection(lib::Context::Background(), tenant, collection));
}

// The connection strategy builds its servers once per process: the child
// of the death test composes from the start.
TEST_F(CompositionTest, UnreachableDatabaseEndsTheProcess) {
  // This style re-executes the test binary for the child, which then runs the fixture afresh
  // instead of inheriting servers already built by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Overrides the port SetUp discovered with one where no database is expected to listen.
  env_.Set("AMBRYSERVICE_SINGLE_TENANT_PRIMARY_PORT", "1");
  EXPECT_EXIT(
      {
        CompositionOptions o;
        o.env = &env_;
        o.rt = &rt_;
        o.fatal = [](const logging::Logger& logger, std::string_view message, const lib::Error& err) {
          // The death test matches standard error only, while the logger writes to standard output
          // by default. The flush comes before Fatal ends the process.
          std::cerr << "fatal: " << message << std::endl;
          logger.Fatal(err, message);
        };
        (void)configureAPI(api_, std::move(o));
      },
      ::testing::ExitedWithCode(1), "fatal: Error connecting to service database");
}

TEST_F(CompositionTest, MissingDocumentDirectoryFailsAfterTheDatabaseStart) {
  env_.Set("AMBRYSERVICE_OPENAPI_SPECPATH", specDir_ + "/absent");
  lib::Result<lib::http::HandlerFunc> handler = compose();
  ASSERT_FALSE(handler.ok());
  EXPECT_THAT(handler.error().Message(), HasSubstr("Error loading OpenAPI specs: "));
  // The hook receives the bare message; only the returned error has the cause appended after the
  // colon.
  EXPECT_THAT(fatals_, ::testing::ElementsAre("Error loading OpenAPI specs"));
  // Shows the order of the start: the database had answered before the documents were loaded.
  EXPECT_THAT(log_.str(), HasSubstr("Received Postgres version. "));
  EXPECT_THAT(log_.str(), HasSubstr("\"specPath\":\"" + specDir_ + "/absent\""));
  EXPECT_THAT(log_.str(), HasSubstr("\"cmd\":\"ambry-vyx\""));
  EXPECT_THAT(log_.str(), HasSubstr("\"setting\":\"AMBRYSERVICE_OPENAPI_SPECPATH\""));
}

// With the service account on, the client credentials come from the cloud
// secret store; one that cannot be reached (no region here) ends the start
// before the database is opened.
TEST_F(CompositionTest, UnreachableSecretStoreFailsBeforeTheDatabaseStart) {
  env_.Set("AMBRYSERVICE_SERVICE_ACCOUNT_ENABLED", "true");
  env_.Set("AMBRYSERVICE_LOCAL_SECRETS", "0");
  lib::Result<lib::http::HandlerFunc> handler = compose();
  ASSERT_FALSE(handler.ok());
  EXPECT_THAT(handler.error().Message(), HasSubstr("Error initializing secrets: "));
  EXPECT_THAT(fatals_, ::testing::ElementsAre("Error initializing secrets"));
  // Proves that the start stopped earlier than in the test above, where this entry is present.
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("Received Postgres version. ")));
}

TEST(CompositionObservation, LevelFromTheCustomTextElseTheFlags) {
  struct Case {
    std::string custom;
    std::vector<std::string> args;
    logging::Level want;
    bool warned;
  };
  // A valid custom text beats the flags in any case: "WARN" with -v stays at warning. An unknown
  // one such as "loud" is reported and -v then gives debug. With both flags, -v wins over -q.
  const std::vector<Case> cases = {
      {"", {}, logging::InfoLevel, false},
      {"WARN", {"-v"}, logging::WarnLevel, false},
      {"Warning", {}, logging::WarnLevel, false},
      {"loud", {"-v"}, logging::DebugLevel, true},
      {"", {"-v", "-q"}, logging::DebugLevel, false},
      {"", {"-q"}, logging::ErrorLevel, false},
      {"error", {"-v"}, logging::ErrorLevel, false},
  };
  restapi::operations::AmbryAPI api(document());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom + " " + ::testing::PrintToString(c.args));
    restapi::Server server(&api);
    ASSERT_FALSE(parseServerArgs(server, c.args).has_value());
    // The flags and the custom text must both be in place before configureObservation, which
    // derives the level from them.
    restapi::UpdateLogLevelConfig(c.custom);
    std::ostringstream& out = sharedLog();  // the global logger's, until reset below
    out.str("");
    CompositionOptions o;
    o.logOutput = &out;
    o.registerMetrics = false;
    Observation obs = configureObservation(api, o);
    EXPECT_EQ(obs.logger.Level(), c.want);
    // Compares for equality, so a warning that appears without cause fails the case just as a
    // missing one does.
    EXPECT_EQ(out.str().find("Invalid customVyxLogLevel; falling back to flags") != std::string::npos, c.warned);
  }
  // Flags, custom level and global logger are process-wide; left as they are, they would leak into
  // tests that run later.
  restapi::UpdateLogLevelConfig("");
  restapi::cmdOptionsValues() = restapi::CmdOptions();
  logging::SetGlobalLogger(logging::NewNoOp());
}

TEST(CompositionStrategies, MetricsStrategyKeepsTheFirstAcceptedName) {
  // Repeated here so the test also holds when run alone; if a suite has already chosen, the
  // earlier choice stands.
  SetSingleTenantMode();
  SetMetricsStrategy("MultiTenantMetrics");
  EXPECT_NE(dynamic_cast<singleTenantMetrics*>(tenantMetricsStrategy().get()), nullptr);
}

}  // namespace
}  // namespace ambry_vyx::service
