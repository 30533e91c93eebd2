// Per-tenant limiters of the multi-tenant strategy: read and write rates in
// bytes (token buckets), the storage quota of a tenant database and the quota
// of one collection table, and the registries that hold one limiter per
// tenant (or tenant and collection) for the life of the process.
// Thread-safe: limiters and registries may be used concurrently. A limiter's
// settings are fixed when it is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ambry/catalog/limiter_registry.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/token_bucket.h"

namespace ambry {

// Nanoseconds since the Unix epoch on clock's wall time.
int64_t wallNanos(const lib::runtime::Clock& clock);

class ReadLimiter {
 public:
  // refillRate in bytes per second, bucketMax in bytes, throttleExpireTime
  // in seconds. The penalty time starts at the creation time.
  ReadLimiter(std::string tenant, double refillRate, int64_t bucketMax, int64_t throttleExpireTime,
              std::shared_ptr<const lib::runtime::Clock> clock);

  // Moves the penalty time to when the bucket covers `tokens` (now when it
  // does at once), or throttleExpireTime ahead when it never can. Refused
  // while the penalty time is ahead. The reservation fails when tokens
  // exceed the bucket.
  lib::Result<lib::runtime::TokenBucket::Reservation> Reserve(int64_t tokens);
  // Refused while the penalty time is ahead: one atomic load, no lock.
  lib::Error Allow(const lib::Context& ctx) const;
  // A read of size bytes: passes only when the bucket covers it now. A
  // refused read takes nothing from the bucket.
  lib::Error TryAllow(const lib::Context& ctx, int64_t size);
  // One token, waited for under ctx.
  lib::Error Wait(const lib::Context& ctx) { return limiter.Wait(ctx); }

  const std::string tenant;
  lib::runtime::TokenBucket limiter;
  // Nanoseconds since the Unix epoch; written only by compare-and-set.
  std::atomic<int64_t> futureTimestamp;
  const int64_t throttleExpireTime;  // seconds

 private:
  const std::shared_ptr<const lib::runtime::Clock> clock_;
};

class WriteLimiter {
 public:
  WriteLimiter(std::string tenant, double refillRate, int64_t bucketMax,
               std::shared_ptr<const lib::runtime::Clock> clock);

  // Takes the tokens when the bucket holds them now; otherwise refused and
  // nothing is taken.
  lib::Error AllowN(const lib::Context& ctx, int64_t tokens);
  lib::Error Wait(const lib::Context& ctx) { return limiter.Wait(ctx); }

  const std::string tenant;
  lib::runtime::TokenBucket limiter;
};

class StorageLimiter {
 public:
  StorageLimiter(std::string tenant, int64_t dbQuota) : tenant(std::move(tenant)), dbQuota(dbQuota) {}

  // Refused when the tenant database is at or over its quota. The size is
  // read from the database only while none is cached.
  lib::Error Allow(const lib::Context& ctx);

  const std::string tenant;
  // Bytes; -1 until the first check or the size checker fills it.
  std::atomic<int64_t> dbSize{-1};
  const int64_t dbQuota;
};

class CollectionLimiter {
 public:
  CollectionLimiter(std::string tenant, std::string collection, int64_t collectionQuota)
      : tenant(std::move(tenant)), collection(std::move(collection)), collectionQuota(collectionQuota) {}

  // Refused when the collection table is at or over its quota; asks the
  // database on every call.
  lib::Error Allow(const lib::Context& ctx) const;

  const std::string tenant;
  const std::string collection;
  const int64_t collectionQuota;
};

std::unique_ptr<ReadLimiter> NewReadLimiter(std::string_view tenant, double refillRate, int64_t bucketMax,
                                            int64_t throttleExpireTime,
                                            std::shared_ptr<const lib::runtime::Clock> clock);
std::unique_ptr<WriteLimiter> NewWriteLimiter(std::string_view tenant, double refillRate, int64_t bucketMax,
                                              std::shared_ptr<const lib::runtime::Clock> clock);
std::unique_ptr<StorageLimiter> NewStorageLimiter(std::string_view tenant, int64_t dbQuota);
std::unique_ptr<CollectionLimiter> NewCollectionLimiter(std::string_view tenant, std::string_view collection,
                                                        int64_t collectionQuota);

// MiB to bytes.
int64_t storageLimitBytes(int64_t mib);

// The four registries. A limiter is made from the settings of cfg::Db at its
// first use and never rebuilt.
class TenantLimiters {
 public:
  explicit TenantLimiters(std::shared_ptr<const lib::runtime::Clock> clock = lib::runtime::SystemClock())
      : clock_(std::move(clock)) {}

  ReadLimiter& getReadLimiter(std::string_view tenant);
  WriteLimiter& getWriteLimiter(std::string_view tenant);
  StorageLimiter& getStorageLimiter(std::string_view tenant);
  CollectionLimiter& getCollectionLimiter(std::string_view tenant, std::string_view collection);

  LimiterRegistry<ReadLimiter> readLimiters;
  LimiterRegistry<WriteLimiter> writeLimiters;
  LimiterRegistry<StorageLimiter> storageLimiters;
  // Keyed by tenant "." collection.
  LimiterRegistry<CollectionLimiter> collectionLimiters;

 private:
  const std::shared_ptr<const lib::runtime::Clock> clock_;
};

// The process's registries, on the system clock.
TenantLimiters& processLimiters();

}  // namespace ambry
