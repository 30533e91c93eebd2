// An in-process quota service for development: leases are always granted,
// extended and released; quotas live in a QuotaMap.
// Thread-safe: the lease operations share no state; the map has its lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/quota/quota_client.h"
#include "lib/quota/quota_map.h"
#include "lib/runtime/clock.h"

namespace lib::quota {

// The double's time text: "2006-01-02 15:04:05.5 +0000 UTC", with
// " m=+<seconds>" (nine decimals) when monotonic is set.
std::string LeaseTimeText(Time t, std::optional<std::chrono::nanoseconds> monotonic);

// clock: null gives the system clock.
std::shared_ptr<QuotaClient> NewMockService(std::shared_ptr<QuotaMap> qm,
                                            std::shared_ptr<const runtime::Clock> clock = nullptr);

}  // namespace lib::quota
