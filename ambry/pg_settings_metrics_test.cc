// The settings gauges from a real server's pg_settings, from scripted rows,
// and when the query fails; the exposition checked by promtool.
#include "ambry/pg_settings_metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ambry/db/pools.h"
#include "ambry/metrics/metrics.h"
#include "ambry/store_fixture_test.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/text_format.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace logging = lib::observability::logging;
namespace obs = lib::observability::metrics;
namespace sqlx = lib::sql::sqlx;
using testing::LogCapture;

// The tests index this array by position: 0 connections, 1 shared_buffers, 2 effective_cache_size,
// 3 maintenance_work_mem. Reordering it would compare a gauge with another setting's value.
const char* const kGauges[] = {
    "ambry_cohosted_postgres_max_configured_connections",
    "ambry_cohosted_postgres_max_configured_memory_cache_size_bytes",
    "ambry_cohosted_postgres_max_configured_effective_cache_size_bytes",
    "ambry_cohosted_postgres_max_configured_maintenance_work_memory_bytes",
};

// The registry holding the service metrics, registered once per process.
obs::Registry& serviceRegistry() {
  // The static initialiser runs once, so metrics::Register is called a single time however many
  // tests ask for the registry. The object is never deleted, which keeps it valid during static
  // destruction.
  static obs::Registry* registry = [] {
    auto* r = new obs::Registry();
    metrics::Register("ambry", "cohosted_postgres", *r);
    return r;
  }();
  return *registry;
}

// Sample values of the exposition by metric name, for one cluster label.
std::map<std::string, double> samples(std::string_view cluster) {
  auto text = obs::GatherText(serviceRegistry());
  EXPECT_TRUE(text.ok());
  std::map<std::string, double> out;
  std::istringstream lines(text.ok() ? *text : "");
  // A sample line reads name{dbcluster="live"} 100, so the text before the label is the metric
  // name and the text after it the value. Lines without exactly this label, such as HELP and TYPE
  // lines or other clusters, are skipped.
  const std::string label = "{dbcluster=\"" + std::string(cluster) + "\"} ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(label);
    if (at != std::string::npos) out[line.substr(0, at)] = std::stod(line.substr(at + label.size()));
  }
  return out;
}

class PgSettingsMetricsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    (void)serviceRegistry();
  }
};

// Compares the gauges with the server's own answers: pg_size_bytes turns a text such as 128MB into
// 134217728, which checks the unit scaling independently of the shifts.
TEST_F(PgSettingsMetricsTest, PublishesTheServersSettingsInBytes) {
  SetStaticConfigurationMetrics("live");
  std::map<std::string, int64_t> want;
  const std::pair<const char*, const char*> settings[] = {
      {kGauges[0], "SELECT current_setting('max_connections')::bigint"},
      {kGauges[1], "SELECT pg_size_bytes(current_setting('shared_buffers'))"},
      {kGauges[2], "SELECT pg_size_bytes(current_setting('effective_cache_size'))"},
      {kGauges[3], "SELECT pg_size_bytes(current_setting('maintenance_work_mem'))"},
  };
  for (const auto& [gauge, query] : settings) {
    int64_t v = -1;
    ASSERT_TRUE(adminSelectOne(lib::Context(), sqlx::NewCommand("t", query), v).ok());
    want[gauge] = v;
  }
  const auto got = samples("live");
  for (const auto& [gauge, value] : want) {
    ASSERT_TRUE(got.contains(gauge)) << gauge;
    EXPECT_EQ(got.at(gauge), static_cast<double>(value)) << gauge;
  }

  auto text = obs::GatherText(serviceRegistry());
  ASSERT_TRUE(text.ok());
  const auto path = std::filesystem::temp_directory_path() / ("pg_settings_" + std::to_string(::getpid()) + ".prom");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << *text;
  const int status = std::system(("promtool check metrics < " + path.string() + " > /dev/null 2>&1").c_str());
  std::filesystem::remove(path);
  // std::system returns a wait status, so the exit code has to be unpacked; a shell that cannot
  // find promtool exits non-zero and fails the test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *text;
}

// Scaled by hand: 16384 and 524288 blocks of 8kB are 134217728 and 4294967296 bytes, 65536 kB is
// 67108864, and 100 without a unit stays 100. The work_mem row has no gauge and gives one warning.
TEST_F(PgSettingsMetricsTest, ScriptedRowsUnitsAndUnknownNames) {
  LogCapture logs;
  const sqlx::Command cmd = sqlx::NewCommand(
      "maxRDSConnectionsCheck",
      "SELECT * FROM (VALUES ('max_connections', '100', NULL), ('shared_buffers', '16384', '8kB'),"
      " ('effective_cache_size', '524288', '8kB'), ('maintenance_work_mem', '65536', 'kB'),"
      " ('work_mem', '4', 'MB')) AS t(name, setting, unit)");
  SetPgSettingMetric(logs.context(), "scripted", cmd);
  const auto got = samples("scripted");
  EXPECT_EQ(got.at(kGauges[0]), 100);
  EXPECT_EQ(got.at(kGauges[1]), 134217728);
  EXPECT_EQ(got.at(kGauges[2]), 4294967296);
  EXPECT_EQ(got.at(kGauges[3]), 67108864);
  EXPECT_EQ(logs.count("Could not find gauge for work_mem setting"), 1u);
}

// The label is this test's own because the registry is shared by the whole process; its empty
// result shows that neither call set a gauge.
TEST_F(PgSettingsMetricsTest, FailedQuerySetsNoGauge) {
  LogCapture logs;
  SetPgSettingMetric(logs.context(), "failed", sqlx::NewCommand("maxRDSConnectionsCheck", "SELECT * FROM no_table"));
  EXPECT_EQ(logs.count("Error getting pg_settings"), 1u);
  EXPECT_TRUE(samples("failed").empty());
  // A row that does not scan stops the read: nothing is published either.
  SetPgSettingMetric(logs.context(), "failed",
                     sqlx::NewCommand("t", "SELECT * FROM (VALUES ('max_connections', '1', NULL),"
                                           " ('shared_buffers', 'lots', NULL)) AS t(name, setting, unit)"));
  EXPECT_EQ(logs.count("Error scanning rows in result"), 1u);
  // The log counts add up over both calls: the scan failure is the second read to fail.
  EXPECT_EQ(logs.count("Error getting pg_settings"), 2u);
  EXPECT_TRUE(samples("failed").empty());
}

TEST(PgSettingUnitsTest, ConvertToBytes) {
  LogCapture logs;
  struct Case {
    const char* unit;
    int64_t want;
  };
  // GB needs a 64-bit operand, since 3 << 30 is beyond a 32-bit int; 3 << 24 = 50331648 still
  // fits. The last two units differ from known ones in case alone and give 0.
  const Case cases[] = {{"", 3}, {"kB", 3 << 10}, {"8kB", 3 << 13}, {"MB", 3 << 20}, {"16MB", 3 << 24},
                        {"GB", int64_t{3} << 30}, {"mb", 0}, {"KB", 0}};
  for (const Case& c : cases) EXPECT_EQ(convertPgSettingInt64UnitToBytes(logs.context(), 3, c.unit), c.want) << c.unit;
  EXPECT_EQ(logs.count("Could not convert from unit mb to bytes"), 1u);
  EXPECT_EQ(logs.count("Could not convert from unit KB to bytes"), 1u);
}

}  // namespace
}  // namespace ambry
