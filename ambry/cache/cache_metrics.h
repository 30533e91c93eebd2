// The lookup cache's collectors. Register makes them once at start-up,
// before any cache is made; a cache made before Register (or without it)
// updates no metric.
// Thread-safe: the variables are written once by Register, before requests
// are served, and only read afterwards (without a lock).
#pragma once

#include <memory>
#include <string_view>

#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/vec.h"

namespace ambry::cache {

namespace obs = lib::observability::metrics;

// Null until Register.
extern std::shared_ptr<obs::GaugeVec> CacheMaxSize;      // no label
extern std::shared_ptr<obs::GaugeVec> CacheSize;         // label "tenant"
extern std::shared_ptr<obs::GaugeVec> CacheCount;        // label "tenant"
extern std::shared_ptr<obs::CounterVec> CacheHits;       // label "tenant"
extern std::shared_ptr<obs::CounterVec> CacheMisses;     // label "tenant"
extern std::shared_ptr<obs::CounterVec> CacheEvictions;  // label "tenant"

// Creates the six collectors named ns + "_" + ... and registers them on
// registry. A name registered before is a programming error: throws
// std::logic_error, which ends start-up.
void Register(std::string_view ns, obs::Registry& registry = obs::DefaultRegistry());

}  // namespace ambry::cache
