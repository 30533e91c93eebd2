// The database server's configured connection and memory settings, read
// once from pg_settings at start-up and published in bytes as the settings
// gauges, labelled with the database cluster's identifier.
// Thread-safe: called once on the start-up task, before requests are served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/observability/metrics/vec.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

struct pgSetting {
  std::string name;
  int64_t size = 0;
  std::optional<std::string> unit;
};

// Reads the four settings on the service pool and sets their gauges; a
// failure is logged and sets none.
void SetStaticConfigurationMetrics(std::string_view clusterID);
void SetPgSettingMetric(const lib::Context& ctx, std::string_view clusterID, const lib::sql::sqlx::Command& cmd);

lib::Result<std::vector<pgSetting>> getPgSettingPropertyInt64(const lib::Context& ctx,
                                                              const lib::sql::sqlx::Command& cmd);
// The gauge of a setting; null (and a warning) for any other name.
std::shared_ptr<lib::observability::metrics::GaugeVec> getGaugeVec(const lib::Context& ctx, std::string_view name);
// value in bytes; an unknown unit gives 0 and a warning.
int64_t convertPgSettingInt64UnitToBytes(const lib::Context& ctx, int64_t value, std::string_view unit);

}  // namespace ambry
