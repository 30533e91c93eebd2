// The tenant limiter strategy: per-tenant read and write rate, tenant storage
// and collection storage checks that record reads, writes and imports make
// before they touch the database. No error means allowed. Single-tenant
// operation allows everything.
// Thread-safe: the strategy is set once at start and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace ambry {

class limiterStrategy {
 public:
  virtual ~limiterStrategy() = default;
  virtual lib::Error CheckIfCollectionLimiterAllows(std::string_view tenant, std::string_view collection,
                                                    const lib::Context& ctx) = 0;
  virtual lib::Error CheckIfReadLimiterAllows(std::string_view tenant, const lib::Context& ctx, int64_t size) = 0;
  virtual lib::Error CheckIfReadLimiterAllowsOrWait(std::string_view tenant, const lib::Context& ctx,
                                                    int64_t size) = 0;
  virtual lib::Error CheckIfStorageLimiterAllows(std::string_view tenant, const lib::Context& ctx) = 0;
  virtual lib::Error CheckIfWriteLimiterAllows(std::string_view tenant, const lib::Context& ctx, int64_t size) = 0;
  virtual lib::Error CheckIfWriteLimiterAllowsOrWait(std::string_view tenant, const lib::Context& ctx,
                                                     int64_t size) = 0;
};

// Allows everything.
class sTenantLimiter : public limiterStrategy {
 public:
  explicit sTenantLimiter(std::string name = "SingleTenantLimiter") : name_(std::move(name)) {}
  lib::Error CheckIfCollectionLimiterAllows(std::string_view, std::string_view, const lib::Context&) override {
    return {};
  }
  lib::Error CheckIfReadLimiterAllows(std::string_view, const lib::Context&, int64_t) override { return {}; }
  lib::Error CheckIfReadLimiterAllowsOrWait(std::string_view, const lib::Context&, int64_t) override { return {}; }
  lib::Error CheckIfStorageLimiterAllows(std::string_view, const lib::Context&) override { return {}; }
  lib::Error CheckIfWriteLimiterAllows(std::string_view, const lib::Context&, int64_t) override { return {}; }
  lib::Error CheckIfWriteLimiterAllowsOrWait(std::string_view, const lib::Context&, int64_t) override { return {}; }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
};

// The current strategy: the multi-tenant one ("MultiTenantLimiter") until
// another is installed at start.
const std::shared_ptr<limiterStrategy>& tenantLimiterStrategy();
// Installs the strategy; called during start-up before requests (and by
// tests). SetLimiterStrategy (multi_tenant_limiter.h) chooses by name.
void setTenantLimiterStrategy(std::shared_ptr<limiterStrategy> strategy);

}  // namespace ambry
