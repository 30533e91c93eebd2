/*
 * Turns pg_settings rows into gauge values: a query yields name, setting and unit, the setting is
 * scaled by its unit, and the gauge chosen by name is set under the cluster label. The rows are
 * gathered in full before the first gauge is set, so an error anywhere in the read leaves the
 * gauges untouched. A unit or name that is not recognised affects just its own row and logs a
 * warning.
 */
#include "ambry/pg_settings_metrics.h"

#include <utility>

#include "ambry/db/pools.h"
#include "ambry/metrics/metrics.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;

void SetStaticConfigurationMetrics(std::string_view clusterID) {
  const lib::Context ctx = logging::NewComponentContext(lib::Context::Background(), "setStaticConfigurationMetrics");
  const sqlx::Command cmd = sqlx::NewCommand(
      "maxRDSConnectionsCheck",
      "SELECT name, setting, unit FROM pg_settings WHERE name='max_connections' or name='shared_buffers' or "
      "name='effective_cache_size' or name='maintenance_work_mem'");
  SetPgSettingMetric(ctx, clusterID, cmd);
}

lib::Result<std::vector<pgSetting>> getPgSettingPropertyInt64(const lib::Context& ctx, const sqlx::Command& cmd) {
  std::vector<pgSetting> settings;
  // The callback reports the rows read so far together with its error. A scan error ends the loop
  // and makes the whole result an error, even when earlier rows were good.
  lib::Error err = adminSelect(ctx, cmd, [&](lib::sql::pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
    int64_t n = 0;
    while (rows.Next()) {
      pgSetting s;
      lib::Error scan = sqlx::ScanColumn(rows, 0, s.name);
      if (!scan) scan = sqlx::ScanColumn(rows, 1, s.size);
      if (!scan) scan = sqlx::ScanColumn(rows, 2, s.unit);
      if (scan) {
        logging::From(ctx).Error(scan, "Error scanning rows in result");
        return {n, scan};
      }
      settings.push_back(std::move(s));
      ++n;
    }
    return {n, rows.Err()};
  });
  if (err) return err;
  return settings;
}

std::shared_ptr<lib::observability::metrics::GaugeVec> getGaugeVec(const lib::Context& ctx, std::string_view name) {
  if (name == "max_connections") return metrics::DBInstanceMaxConfiguredConnections;
  if (name == "shared_buffers") return metrics::DBInstanceMaxConfiguredMemoryCacheSize;
  if (name == "effective_cache_size") return metrics::DBInstanceMaxConfiguredEffectiveCacheSize;
  if (name == "maintenance_work_mem") return metrics::DBInstanceMaxConfiguredMaintenanceWorkMemory;
  logging::From(ctx).Warn(lib::format::Sprintf("Could not find gauge for %s setting", name));
  return nullptr;
}

// Units are matched exactly, case included, and each shift is the unit's size as a power of two:
// 16384 in 8kB is 16384 << 13 = 134217728 bytes.
int64_t convertPgSettingInt64UnitToBytes(const lib::Context& ctx, int64_t value, std::string_view unit) {
  if (unit.empty()) return value;
  if (unit == "kB") return value << 10;
  if (unit == "8kB") return value << 13;
  if (unit == "MB") return value << 20;
  if (unit == "16MB") return value << 24;
  if (unit == "GB") return value << 30;
  logging::From(ctx).Warn(lib::format::Sprintf("Could not convert from unit %s to bytes", unit));
  return 0;
}

void SetPgSettingMetric(const lib::Context& ctx, std::string_view clusterID, const sqlx::Command& cmd) {
  auto settings = getPgSettingPropertyInt64(ctx, cmd);
  if (!settings) {
    logging::From(ctx).Error(settings.error(), "Error getting pg_settings");
    return;
  }
  for (const pgSetting& s : *settings) {
    // A NULL unit marks a plain number, such as max_connections, which is published as it stands.
    const int64_t value = s.unit ? convertPgSettingInt64UnitToBytes(ctx, s.size, *s.unit) : s.size;
    if (auto gauge = getGaugeVec(ctx, s.name)) {
      gauge->WithLabelValues({std::string(clusterID)}).Set(static_cast<double>(value));
    }
  }
}

}  // namespace ambry
