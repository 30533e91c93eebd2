/*
 * Holds the lookup cache's shared collectors and the one function that creates them and puts them
 * on a registry. Until Register has run the variables are null. An LRU copies the pointers when it
 * is made, so a cache keeps the collectors it saw even when Register later assigns new ones. The
 * maximum size is one figure without a label; the other five collectors are split by tenant.
 */
#include "ambry/cache/cache_metrics.h"

#include <string>
#include <vector>

namespace ambry::cache {

std::shared_ptr<obs::GaugeVec> CacheMaxSize;
std::shared_ptr<obs::GaugeVec> CacheSize;
std::shared_ptr<obs::GaugeVec> CacheCount;
std::shared_ptr<obs::CounterVec> CacheHits;
std::shared_ptr<obs::CounterVec> CacheMisses;
std::shared_ptr<obs::CounterVec> CacheEvictions;

namespace {

obs::Opts opts(std::string_view ns, std::string name, std::string help) {
  return obs::Opts{.ns = std::string(ns), .name = std::move(name), .help = std::move(help)};
}

std::vector<std::string> byTenant() { return {"tenant"}; }

}  // namespace

void Register(std::string_view ns, obs::Registry& registry) {
  CacheMaxSize = std::make_shared<obs::GaugeVec>(
      opts(ns, "lookups_cache_max_size_bytes", "Total configured size in bytes of lookup cache"),
      std::vector<std::string>{});
  CacheSize = std::make_shared<obs::GaugeVec>(
      opts(ns, "lookups_cache_size_bytes", "Total size in bytes of cached values, partitioned by tenant"),
      byTenant());
  CacheCount = std::make_shared<obs::GaugeVec>(
      opts(ns, "lookups_cache_entries", "Total number of cached values, partitioned by tenant"), byTenant());
  CacheHits = std::make_shared<obs::CounterVec>(
      opts(ns, "lookups_cache_hits_total", "Count of cache hits, partitioned by tenant"), byTenant());
  CacheMisses = std::make_shared<obs::CounterVec>(
      opts(ns, "lookups_cache_misses_total", "Count of cache misses, partitioned by tenant"), byTenant());
  CacheEvictions = std::make_shared<obs::CounterVec>(
      opts(ns, "lookups_cache_evictions_total", "Count of cache evictions, partitioned by tenant"), byTenant());
  // Lists the six under their common base type; MustRegister throws on a taken name, as when
  // Register runs twice on one registry.
  const std::shared_ptr<obs::Collector> all[] = {CacheMaxSize, CacheSize,   CacheCount,
                                                 CacheHits,    CacheMisses, CacheEvictions};
  for (const auto& c : all) registry.MustRegister(c);
}

}  // namespace ambry::cache
