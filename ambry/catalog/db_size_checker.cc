/*
 * Measures tenant databases at a fixed interval. RunUpdateDBSizeChecker checks the interval and
 * gives the runtime a callback, which calls updateDBSizesRoutine; that reads all sizes in one go
 * and hands each to the gauge, the log and the tenant's limiter.
 */
#include "ambry/catalog/db_size_checker.h"

#include <chrono>

#include "ambry/catalog/collection_stats.h"
#include "ambry/cfg/config.h"
#include "ambry/metrics/metrics.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace logging = lib::observability::logging;

void updateDBSizesRoutine(const lib::Context& ctx, TenantLimiters& limiters) {
  DatabaseSizes all = getAllDatabaseSizes(ctx);
  if (all.err) return;
  const logging::Logger log = logging::From(ctx);
  for (const auto& [tenant, size] : all.sizes) {
    if (metrics::DBSizes != nullptr) metrics::DBSizes->WithLabelValues({tenant}).Set(static_cast<double>(size));
    log.Info("Tenant db size", "tenant", tenant, "dbSize", size);
    // A tenant without a limiter is skipped. Request tasks may read dbSize meanwhile, so it is
    // stored atomically.
    if (StorageLimiter* limiter = limiters.storageLimiters.Find(tenant)) {
      limiter->dbSize.store(size, std::memory_order_release);
    }
  }
}

lib::Result<lib::runtime::Task> RunUpdateDBSizeChecker(lib::runtime::Runtime& rt, TenantLimiters& limiters) {
  const int64_t seconds = cfg::Db.SizeCheckInterval;
  if (seconds <= 0) {
    return lib::errors::Errorf("AMBRYSERVICE_DB_SIZECHECKINTERVAL_SECONDS must be a positive number of seconds, not %d",
                               seconds);
  }
  // The callback keeps a reference to limiters, which must outlive the task.
  return rt.StartPeriodic("dbSizeUpdater", std::chrono::seconds(seconds), [&limiters](const lib::Context& ctx) {
    updateDBSizesRoutine(logging::NewComponentContext(ctx, "dbSizeUpdater"), limiters);
  });
}

}  // namespace ambry
