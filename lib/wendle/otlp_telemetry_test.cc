/*
 * Runs initOTLP against a test collector over TLS and checks what arrives there. The fixture
 * supplies certificates, collector, runtime and a cancellable context, and its discovery callback
 * points the exporters at the collector. Further tests cover the data-plane trust failures and the
 * mapping from plugin context to resource attributes. The meter and tracer providers are global,
 * so the fixture resets them after each of its tests.
 */
#include "lib/wendle/otlp_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "lib/wendle/telemetry/meter.h"
#include "lib/wendle/telemetry/tracer_provider.h"
#include "lib/wendle/token_client.h"
#include "lib/wendle/token_service.h"
#include "testing/collector/collector.h"
#include "testing/tls_certs.h"

namespace lib::wendle {
namespace {

using namespace std::chrono_literals;
using Request = ambry::testing::Collector::Request;
using namespace telemetry;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class InitOTLPTest : public ::testing::Test {
 protected:
  InitOTLPTest() : collector(readFile(certs.server_cert()), readFile(certs.server_key())) {}
  // Cancels first, since the exporters' tasks end with ctx, then stops the runtime they run on.
  // Clearing the global providers keeps one test's pipelines out of the next.
  ~InitOTLPTest() override {
    cancel();
    rt.Stop();
    SetMeterProvider(nullptr);
    SetTracerProvider(nullptr);
  }

  // A complete context with which initOTLP succeeds; tests that need a failure change one part of
  // it.
  PluginContext pluginContext() {
    PluginContext pc;
    pc.Context.PackageName = "ambry-vyx";
    pc.Context.PackageVersion.Semver = "2.0.1";
    pc.Context.Env = "test";
    pc.Context.SidecarID = "sidecar-1";
    auto tls = std::make_shared<PackageServerDataPlaneTLS>();
    // The exporters must trust the test CA, or the TLS handshake with the collector would fail.
    tls->CertificateBundle.RootCACertificate = readFile(certs.ca_file());
    pc.DataPlaneTLS = tls;
    pc.OstrelTokenClient = std::make_shared<SessionTokenProvider>("tok-1");
    return pc;
  }
  ServiceDiscoveryFunc discovery() {
    // Stands in for the broker and gives the collector's address whatever names are asked for. It
    // captures this, so it must not be called once the fixture is gone.
    return [this](const lib::Context&, const PluginContext&, const std::string&,
                  const std::string&) -> lib::Result<DiscoveredService> {
      ++discoveries;
      return DiscoveredService{"tcp", collector.endpoint()};
    };
  }

  // The order of these members matters: the collector is constructed from files that certs
  // provides, and ctx and cancel are copied out of cc.
  ambry::testing::TlsCerts certs;
  ambry::testing::Collector collector;
  std::atomic<int> discoveries{0};
  lib::runtime::Runtime rt;
  std::pair<lib::Context, lib::CancelFunc> cc = lib::WithCancel(lib::Context::Background());
  lib::Context ctx = cc.first;
  lib::CancelFunc cancel = cc.second;
};

// Looks for each wanted pair anywhere in the resource, so extra attributes and a different order
// are accepted.
bool hasResourceOfTheSidecar(const Request& r) {
  const std::vector<std::pair<std::string, std::string>> want = {{"service.name", "ambry-vyx"},
                                                                 {"service.instance.id", "sidecar-1"},
                                                                 {"service.version", "2.0.1"},
                                                                 {"deployment.environment", "test"}};
  for (const auto& kv : want) {
    if (std::find(r.resource.begin(), r.resource.end(), kv) == r.resource.end()) return false;
  }
  return true;
}

TEST_F(InitOTLPTest, SpansAndMetricsArriveWithAuthorization) {
  OTLPConfiguration config;
  // A short interval, so that the wait for exported metrics below stays brief.
  config.MetricConfig.ExportInterval = 100ms;
  lib::Result<ExporterShutdownFunc> shutdown = initOTLP(rt, ctx, pluginContext(), config, discovery());
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Message();
  EXPECT_EQ(GetTextMapPropagator(), Propagator::kTraceContext);

  // Both exporters counted their first configuration; the metrics one has
  // exported it.
  ASSERT_TRUE(collector.WaitFor([](const std::vector<Request>& rs) {
    for (const Request& r : rs) {
      // Both counters must be in the same request; seeing them in two separate ones does not end
      // the wait.
      if (r.kind == "metrics" && r.sums.count("configure_exporter.count{exporter_type=traces}") &&
          r.sums.count("configure_exporter.count{exporter_type=metrics}")) {
        return true;
      }
    }
    return false;
  }));
  std::shared_ptr<TracerProvider> tracer = GetTracerProvider();
  // An assertion and not an expectation, because the next line dereferences the pointer.
  ASSERT_NE(tracer, nullptr);
  tracer->StartSpan("telemetry test", "root operation")->End();
  tracer->Shutdown();  // flushes the batch
  ASSERT_TRUE(collector.WaitFor([](const std::vector<Request>& rs) {
    for (const Request& r : rs) {
      // Compares the whole list of names, so a request carrying any further span would not match.
      if (r.kind == "traces" && r.names == std::vector<std::string>{"root operation"}) return true;
    }
    return false;
  }));
  // Covers metric and trace requests alike, so both pipelines must send the token and the same
  // resource.
  for (const Request& r : collector.Requests()) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(r.authorization, "Bearer tok-1");
    EXPECT_TRUE(hasResourceOfTheSidecar(r));
    EXPECT_FALSE(r.failed);
  }
  // An Error tests true when it holds a failure, so this expects a successful shutdown even though
  // the tracer was already shut down above.
  EXPECT_FALSE((*shutdown)(lib::Context::Background()));
}

TEST_F(InitOTLPTest, InitFailsWithoutDataPlaneTrust) {
  struct Case {
    const char* name;
    std::function<void(PluginContext&)> change;
    // Empty when any error will do: the text for a bad certificate comes from the certificate
    // reader, and this test does not fix its wording.
    std::string message;
  } cases[] = {
      {"no data-plane TLS", [](PluginContext& pc) { pc.DataPlaneTLS = nullptr; },
       "the pluginContext did not receive DataPlaneTLS configuration from the supervisor"},
      {"no root CA",
       [](PluginContext& pc) {
         // DataPlaneTLS points to const data, so the case swaps in a new object instead of editing
         // the old one.
         auto tls = std::make_shared<PackageServerDataPlaneTLS>();
         tls->CertificateBundle.RootCACertificate = "not a certificate";
         pc.DataPlaneTLS = tls;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginContext pc = pluginContext();
    c.change(pc);
    lib::Result<ExporterShutdownFunc> r = initOTLP(rt, ctx, pc, OTLPConfiguration{}, discovery());
    ASSERT_FALSE(r.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
  // A failed initOTLP must not leave a tracer provider installed. The check relies on the fixture
  // having cleared the one from an earlier test.
  EXPECT_EQ(GetTracerProvider(), nullptr);
}

// A missing sidecar ID must still produce "service.instance.id", with an empty value, rather than
// drop the attribute.
TEST(ResourceFromPluginContext, NamesTheSidecar) {
  struct Case {
    std::optional<std::string> sidecarID;
    std::string want;
  } cases[] = {{std::nullopt, ""}, {"sc-7", "sc-7"}};
  for (const Case& c : cases) {
    PluginContext pc;
    pc.Context.PackageName = "ambry-vyx";
    pc.Context.PackageVersion.Semver = "1.4.2";
    pc.Context.Env = "staging";
    pc.Context.SidecarID = c.sidecarID;
    lib::Result<telemetry::Resource> r = resourceFromPluginContext(lib::Context::Background(), pc);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->SchemaURL, "https://opentelemetry.io/schemas/1.27.0");
    EXPECT_EQ(r->attributes, (Attributes{{"service.name", "ambry-vyx"},
                                         {"service.instance.id", c.want},
                                         {"service.version", "1.4.2"},
                                         {"deployment.environment", "staging"}}));
  }
}

}  // namespace
}  // namespace lib::wendle
