/*
 * Answers each admission check by fetching the tenant's limiter from the shared set and passing
 * the request on to it; the collection check looks up by tenant and collection together. The
 * waiting variants try the full size first and fall back to the limiter's Wait. The strategy
 * object holds no counters of its own, so strategies built on the same set share their limits.
 */
#include "ambry/catalog/multi_tenant_limiter.h"

#include <memory>
#include <mutex>

#include "lib/observability/logging/logger.h"

namespace ambry {

namespace logging = lib::observability::logging;

lib::Error mTenantLimiter::CheckIfCollectionLimiterAllows(std::string_view tenant, std::string_view collection,
                                                          const lib::Context& ctx) {
  return limiters_.getCollectionLimiter(tenant, collection).Allow(ctx);
}

lib::Error mTenantLimiter::CheckIfReadLimiterAllows(std::string_view tenant, const lib::Context& ctx, int64_t size) {
  return limiters_.getReadLimiter(tenant).TryAllow(ctx, size);
}

lib::Error mTenantLimiter::CheckIfReadLimiterAllowsOrWait(std::string_view tenant, const lib::Context& ctx,
                                                          int64_t size) {
  ReadLimiter& limiter = limiters_.getReadLimiter(tenant);
  // A refusal is not returned: the caller sees only what Wait reports. Wait is given no size, so a
  // refused read of 500 waits just as one of 5 does.
  if (limiter.TryAllow(ctx, size).ok()) return {};
  return limiter.Wait(ctx);
}

lib::Error mTenantLimiter::CheckIfStorageLimiterAllows(std::string_view tenant, const lib::Context& ctx) {
  return limiters_.getStorageLimiter(tenant).Allow(ctx);
}

lib::Error mTenantLimiter::CheckIfWriteLimiterAllows(std::string_view tenant, const lib::Context& ctx, int64_t size) {
  return limiters_.getWriteLimiter(tenant).AllowN(ctx, size);
}

lib::Error mTenantLimiter::CheckIfWriteLimiterAllowsOrWait(std::string_view tenant, const lib::Context& ctx,
                                                           int64_t size) {
  // One reference serves both calls, so the wait is on the same limiter that refused.
  WriteLimiter& limiter = limiters_.getWriteLimiter(tenant);
  if (limiter.AllowN(ctx, size).ok()) return {};
  return limiter.Wait(ctx);
}

void SetLimiterStrategy(std::string_view name) {
  const logging::Logger log = logging::globalLogger();
  // Stands outside the once block, so a later call is logged too although it changes nothing.
  log.Info("Setting tenant limiter strategy", "type", name);
  static std::once_flag once;
  // An unknown name also uses up the flag, because the function returns normally; a correct name
  // passed later is then ignored. Concurrent callers block here until the first has finished.
  std::call_once(once, [&] {
    if (name == "MultiTenantLimiter") {
      setTenantLimiterStrategy(std::make_shared<mTenantLimiter>(std::string(name)));
    } else if (name == "SingleTenantLimiter") {
      setTenantLimiterStrategy(std::make_shared<sTenantLimiter>(std::string(name)));
    } else {
      log.Error(lib::errors::New("Invalid Option"), "Unknown config option", "Type", name);
    }
  });
}

}  // namespace ambry
