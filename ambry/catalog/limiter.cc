#include "ambry/catalog/limiter.h"

#include "ambry/catalog/multi_tenant_limiter.h"

namespace ambry {

namespace {
// Set once at start, read without a lock afterwards.
std::shared_ptr<limiterStrategy>& current() {
  static std::shared_ptr<limiterStrategy> s = std::make_shared<mTenantLimiter>();
  return s;
}
}  // namespace

const std::shared_ptr<limiterStrategy>& tenantLimiterStrategy() { return current(); }

void setTenantLimiterStrategy(std::shared_ptr<limiterStrategy> strategy) { current() = std::move(strategy); }

}  // namespace ambry
