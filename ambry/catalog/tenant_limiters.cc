/*
 * Decides whether a tenant's reads, writes and stored bytes stay within their limits. Reads and
 * writes draw tokens from a bucket; a read that overdraws it also sets a penalty time, until which
 * the tenant's reads are refused after a single atomic load. Storage checks compare a size with a
 * quota: the tenant's size is cached in its limiter, the collection's is asked for at each call.
 * TenantLimiters reads the configuration when it builds a limiter, which then keeps those values.
 */
#include "ambry/catalog/tenant_limiters.h"

#include <chrono>
#include <limits>

#include "ambry/catalog/collection_stats.h"
#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
using lib::runtime::TokenBucket;

// Only for log text, where the division rounds down: 1.9 GiB shows as 1.
constexpr int64_t kGiB = int64_t{1} << 30;
// The settings count kilobytes of 1000 bytes.
constexpr double kKB = 1000;

// Stops at the int64 maximum: secondsToNanos can return that very value, and adding the current
// time to it would overflow.
int64_t addSaturating(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// The read refusal as a handle owned by this thread. It is the same failure
// (Is() matches), but copying it touches this thread's reference count
// only: copies of one shared handle would have every refused read on every
// core write the same cache line.
const lib::Error& refusedRead() {
  thread_local const lib::Error refusal = [] {
    auto keep = std::make_shared<const lib::Error>(errors::ErrExceededReadIOLimit);
    // Shares the count of keep, made by this thread, but points at the failure inside it, so the
    // failure lives as long as any copy of the handle.
    return lib::Error(std::shared_ptr<const lib::errors::Failure>(keep, keep->failure()));
  }();
  return refusal;
}

int64_t nanosOf(std::chrono::nanoseconds d) { return d.count(); }

// Above 9223372036 seconds the product would overflow, so the maximum is returned; a negative time
// counts as 0.
int64_t secondsToNanos(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > kMax) return std::numeric_limits<int64_t>::max();
  if (s < 0) return 0;
  return s * 1'000'000'000;
}

}  // namespace

int64_t wallNanos(const lib::runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
}

// ---- read ----

ReadLimiter::ReadLimiter(std::string tenant, double refillRate, int64_t bucketMax, int64_t throttleExpireTime,
                         std::shared_ptr<const lib::runtime::Clock> clock)
    : tenant(std::move(tenant)),
      limiter(refillRate, bucketMax, clock),
      futureTimestamp(wallNanos(*clock)),
      throttleExpireTime(throttleExpireTime),
      clock_(std::move(clock)) {}

// Takes tokens and publishes the wait they cost: a delay of 0.5 s at time 100 s moves
// futureTimestamp to 100.5 s. A request the bucket can never cover costs throttleExpireTime
// instead and comes back not OK, so the caller must test both the Result and the reservation.
lib::Result<TokenBucket::Reservation> ReadLimiter::Reserve(int64_t tokens) {
  for (;;) {
    int64_t t0 = futureTimestamp.load(std::memory_order_acquire);
    const int64_t now = wallNanos(*clock_);
    if (t0 > now) return refusedRead();
    // The bucket runs on the steady clock and the penalty on wall time; only the duration passes
    // between them.
    const lib::runtime::SteadyTime at = clock_->Now();
    const TokenBucket::Reservation r = limiter.ReserveN(at, tokens, TokenBucket::kNoWaitLimit);
    const int64_t delay = r.OK() ? nanosOf(r.DelayFrom(at)) : secondsToNanos(throttleExpireTime);
    // Swaps only if the time is still the one checked above, so a penalty set meanwhile by another
    // read is not overwritten by a shorter one.
    if (futureTimestamp.compare_exchange_strong(t0, addSaturating(now, delay), std::memory_order_acq_rel)) return r;
    // Another read moved the penalty time: this attempt's tokens go back
    // before the next one takes its own, or contention would drain the
    // bucket.
    r.CancelAt(at);
  }
}

lib::Error ReadLimiter::Allow(const lib::Context&) const {
  if (futureTimestamp.load(std::memory_order_acquire) > wallNanos(*clock_)) return refusedRead();
  return {};
}

lib::Error ReadLimiter::TryAllow(const lib::Context& ctx, int64_t size) {
  // A penalised tenant is refused by the load alone, without the bucket.
  if (futureTimestamp.load(std::memory_order_acquire) > wallNanos(*clock_)) return refusedRead();
  lib::Result<TokenBucket::Reservation> r = Reserve(size);
  if (!r) return r.error();
  // A read the bucket can never cover is refused even when the penalty it
  // set has already passed (a throttle time of 0): it took nothing.
  if (!r->OK()) return refusedRead();
  // A delay that Reserve has just stored normally refuses this very read, as does a penalty from
  // another thread. The tokens go back, but the penalty stays.
  if (lib::Error err = Allow(ctx)) {
    r->Cancel();
    return err;
  }
  return {};
}

// ---- write ----

WriteLimiter::WriteLimiter(std::string tenant, double refillRate, int64_t bucketMax,
                           std::shared_ptr<const lib::runtime::Clock> clock)
    : tenant(std::move(tenant)), limiter(refillRate, bucketMax, std::move(clock)) {}

