/*
 * Checks the status lookup through the real map, with multi-cluster mode off and then on, for both
 * the answer and the log line. The map outlives the test and drops nothing, so the tenants have
 * names of their own.
 */
#include "ambry/db/migration_status.h"

#include <gtest/gtest.h>

#include "ambry/cfg/config.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace logging = lib::observability::logging;
using testing::LogCapture;

TEST(MigrationStatusTest, Cases) {
  const bool saved = cfg::Feature.MultiClusters;
  LogCapture log;
  logging::SetGlobalLogger(log.logger());
  StoreTenantMigrationStatus("ms-moved", "Migrated");
  StoreTenantMigrationStatus("ms-moving", "InProgress");
  StoreTenantMigrationStatus("ms-lower", "migrated");
  // A number takes the branch for a status that is not text.
  StoreTenantMigrationStatus("ms-number", lib::json::Value(int64_t{7}));

  // "ms-moved" is already stored, so a false answer without a log line shows that the switch is
  // tested before the map.
  cfg::Feature.MultiClusters = false;
  EXPECT_FALSE(IsTenantMigratedFromMem("ms-moved"));
  EXPECT_FALSE(IsTenantMigratedFromMem("ms-absent"));
  EXPECT_TRUE(log.entries().empty());

  cfg::Feature.MultiClusters = true;
  struct Case {
    std::string tenant;
    bool want;
    std::string level, message, status;  // status: raw JSON of "migrationStatus", empty when absent
  } cases[] = {
      {"ms-absent", true, "WARN", "Failed to find tenant migration status from memory, assuming it's migrated", ""},
      {"ms-moved", true, "INFO", "Got tenant migration status from memory", "\"Migrated\""},
      {"ms-moving", false, "INFO", "Got tenant migration status from memory", "\"InProgress\""},
      {"ms-lower", false, "INFO", "Got tenant migration status from memory", "\"migrated\""},
      {"ms-number", false, "WARN", "Failed to cast migration status to string, assuming it's not migrated", "7"},
  };
  for (const Case& c : cases) {
    const size_t before = log.entries().size();
    EXPECT_EQ(IsTenantMigratedFromMem(c.tenant), c.want) << c.tenant;
    auto entries = log.entries();
    // Exactly one new line per call makes the last entry the one this call wrote.
    ASSERT_EQ(entries.size(), before + 1) << c.tenant;
    const auto& e = entries.back();
    EXPECT_EQ(LogCapture::text(e, "level"), c.level) << c.tenant;
    EXPECT_EQ(LogCapture::text(e, "message"), c.message) << c.tenant;
    EXPECT_EQ(LogCapture::text(e, "tenant"), c.tenant);
    // Raw values keep their JSON form: quotes around a text, a bare 7 for the number.
    EXPECT_EQ(LogCapture::raw(e, "migrationStatus"), c.status) << c.tenant;
  }
  // A later load replaces the entry.
  StoreTenantMigrationStatus("ms-moving", "Migrated");
  EXPECT_TRUE(IsTenantMigratedFromMem("ms-moving"));

  cfg::Feature.MultiClusters = saved;
  // The capture is local to this test, so the global logger is replaced before it goes away.
  logging::SetGlobalLogger(logging::NewNoOp());
}

}  // namespace
}  // namespace ambry
