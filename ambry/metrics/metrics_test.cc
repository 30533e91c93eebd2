/*
 * Runs Register against a local registry in each test and then inspects the vectors it left in the
 * namespace variables. The first two tests compare names, help texts, labels and bounds with
 * literal strings, so a rename that would break dashboards shows up here. The last one records
 * sample values, renders the registry as text and pipes that through the external promtool
 * program. Register replaces the shared variables on each call, so a test has to call it before
 * reading them.
 */
#include "ambry/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lib/observability/metrics/text_format.h"

namespace ambry::metrics {
namespace {

using ::testing::ElementsAre;

// `promtool check metrics` over text: exit status and output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The process id keeps test processes that run at the same time from writing to one another's
  // file.
  auto path = std::filesystem::temp_directory_path() / ("service_metrics_" + std::to_string(::getpid()) + ".prom");
  {
    // The inner block closes the stream, which flushes the text to disk before the command reads
    // it.
    std::ofstream f(path);
    f << text;
  }
  // Standard error is merged into the pipe so that promtool's complaints end up in the returned
  // output.
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  // The status stays -1 if the pipe cannot be opened; a command that ends by a signal also gives
  // -1.
  std::pair<int, std::string> got{-1, ""};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) got.second += buf;
    // pclose waits for the command and returns a wait status, from which the exit code still has
    // to be extracted.
    const int status = ::pclose(p);
    got.first = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove(path);
  return got;
}

TEST(Register, CohostedNamesHelpAndLabels) {
  obs::Registry registry;
  Register("ambry", "cohosted_postgres", registry);
  struct Case {
    // A reference to the namespace variable itself, bound after Register has filled it.
    const std::shared_ptr<obs::GaugeVec>& vec;
    const char* name;
    const char* help;
    const char* label;
  } cases[] = {
      {DBSizes, "ambry_db_size_bytes", "DB sizes by tenant", "tenant"},
      {DBInstanceMaxConfiguredConnections, "ambry_cohosted_postgres_max_configured_connections",
       "Maximum currently configured number of connections on the db. Corresponds to the max_connections property.",
       "dbcluster"},
      {DBInstanceMaxConfiguredMemoryCacheSize, "ambry_cohosted_postgres_max_configured_memory_cache_size_bytes",
       "Maximum amount of memory DB uses for shared memory buffers. Corresponds to the shared_buffers property.",
       "dbcluster"},
      {DBInstanceMaxConfiguredEffectiveCacheSize, "ambry_cohosted_postgres_max_configured_effective_cache_size_bytes",
       "Guideline for how much memory is expected to available to PostGres. Used by the query planner. Corresponds "
       "to the effective_cache_size property.",
       "dbcluster"},
      {DBInstanceMaxConfiguredMaintenanceWorkMemory,
       "ambry_cohosted_postgres_max_configured_maintenance_work_memory_bytes",
       "Maximum currently configured memory to be used by maintenance operations. Corresponds to the "
       "maintenance_work_mem property.",
       "dbcluster"},
  };
  for (const auto& c : cases) {
    // A null pointer must end the test here, because the checks below dereference it.
    ASSERT_TRUE(c.vec) << c.name;
    EXPECT_EQ(c.vec->desc()->fq_name(), c.name);
    EXPECT_EQ(c.vec->desc()->help(), c.help);
    EXPECT_EQ(c.vec->desc()->type(), obs::MetricType::kGauge);
    EXPECT_THAT(c.vec->desc()->variable_labels(), ElementsAre(c.label));
  }
  ASSERT_TRUE(ProcessingQueueItemDurations);
  EXPECT_EQ(ProcessingQueueItemDurations->desc()->fq_name(), "ambry_processing_queue_durations_seconds");
  EXPECT_EQ(ProcessingQueueItemDurations->desc()->help(), "Responses sent to processing queue");
  EXPECT_THAT(ProcessingQueueItemDurations->desc()->variable_labels(), ElementsAre("operation", "status"));
  EXPECT_THAT(ProcessingQueueItemDurations->buckets(),
              ElementsAre(60, 120, 180, 240, 300, 360, 840, 960, 1020, 1080));

  // Every name is on the registry once.
  EXPECT_THROW(Register("ambry", "cohosted_postgres", registry), std::logic_error);
}

TEST(Register, DatabaseTypeWordNamesSettingsGauges) {
  obs::Registry registry;
  // With "rds" the settings gauge changes its name, while the tenant size gauge keeps the one it
  // has for "cohosted_postgres".
  Register("ambry", "rds", registry);
  EXPECT_EQ(DBInstanceMaxConfiguredConnections->desc()->fq_name(), "ambry_rds_max_configured_connections");
  EXPECT_EQ(DBSizes->desc()->fq_name(), "ambry_db_size_bytes");
}

TEST(Register, ExpositionPassesPromtool) {
  obs::Registry registry;
  Register("ambry", "cohosted_postgres", registry);
  DBSizes->WithLabelValues({"t1"}).Set(8 * 1024 * 1024);
  DBInstanceMaxConfiguredConnections->WithLabelValues({"c1"}).Set(100);
  DBInstanceMaxConfiguredMemoryCacheSize->WithLabelValues({"c1"}).Set(134217728);
  DBInstanceMaxConfiguredEffectiveCacheSize->WithLabelValues({"c1"}).Set(4294967296);
  DBInstanceMaxConfiguredMaintenanceWorkMemory->WithLabelValues({"c1"}).Set(67108864);
  // 90 lies above the bound 60 and within 120, so the cumulative bucket le="120" holds 1, as the
  // text search below expects.
  ProcessingQueueItemDurations->WithLabelValues({"tenant.create", "success"}).Observe(90);
  // 5000 is beyond the last bound, 1080, so this series counts it in the +Inf bucket alone.
  ProcessingQueueItemDurations->WithLabelValues({"tenant.delete", "error"}).Observe(5000);
  auto text = obs::GatherText(registry);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_NE(text->find("ambry_processing_queue_durations_seconds_bucket{operation=\"tenant.create\","
                       "status=\"success\",le=\"120\"} 1\n"),
            std::string::npos)
      << *text;
  // promtool has to be on the PATH: without it the shell exits with 127 and the test fails.
  auto [status, output] = promtoolCheck(*text);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace ambry::metrics