// With a wait limit of zero, a write passes only if its tokens are there now. No penalty is kept,
// so a smaller write may pass right after a refusal.
lib::Error WriteLimiter::AllowN(const lib::Context&, int64_t tokens) {
  if (limiter.ReserveN(limiter.clock().Now(), tokens, std::chrono::nanoseconds::zero()).OK()) return {};
  return errors::ErrExceededWriteIOLimit;
}

// ---- storage ----

lib::Error StorageLimiter::Allow(const lib::Context& ctx) {
  int64_t size = dbSize.load(std::memory_order_acquire);
  // Negative means no size is known yet. A failed lookup leaves it so, and the next call tries
  // again.
  if (size < 0) {
    lib::Result<int64_t> read = getDatabaseSize(ctx, tenant);
    if (!read) return read.error();
    // On a miss the size checker stored a size meanwhile: that one counts.
    if (dbSize.compare_exchange_strong(size, *read, std::memory_order_acq_rel)) size = *read;
  }
  // Reaching the quota is already refused: with 1073741824 bytes allowed, 1073741823 is the
  // largest size that passes.
  if (size < dbQuota) return {};
  logging::From(ctx).Error(errors::ErrExceededStorageQuota,
                           lib::format::Sprintf("storage limit exceeded for tenant : limit=%dGiB, currentSize=%dGiB",
                                                dbQuota / kGiB, size / kGiB));
  return errors::ErrExceededStorageQuota;
}

// ---- collection ----

lib::Error CollectionLimiter::Allow(const lib::Context& ctx) const {
  lib::Result<int64_t> size = getCollectionSize(ctx, tenant, collection);
  // A failed lookup refuses the caller with that failure instead of letting it through.
  if (!size) return size.error();
  if (*size < collectionQuota) return {};
  logging::From(ctx).Error(
      errors::ErrExceededCollectionStorageQuota,
      lib::format::Sprintf("collection storage limit exceeded for tenant : limit=%dGiB, currentSize=%dGiB",
                           collectionQuota / kGiB, *size / kGiB));
  return errors::ErrExceededCollectionStorageQuota;
}

// ---- construction ----

std::unique_ptr<ReadLimiter> NewReadLimiter(std::string_view tenant, double refillRate, int64_t bucketMax,
                                            int64_t throttleExpireTime,
                                            std::shared_ptr<const lib::runtime::Clock> clock) {
  return std::make_unique<ReadLimiter>(std::string(tenant), refillRate, bucketMax, throttleExpireTime,
                                       std::move(clock));
}

std::unique_ptr<WriteLimiter> NewWriteLimiter(std::string_view tenant, double refillRate, int64_t bucketMax,
                                              std::shared_ptr<const lib::runtime::Clock> clock) {
  return std::make_unique<WriteLimiter>(std::string(tenant), refillRate, bucketMax, std::move(clock));
}

std::unique_ptr<StorageLimiter> NewStorageLimiter(std::string_view tenant, int64_t dbQuota) {
  return std::make_unique<StorageLimiter>(std::string(tenant), dbQuota);
}

std::unique_ptr<CollectionLimiter> NewCollectionLimiter(std::string_view tenant, std::string_view collection,
                                                        int64_t collectionQuota) {
  return std::make_unique<CollectionLimiter>(std::string(tenant), std::string(collection), collectionQuota);
}

// Storage quotas are set in MiB, unlike the bucket settings: 5 gives 5242880 bytes.
int64_t storageLimitBytes(int64_t mib) { return mib * (int64_t{1} << 20); }

// ---- registries ----

ReadLimiter& TenantLimiters::getReadLimiter(std::string_view tenant) {
  return readLimiters.GetOrCreate(tenant, [&] {
    // A ReadLimit of 4000 becomes a refill rate of 4000000.
    return NewReadLimiter(tenant, static_cast<double>(cfg::Db.ReadLimit) * kKB,
                          static_cast<int64_t>(static_cast<double>(cfg::Db.ReadBucket) * kKB), cfg::Db.LimitTimeout,
                          clock_);
  });
}

WriteLimiter& TenantLimiters::getWriteLimiter(std::string_view tenant) {
  return writeLimiters.GetOrCreate(tenant, [&] {
    return NewWriteLimiter(tenant, static_cast<double>(cfg::Db.WriteLimit) * kKB,
                           static_cast<int64_t>(static_cast<double>(cfg::Db.WriteBucket) * kKB), clock_);
  });
}

StorageLimiter& TenantLimiters::getStorageLimiter(std::string_view tenant) {
  return storageLimiters.GetOrCreate(
      tenant, [&] { return NewStorageLimiter(tenant, storageLimitBytes(cfg::Db.StorageLimit)); });
}

CollectionLimiter& TenantLimiters::getCollectionLimiter(std::string_view tenant, std::string_view collection) {
  // Both names form the key, such as "acme.docs", so a collection name used by two tenants gets
  // two limiters.
  std::string key;
  key.reserve(tenant.size() + 1 + collection.size());
  key.append(tenant).append(".").append(collection);
  return collectionLimiters.GetOrCreate(key, [&] {
    return NewCollectionLimiter(tenant, collection, storageLimitBytes(cfg::Db.CollectionStorageLimit));
  });
}

// The local static is initialised once even when several threads call first, so they share one
// registry.
TenantLimiters& processLimiters() {
  // Never destroyed: request tasks may still hold limiters at exit.
  static TenantLimiters* limiters = new TenantLimiters();
  return *limiters;
}

}  // namespace ambry
