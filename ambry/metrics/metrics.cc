/*
 * Builds five gauge vectors and one histogram vector and publishes them through shared pointers at
 * namespace scope. Register works through them one at a time, creating a vector and registering it
 * before it goes on to the next. Code that records a value dereferences a pointer directly, so
 * Register has to have returned first. The histogram takes its bounds from ProcessingQueueBuckets,
 * which lets other code read the same list.
 */
#include "ambry/metrics/metrics.h"

#include <string>
#include <vector>

namespace ambry::metrics {

std::shared_ptr<obs::GaugeVec> DBSizes;
std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredConnections;
std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredMemoryCacheSize;
std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredEffectiveCacheSize;
std::shared_ptr<obs::GaugeVec> DBInstanceMaxConfiguredMaintenanceWorkMemory;
std::shared_ptr<obs::HistogramVec> ProcessingQueueItemDurations;

// The list is built on the first call and lives until the program ends, so the returned reference
// may be kept. The bounds jump from 360 to 840: a duration of 400 is counted from the 840 bucket
// upwards, and one above 1080 falls in no listed bucket.
const std::vector<double>& ProcessingQueueBuckets() {
  static const std::vector<double> kBuckets = {60, 120, 180, 240, 300, 360, 840, 960, 1020, 1080};
  return kBuckets;
}

namespace {

std::shared_ptr<obs::GaugeVec> newGauge(std::string_view ns, std::string name, std::string help,
                                        std::string label) {
  obs::Opts opts{.ns = std::string(ns), .name = std::move(name), .help = std::move(help)};
  return std::make_shared<obs::GaugeVec>(opts, std::vector<std::string>{std::move(label)});
}

}  // namespace

void Register(std::string_view ns, std::string_view db_type, obs::Registry& registry) {
  // Copied to a std::string so that a suffix can be appended with +: "rds" gives
  // "rds_max_configured_connections".
  const std::string t(db_type);
  // The database type is left out of this name, so tenant sizes are found under one name whichever
  // type is in use.
  DBSizes = newGauge(ns, "db_size_bytes", "DB sizes by tenant", "tenant");
  registry.MustRegister(DBSizes);

  DBInstanceMaxConfiguredConnections = newGauge(
      ns, t + "_max_configured_connections",
      "Maximum currently configured number of connections on the db. Corresponds to the max_connections property.",
      "dbcluster");
  registry.MustRegister(DBInstanceMaxConfiguredConnections);

  DBInstanceMaxConfiguredMemoryCacheSize = newGauge(
      ns, t + "_max_configured_memory_cache_size_bytes",
      "Maximum amount of memory DB uses for shared memory buffers. Corresponds to the shared_buffers property.",
      "dbcluster");
  registry.MustRegister(DBInstanceMaxConfiguredMemoryCacheSize);

  DBInstanceMaxConfiguredEffectiveCacheSize =
      newGauge(ns, t + "_max_configured_effective_cache_size_bytes",
               "Guideline for how much memory is expected to available to PostGres. Used by the query planner. "
               "Corresponds to the effective_cache_size property.",
               "dbcluster");
  registry.MustRegister(DBInstanceMaxConfiguredEffectiveCacheSize);

  DBInstanceMaxConfiguredMaintenanceWorkMemory = newGauge(
      ns, t + "_max_configured_maintenance_work_memory_bytes",
      "Maximum currently configured memory to be used by maintenance operations. Corresponds to the "
      "maintenance_work_mem property.",
      "dbcluster");
  registry.MustRegister(DBInstanceMaxConfiguredMaintenanceWorkMemory);

  obs::HistogramOpts opts;
  opts.ns = std::string(ns);
  opts.name = "processing_queue_durations_seconds";
  opts.help = "Responses sent to processing queue";
  opts.buckets = ProcessingQueueBuckets();
  // Label values are given by position, so callers pass the operation first and the status second.
  ProcessingQueueItemDurations =
      std::make_shared<obs::HistogramVec>(opts, std::vector<std::string>{"operation", "status"});
  registry.MustRegister(ProcessingQueueItemDurations);
}

}  // namespace ambry::metrics
