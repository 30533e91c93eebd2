// The multi-tenant limiter strategy: every check goes to the tenant's limiter
// in the registries (read and write rates, tenant storage and collection
// quotas), and the start-up choice of the process's strategy by name.
// Thread-safe: the checks may run concurrently; SetLimiterStrategy runs its
// choice once, before requests are served.
#pragma once

#include <string>
#include <string_view>

#include "ambry/catalog/limiter.h"
#include "ambry/catalog/tenant_limiters.h"

namespace ambry {

class mTenantLimiter : public limiterStrategy {
 public:
  explicit mTenantLimiter(std::string name = "MultiTenantLimiter", TenantLimiters& limiters = processLimiters())
      : name_(std::move(name)), limiters_(limiters) {}

  lib::Error CheckIfCollectionLimiterAllows(std::string_view tenant, std::string_view collection,
                                            const lib::Context& ctx) override;
  lib::Error CheckIfReadLimiterAllows(std::string_view tenant, const lib::Context& ctx, int64_t size) override;
  // When refused, waits for a single token and then allows the whole read.
  lib::Error CheckIfReadLimiterAllowsOrWait(std::string_view tenant, const lib::Context& ctx, int64_t size) override;
  lib::Error CheckIfStorageLimiterAllows(std::string_view tenant, const lib::Context& ctx) override;
  lib::Error CheckIfWriteLimiterAllows(std::string_view tenant, const lib::Context& ctx, int64_t size) override;
  lib::Error CheckIfWriteLimiterAllowsOrWait(std::string_view tenant, const lib::Context& ctx, int64_t size) override;

  const std::string& name() const { return name_; }
  TenantLimiters& limiters() const { return limiters_; }

 private:
  const std::string name_;
  TenantLimiters& limiters_;
};

// "MultiTenantLimiter" or "SingleTenantLimiter" becomes the current strategy.
// Only the first call of the process chooses; any other name leaves the
// strategy unchanged and is logged.
void SetLimiterStrategy(std::string_view name);

}  // namespace ambry
