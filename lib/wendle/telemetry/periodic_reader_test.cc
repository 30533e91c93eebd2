/*
 * Checks how the export interval and timeout are chosen, that repeated collections deliver running
 * totals for each attribute set, and that a counter follows the global meter provider. A recording
 * exporter stands in for the network, and collections are triggered by hand so that the number of
 * exports is known.
 */
#include "lib/wendle/telemetry/periodic_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace lib::wendle::telemetry {
namespace {

using namespace std::chrono_literals;

// A positive configured value wins, so 5s with "100" in the environment stays 5s. With 0s the
// value "250" gives 250ms; an empty, zero or non-numeric text gives 60s.
TEST(MetricExportInterval, ConfiguredElseEnvironmentElseSixtySeconds) {
  struct Case {
    std::chrono::nanoseconds configured;
    const char* env;  // null: unset
    std::chrono::nanoseconds want;
  } cases[] = {
      {5s, "100", 5s},       {0s, "250", 250ms}, {-1s, nullptr, 60s},
      {0s, "junk", 60s},     {0s, "0", 60s},     {0s, "", 60s},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process, so each case sets or clears the variable
    // instead of inheriting the previous one.
    if (c.env) {
      setenv("OTEL_METRIC_EXPORT_INTERVAL", c.env, 1);
    } else {
      unsetenv("OTEL_METRIC_EXPORT_INTERVAL");
    }
    EXPECT_EQ(metricExportInterval(c.configured), c.want) << (c.env ? c.env : "unset");
  }
  unsetenv("OTEL_METRIC_EXPORT_INTERVAL");
  EXPECT_EQ(metricExportTimeout(), 30s);
  setenv("OTEL_METRIC_EXPORT_TIMEOUT", "1500", 1);
  EXPECT_EQ(metricExportTimeout(), 1500ms);
  unsetenv("OTEL_METRIC_EXPORT_TIMEOUT");
}

// Keeps a copy of each exported collection; the lock is needed because the reader may export from
// its own task.
class RecordingMetricExporter final : public MetricExporter {
 public:
  telemetry::Temporality Temporality(InstrumentKind) const override { return telemetry::Temporality::kCumulative; }
  telemetry::Aggregation Aggregation(InstrumentKind) const override { return telemetry::Aggregation::kDefault; }
  lib::Error Export(const lib::Context&, const ResourceMetrics& m) override {
    std::lock_guard lock(mu);
    exported.push_back(m);
    return {};
  }
  lib::Error ForceFlush(const lib::Context&) override { return {}; }
  lib::Error Shutdown(const lib::Context&) override { return {}; }
  std::mutex mu;
  std::vector<ResourceMetrics> exported;  // guarded by mu
};

TEST(PeriodicReader, ExportsCumulativeSumsPerAttributeSet) {
  lib::runtime::Runtime rt;
  auto resource = std::make_shared<const Resource>(Resource{"", {{"service.name", "svc"}}});
  // The 7 is the start time that the exported metric must carry.
  auto provider = std::make_shared<MeterProvider>(resource, 7);
  auto exporter = std::make_shared<RecordingMetricExporter>();
  // With an interval of one hour the periodic task stays out of the way, and the two explicit
  // collections are the only exports.
  PeriodicReader reader(rt, provider, exporter, std::chrono::hours(1), 1s);
  provider->Add("m", "requests", "Requests", 2, {{"code", "200"}});
  provider->Add("m", "requests", "Requests", 3, {{"code", "200"}});
  provider->Add("m", "requests", "Requests", 1, {{"code", "500"}});
  ASSERT_FALSE(reader.Collect(lib::Context::Background()));
  provider->Add("m", "requests", "Requests", 1, {{"code", "500"}});
  ASSERT_FALSE(reader.Collect(lib::Context::Background()));
  reader.Shutdown();
  std::lock_guard lock(exporter->mu);
  ASSERT_EQ(exporter->exported.size(), 2u);
  const ResourceMetrics& last = exporter->exported.back();
  EXPECT_EQ(last.resource, resource);
  ASSERT_EQ(last.scopes.size(), 1u);
  ASSERT_EQ(last.scopes[0].metrics.size(), 1u);
  const Metric& m = last.scopes[0].metrics[0];
  EXPECT_EQ(m.startUnixNanos, 7);
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_EQ(m.points[0].attributes, (Attributes{{"code", "200"}}));
  // 2 + 3 for code 200, both added before the first collection. Code 500 got 1 before each
  // collection, so its total is 2, where a delta would be 1.
  EXPECT_EQ(m.points[0].value, 5);
  EXPECT_EQ(m.points[1].value, 2);  // cumulative across collections
}

TEST(Int64Counter, DropsWithoutAProviderAndRecordsIntoTheOneSetLater) {
  SetMeterProvider(nullptr);
  lib::Result<Int64Counter> c = NewInt64Counter("m", "made.early", "d");
  ASSERT_TRUE(c.ok());
  // Dropped, as no provider is set. The same counter later records 1 into the new provider, so the
  // total is 1 and not 5.
  c->Add(4, {});
  auto provider = std::make_shared<MeterProvider>(std::make_shared<const Resource>());
  SetMeterProvider(provider);
  c->Add(1, {});
  ResourceMetrics rm = provider->Collect(0);
  ASSERT_EQ(rm.scopes.size(), 1u);
  EXPECT_EQ(rm.scopes[0].metrics.at(0).points.at(0).value, 1);
  SetMeterProvider(nullptr);
  // An empty instrument name is refused even when no provider is set.
  EXPECT_FALSE(NewInt64Counter("m", "", "d").ok());
}

}  // namespace
}  // namespace lib::wendle::telemetry
