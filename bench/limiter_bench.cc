// The read check of a penalised tenant against its floor: one atomic load
// and one wall-clock read on the same threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "ambry/catalog/multi_tenant_limiter.h"
#include "ambry/cfg/config.h"

namespace {

ambry::TenantLimiters& limiters() {
  static ambry::TenantLimiters* l = [] {
    ambry::cfg::Db.ReadLimit = 1;
    ambry::cfg::Db.ReadBucket = 1;
    ambry::cfg::Db.LimitTimeout = 3600;
    auto* made = new ambry::TenantLimiters();
    // Penalised far into the future: every check is refused at the load.
    made->getReadLimiter("penalised").futureTimestamp.store(std::numeric_limits<int64_t>::max());
    for (int i = 0; i < 1000; ++i) made->getReadLimiter("tenant-" + std::to_string(i));
    return made;
  }();
  return *l;
}

void BM_PenalisedReadCheck(benchmark::State& state) {
  ambry::mTenantLimiter strategy("MultiTenantLimiter", limiters());
  const lib::Context ctx;
  for (auto _ : state) {
    lib::Error err = strategy.CheckIfReadLimiterAllows("penalised", ctx, 100);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_PenalisedReadCheck)->Threads(16)->UseRealTime();

void BM_AtomicLoadAndClockRead(benchmark::State& state) {
  static std::atomic<int64_t> penalty{std::numeric_limits<int64_t>::max()};
  const std::shared_ptr<const lib::runtime::Clock> clock = lib::runtime::SystemClock();
  for (auto _ : state) {
    const bool refused = penalty.load(std::memory_order_acquire) > ambry::wallNanos(*clock);
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_AtomicLoadAndClockRead)->Threads(16)->UseRealTime();

}  // namespace
