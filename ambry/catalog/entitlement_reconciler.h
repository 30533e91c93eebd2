// The entitlement reconciler: a background task that carries out withdrawn
// database entitlements. Each run takes the "deleting" rows, least recently
// updated first, deletes the tenant and removes the row, or marks it
// "failed", by compare-and-set. It runs at start, every 300 s and whenever
// it is woken, until its context ends.
// Thread-safe: one reconciler per process; the functions may run
// concurrently with request tasks that change rows.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "ambry/catalog/entitlement_states.h"
#include "ambry/catalog/tenants.h"
#include "lib/context/context.h"
#include "lib/context/wait_group.h"
#include "lib/errors/error.h"
#include "lib/runtime/runtime.h"

namespace ambry {

inline constexpr std::chrono::seconds kEntitlementReconcileInterval{300};

// Starts the reconciler as a task of rt (its ticker on rt's clock). wg counts
// the task until it returns; it returns when ctx ends or rt stops.
lib::runtime::Task StartEntitlementStateReconciler(const lib::Context& ctx, lib::WaitGroup& wg,
                                                   lib::runtime::Runtime& rt = lib::runtime::Default());

// One run; failures are logged.
void reconcileEntitlementsAndLog(const lib::Context& ctx);
lib::Error reconcileDeletingEntitlements(const lib::Context& ctx);
// Removes a tenant (DeleteTenant outside tests).
using TenantDeleter = std::function<lib::Error(const lib::Context& ctx, std::string_view tenant)>;

// Deletes the tenant of a deleting row and removes the row. The tenant
// stays while another app client holds the entitlement as provisioned: only
// the row goes.
lib::Error completeDeleteAmbryDatabaseEntitlement(const lib::Context& ctx, const EntitlementState& s,
                                                  const TenantDeleter& deleteTenant = DeleteTenant);
// Wakes the reconciler when the row of that name is (still) deleting.
lib::Error resumeCurrentEntitlementWork(const lib::Context& ctx, std::string_view tenant, std::string_view appClientID,
                                        std::string_view name);
// The context's own deadline, or "ServerError", "ServerUnavailable",
// "ClientClosed": the row stays deleting and the next run tries again.
bool isRetryableEntitlementOperationError(const lib::Error& err);

}  // namespace ambry
