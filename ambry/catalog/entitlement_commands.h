// The service-state table of tenant entitlements (its creation, upsert,
// listings and compare-and-set changes) and the wake signal of the
// entitlement reconciler.
// Thread-safe: the SQL texts are constants; the wake signal may be used
// concurrently.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/context/context.h"

namespace ambry {

extern const std::string createEntitlementStateTableSQL;
extern const std::string upsertEntitlementStateSQL;
extern const std::string listEntitlementStatesSQL;
extern const std::string listEntitlementStatesByStatusSQL;
extern const std::string updateEntitlementStateIfCurrentSQL;
extern const std::string deleteEntitlementStateIfCurrentSQL;

// A queue of empty signals with room for one: a signal sent while one is
// pending is dropped.
class WakeSignal {
 public:
  // False when a signal was already pending.
  bool TrySend();
  // Takes the pending signal, waiting until deadline or the end of ctx for
  // one; false when none came.
  bool ReceiveUntil(const lib::Context& ctx, lib::Context::Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable sent_;
  bool pending_ = false;  // guarded by mu_
};

WakeSignal& entitlementStateReconcileWake();

}  // namespace ambry
