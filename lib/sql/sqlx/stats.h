// Prometheus collector over the statistics of one connection pool: open, in
// use and idle connections, waits and connections closed by the pool's
// limits, each with the constant label "db_name".
// Thread-safe: Describe and Collect may run on the metrics endpoint's task
// while the pool is in use (the pool's Stats is safe for that).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/observability/metrics/metric.h"
#include "lib/sql/pg/pool.h"

namespace lib::sql::sqlx {

// What the collector needs of a pool.
class StatsGetter {
 public:
  virtual ~StatsGetter() = default;
  virtual pg::PoolStats Stats() const = 0;
};

class StatsCollector : public observability::metrics::Collector {
 public:
  StatsCollector(std::string_view dbName, std::string_view ns, std::shared_ptr<const StatsGetter> stats);

  // The eight descriptors, in the order of the fields below.
  void Describe(std::vector<observability::metrics::DescPtr>& out) const override;
  // Reads the statistics once; one constant metric per descriptor.
  void Collect(std::vector<observability::metrics::Metric>& out) const override;

 private:
  std::shared_ptr<const StatsGetter> stats_;
  observability::metrics::DescPtr maxOpenDesc_;
  observability::metrics::DescPtr openDesc_;
  observability::metrics::DescPtr inUseDesc_;
  observability::metrics::DescPtr idleDesc_;
  observability::metrics::DescPtr waitedForDesc_;
  observability::metrics::DescPtr blockedSecondsDesc_;
  observability::metrics::DescPtr closedMaxIdleDesc_;
  observability::metrics::DescPtr closedMaxLifetimeDesc_;
};

std::shared_ptr<StatsCollector> NewSqlStatsCollector(std::string_view dbName, std::string_view ns,
                                                     std::shared_ptr<const StatsGetter> stats);
// The same over a pool.
std::shared_ptr<StatsCollector> NewSqlStatsCollector(std::string_view dbName, std::string_view ns,
                                                     std::shared_ptr<pg::Pool> pool);

}  // namespace lib::sql::sqlx
