// The service's own metrics: database sizes per tenant, the configured
// settings of the database server and the durations of tenant-event
// processing. Register creates them once at start-up; the tenant catalog,
// the settings reader and the event processor update them.
//
// Thread-safe: the vectors may be updated concurrently. The variables are
// written once by Register, before requests are served, and only read
// afterwards (without a lock).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/vec.h"

namespace ambry::metrics {

namespace obs = lib::observability::metrics;

// Null until Register.
extern std::shared_ptr<obs::GaugeVec> DBSizes;                                      // label "tenant"
extern std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredConnections;           // label "dbcluster"
extern std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredMemoryCacheSize;       // label "dbcluster"
extern std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredEffectiveCacheSize;    // label "dbcluster"
extern std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredMaintenanceWorkMemory;  // label "dbcluster"
extern std::shared_ptr<obs::HistogramVec> ProcessingQueueItemDurations;             // "operation", "status"

// The bounds of ProcessingQueueItemDurations, in seconds.
const std::vector<double>& ProcessingQueueBuckets();

// Creates the vectors named ns + "_" + ... (the settings gauges also carry
// the database type word, "cohosted_postgres" or "rds") and registers each
// on registry in turn. A name registered before is a programming error:
// throws std::logic_error.
void Register(std::string_view ns, std::string_view db_type, obs::Registry& registry = obs::DefaultRegistry());

}  // namespace ambry::metrics
