// Concurrent-query quotas: the store call of a query-type operation runs as
// a work function under a lease of a quota for the request's tenant. The
// lease is acquired from the quota service before the work, extended by a
// task of the runtime every 90 % of its expiration while the work runs, and
// released after it. A refused lease (429) gives ErrExceededQueryLimit and
// the work does not run; other failures of the quota service let the work
// run when the caller fails open. One strategy is chosen at start:
// "MultiTenantQuota" (in force until then) or "SingleTenantQuota", which
// does no quota work.
// Thread-safe: the strategy and the quota service are set at start, before
// requests are served, and read without locks afterwards; Lease may then be
// called by any number of requests at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"
#include "lib/quota/quota_client.h"
#include "lib/runtime/runtime.h"
#include "libx/quotax/service_settings.h"

namespace libx::quotax {

// Performs the store call, keeps its results in the caller's variables and
// returns the store's error.
using Work = std::function<lib::Error()>;
using Dimensions = std::unordered_map<std::string, std::string>;

class QuotaState;

class quotaStrategy {
 public:
  virtual ~quotaStrategy() = default;
  // expiration must be positive.
  virtual lib::Error grantLease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions,
                                const std::string& quota, std::chrono::nanoseconds expiration, bool failOpen) = 0;
  virtual lib::Error initQuotaService(const lib::Context& ctx, const std::string& clientID,
                                      const std::string& clientSecret) = 0;
};

// Leases from the quota service (the in-memory double in development mode).
class mTenantQuota final : public quotaStrategy {
 public:
  explicit mTenantQuota(QuotaState& state) : state_(state) {}
  lib::Error grantLease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions,
                        const std::string& quota, std::chrono::nanoseconds expiration, bool failOpen) override;
  lib::Error initQuotaService(const lib::Context& ctx, const std::string& clientID,
                              const std::string& clientSecret) override;

  const std::string name = "MultiTenantQuota";

 private:
  QuotaState& state_;
};

// Runs the work; no quota.
class sTenantQuota final : public quotaStrategy {
 public:
  lib::Error grantLease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions,
                        const std::string& quota, std::chrono::nanoseconds expiration, bool failOpen) override;
  lib::Error initQuotaService(const lib::Context& ctx, const std::string& clientID,
                              const std::string& clientSecret) override;

  const std::string name = "SingleTenantQuota";
};

// The strategy in force and the quota service it uses. The process has one
// (Default()); tests make their own.
class QuotaState {
 public:
  struct Options {
    ServiceSettings service;
    // Runs the lease extenders and gives their time; null: runtime::Default().
    lib::runtime::Runtime* runtime = nullptr;
    // Where SetQuotaStrategy logs; empty: the global logger.
    lib::observability::logging::Logger logger;
  };

  QuotaState() : QuotaState(Options()) {}
  explicit QuotaState(Options options);
  QuotaState(const QuotaState&) = delete;
  QuotaState& operator=(const QuotaState&) = delete;

  // Logs every call; the first call of this state chooses the strategy, once.
  void SetQuotaStrategy(std::string_view name);
  lib::Error InitializeQuotaService(const lib::Context& ctx, const std::string& clientID,
                                    const std::string& clientSecret);
  lib::Error Lease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions,
                   const std::string& quota, std::chrono::nanoseconds expiration, bool failOpen);

  // Before InitializeQuotaService.
  void SetServiceSettings(ServiceSettings settings) { options_.service = std::move(settings); }
  const ServiceSettings& serviceSettings() const { return options_.service; }
  lib::runtime::Runtime& runtime() const;
  // Empty until the multi-tenant initialisation succeeds.
  const std::shared_ptr<lib::quota::QuotaClient>& QuotaService() const { return quotaService_; }
  void setQuotaService(std::shared_ptr<lib::quota::QuotaClient> service) { quotaService_ = std::move(service); }

 private:
  Options options_;
  std::unique_ptr<quotaStrategy> tenantQuotaStrategy_;
  std::once_flag once_;
  std::shared_ptr<lib::quota::QuotaClient> quotaService_;
};

// The process's state, on runtime::Default() and the default settings.
QuotaState& Default();

// The process's state: the start-up mode switch calls SetQuotaStrategy, the
// composition SetServiceSettings and then InitializeQuotaService, the
// handlers Lease.
void SetQuotaStrategy(std::string_view name);
void SetServiceSettings(ServiceSettings settings);
lib::Error InitializeQuotaService(const lib::Context& ctx, const std::string& clientID,
                                  const std::string& clientSecret);
lib::Error Lease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions, const std::string& quota,
                 std::chrono::nanoseconds expiration, bool failOpen);

}  // namespace libx::quotax
