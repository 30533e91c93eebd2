/*
 * Runs the reconfigurable trace exporter against a collector with TLS and checks that one failed
 * export leads to one new configuration. The fixture owns the certificates, collector and runtime,
 * and the test follows progress through the configuration counter, the number of discoveries and
 * the requests the collector has recorded.
 */
#include "lib/wendle/telemetry/otlp_exporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/wendle/telemetry/meter.h"
#include "testing/collector/collector.h"
#include "testing/tls_certs.h"

namespace lib::wendle::telemetry {
namespace {

using namespace std::chrono_literals;
using Request = ambry::testing::Collector::Request;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits up to about 10 s (1000 rounds of 10 ms) and checks once more after the last sleep.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class OTLPTest : public ::testing::Test {
 protected:
  // Relies on certs being declared before collector, since its files are read here.
  OTLPTest() : collector(readFile(certs.server_cert()), readFile(certs.server_key())) {}
  // The exporter's tasks use collector and discoveries, so they are ended before those fields are
  // destroyed. The meter provider is global and must not leak into other tests.
  ~OTLPTest() override {
    cancel();
    rt.Stop();
    SetMeterProvider(nullptr);
  }

  ambry::testing::TlsCerts certs;
  ambry::testing::Collector collector;
  std::atomic<int> discoveries{0};
  lib::runtime::Runtime rt;
  std::pair<lib::Context, lib::CancelFunc> cc = lib::WithCancel(lib::Context::Background());
  lib::Context ctx = cc.first;
  lib::CancelFunc cancel = cc.second;
};

TEST_F(OTLPTest, AFailingCollectorGivesExactlyOneReconfiguration) {
  auto provider = std::make_shared<MeterProvider>(std::make_shared<const Resource>());
  // Set before the exporter starts, because counts made without a provider are dropped.
  SetMeterProvider(provider);
  auto exporter = NewReconfigurableTraceExporter(
      rt, ctx,
      [&](const lib::Context&) {
        ++discoveries;
        return collector.endpoint();
      },
      [] { return std::string("Bearer tok-1"); }, TransportCredentials{readFile(certs.ca_file())});
  // Returns the first point found, or 0 while nothing has been counted.
  auto configurations = [&]() -> int64_t {
    for (const ScopeMetrics& s : provider->Collect(0).scopes) {
      for (const Metric& m : s.metrics) {
        for (const DataPoint& p : m.points) return p.value;
      }
    }
    return 0;
  };
  SpanData span;
  span.name = "op";
  // Until the first configuration lands, exports go to the no-op exporter.
  ASSERT_TRUE(eventually([&] {
    // Success alone proves nothing, as the no-op exporter succeeds too; a recorded request shows
    // that the switch has happened.
    return !exporter->ExportSpans(lib::Context::Background(), {span}) && !collector.Requests().empty();
  }));
  EXPECT_EQ(configurations(), 1);

  collector.FailNext(1);
  EXPECT_TRUE(exporter->ExportSpans(lib::Context::Background(), {span}));
  ASSERT_TRUE(eventually([&] { return configurations() == 2; }));
  EXPECT_FALSE(exporter->ExportSpans(lib::Context::Background(), {span}));
  // Leaves time for a surplus third configuration to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(configurations(), 2);
  EXPECT_EQ(discoveries.load(), 2);
  const std::vector<Request> rs = collector.Requests();
  ASSERT_GE(rs.size(), 3u);
  EXPECT_TRUE(rs[rs.size() - 2].failed);
  EXPECT_FALSE(rs.back().failed);
  for (const Request& r : rs) EXPECT_EQ(r.authorization, "Bearer tok-1");
  EXPECT_FALSE(exporter->Shutdown(lib::Context::Background()));
}

}  // namespace
}  // namespace lib::wendle::telemetry
