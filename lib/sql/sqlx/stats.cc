/*
 * Turns a snapshot of a connection pool's statistics into eight metrics. The descriptors are built
 * once, in the constructor, with the database name as a constant label, and are only read
 * afterwards. Describe hands them out, while Collect takes a fresh snapshot through StatsGetter
 * and pairs each descriptor with its value. A pool is first wrapped in an adapter, so both factory
 * functions end in the same constructor.
 */
#include "lib/sql/sqlx/stats.h"

#include <chrono>

namespace lib::sql::sqlx {

namespace metrics = lib::observability::metrics;

namespace {

// Shares ownership of the pool, so the collector keeps the pool object alive. The pool must not be
// null, as Stats dereferences it unchecked.
class poolStats : public StatsGetter {
 public:
  explicit poolStats(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  pg::PoolStats Stats() const override { return pool_->Stats(); }

 private:
  const std::shared_ptr<pg::Pool> pool_;
};

metrics::DescPtr desc(std::string_view ns, std::string_view dbName, std::string_view suffix, std::string help,
                      metrics::MetricType type) {
  // dbName is copied into a string because the view may point at text that is gone when the
  // descriptor is read later. The empty vector means no variable labels.
  return std::make_shared<const metrics::Desc>(metrics::BuildFQName(ns, "connections", suffix), std::move(help), type,
                                               std::vector<std::string>{},
                                               metrics::Labels{{"db_name", std::string(dbName)}});
}

}  // namespace

// stats must not be null, since Collect dereferences it unchecked. Values that can fall again are
// gauges; running totals are counters.
StatsCollector::StatsCollector(std::string_view dbName, std::string_view ns,
                               std::shared_ptr<const StatsGetter> stats)
    : stats_(std::move(stats)),
      maxOpenDesc_(desc(ns, dbName, "max_open_total", "Maximum number of open connections to the database.",
                        metrics::MetricType::kGauge)),
      openDesc_(desc(ns, dbName, "open_total", "The number of established connections both in use and idle.",
                     metrics::MetricType::kGauge)),
      inUseDesc_(desc(ns, dbName, "in_use_total", "The number of connections currently in use.",
                      metrics::MetricType::kGauge)),
      idleDesc_(desc(ns, dbName, "idle_total", "The number of idle connections.", metrics::MetricType::kGauge)),
      waitedForDesc_(desc(ns, dbName, "waited_for_total", "The total number of connections waited for.",
                          metrics::MetricType::kCounter)),
      blockedSecondsDesc_(desc(ns, dbName, "blocked_seconds", "The total time blocked waiting for a new connection.",
                               metrics::MetricType::kCounter)),
      closedMaxIdleDesc_(desc(ns, dbName, "closed_max_idle_total",
                              "The total number of connections closed because of the maximum idle connections "
                              "setting.",
                              metrics::MetricType::kCounter)),
      closedMaxLifetimeDesc_(desc(ns, dbName, "closed_max_lifetime_total",
                                  "The total number of connections closed because of the maximum connection "
                                  "lifetime setting.",
                                  metrics::MetricType::kCounter)) {}

void StatsCollector::Describe(std::vector<metrics::DescPtr>& out) const {
  // Appends, so what other collectors put into out stays.
  out.insert(out.end(), {maxOpenDesc_, openDesc_, inUseDesc_, idleDesc_, waitedForDesc_, blockedSecondsDesc_,
                         closedMaxIdleDesc_, closedMaxLifetimeDesc_});
}

void StatsCollector::Collect(std::vector<metrics::Metric>& out) const {
  // All eight values come from this one snapshot; a call per metric could mix different moments of
  // the pool.
  const pg::PoolStats s = stats_->Stats();
  out.push_back(metrics::ConstMetric(maxOpenDesc_, s.MaxOpenConnections));
  out.push_back(metrics::ConstMetric(openDesc_, s.OpenConnections));
  out.push_back(metrics::ConstMetric(inUseDesc_, s.InUse));
  out.push_back(metrics::ConstMetric(idleDesc_, s.Idle));
  out.push_back(metrics::ConstMetric(waitedForDesc_, static_cast<double>(s.WaitCount)));
  // Converts to fractional seconds: a wait of 1500 ms is reported as 1.5.
  out.push_back(metrics::ConstMetric(blockedSecondsDesc_, std::chrono::duration<double>(s.WaitDuration).count()));
  out.push_back(metrics::ConstMetric(closedMaxIdleDesc_, static_cast<double>(s.MaxIdleClosed)));
  out.push_back(metrics::ConstMetric(closedMaxLifetimeDesc_, static_cast<double>(s.MaxLifetimeClosed)));
}

std::shared_ptr<StatsCollector> NewSqlStatsCollector(std::string_view dbName, std::string_view ns,
                                                     std::shared_ptr<const StatsGetter> stats) {
  return std::make_shared<StatsCollector>(dbName, ns, std::move(stats));
}

std::shared_ptr<StatsCollector> NewSqlStatsCollector(std::string_view dbName, std::string_view ns,
                                                     std::shared_ptr<pg::Pool> pool) {
  // Resolves to the StatsGetter overload, because a pointer to poolStats converts to its base and
  // not to pg::Pool; it does not call itself.
  return NewSqlStatsCollector(dbName, ns, std::make_shared<const poolStats>(std::move(pool)));
}

}  // namespace lib::sql::sqlx
