#include "ambry/catalog/entitlement_reconciler.h"

#include <utility>

#include "ambry/catalog/entitlement_commands.h"
#include "ambry/catalog/tenants.h"
#include "ambry/errors/ambry_error.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;

}  // namespace

bool isRetryableEntitlementOperationError(const lib::Error& err) {
  return errors::IsDeadlineExceeded(err) || errors::HasAny(err, {"ServerError", "ServerUnavailable", "ClientClosed"});
}

lib::Error resumeCurrentEntitlementWork(const lib::Context& ctx, std::string_view tenant, std::string_view appClientID,
                                        std::string_view name) {
  lib::Result<std::vector<EntitlementState>> states = GetTenantEntitlements(ctx, tenant, appClientID);
  if (!states) return states.error();
  for (const EntitlementState& s : *states) {
    if (s.Name == name && s.Status == EntitlementStatusDeleting) wakeEntitlementStateReconciler();
  }
  return {};
}

lib::Error completeDeleteAmbryDatabaseEntitlement(const lib::Context& ctx, const EntitlementState& s,
                                                  const TenantDeleter& deleteTenant) {
  const std::string value = normalizeEntitlementValue(s.Value);
  // Entitlements are kept per app client: the tenant's data stays while
  // another app is still entitled to it. The check and the drop are one
  // step under the tenant's entitlement lock, which every grant takes too.
  lib::Result<bool> shared = false;
  lib::Error err = withTenantEntitlementLock(ctx, s.Tenant, [&](const lib::Context& locked) -> lib::Error {
    shared = entitlementHeldByOtherApp(locked, s);
    if (!shared) return lib::Error();
    return *shared ? lib::Error() : deleteTenant(ctx, s.Tenant);
  });
  if (!shared) return shared.error();
  lib::Result<bool> changed = false;
  if (!err) {
    changed = deleteEntitlementStateIfCurrent(ctx, s, EntitlementStatusDeleting, value);
  } else if (isRetryableEntitlementOperationError(err)) {
    return err;
  } else {
    EntitlementState failed = s;
    failed.Value = value;
    failed.Status = EntitlementStatusFailed;
    failed.ErrorMessage = err.Message();
    changed = updateEntitlementStateIfCurrent(ctx, failed, EntitlementStatusDeleting, value);
  }
  if (!changed) return changed.error();
  if (*changed) return {};
  // Another actor changed or removed the row meanwhile: look again.
  return resumeCurrentEntitlementWork(ctx, s.Tenant, s.AppClientID, s.Name);
}

lib::Error reconcileDeletingEntitlements(const lib::Context& ctx) {
  lib::Result<std::vector<EntitlementState>> rows = listEntitlementStatesByStatus(ctx, EntitlementStatusDeleting);
  if (!rows) return rows.error();
  for (const EntitlementState& s : *rows) {
    if (s.Name != AmbryDatabaseEntitlement) continue;
    if (lib::Error err = completeDeleteAmbryDatabaseEntitlement(ctx, s)) {
      logging::From(ctx).Error(err, "Failed to complete entitlement delete", "tenant", s.Tenant, "appClientId",
                               s.AppClientID, "entitlement", s.Name);
    }
  }
  return {};
}

void reconcileEntitlementsAndLog(const lib::Context& ctx) {
  if (lib::Error err = reconcileDeletingEntitlements(ctx)) {
    logging::From(ctx).Error(err, "Failed to reconcile deleting entitlements");
  }
}

lib::runtime::Task StartEntitlementStateReconciler(const lib::Context& ctx, lib::WaitGroup& wg,
                                                   lib::runtime::Runtime& rt) {
  wg.Add();
  lib::runtime::Task task = rt.Start("entitlementStateReconciler", [ctx, &wg, &rt](const lib::Context& taskCtx) {
    // Ends with the caller's context or with the runtime.
    auto [loopCtx, cancel] = lib::WithCancel(ctx);
    lib::DoneCallback stopped = taskCtx.OnDone([cancel = cancel] { cancel(); });
    reconcileEntitlementsAndLog(loopCtx);
    // A tick is one more signal in the wake queue: either way the next run
    // comes as soon as the current one is over.
    const lib::runtime::Task ticker = rt.StartPeriodic(
        "entitlementStateReconcileTicker", kEntitlementReconcileInterval,
        [](const lib::Context&) { (void)entitlementStateReconcileWake().TrySend(); });
    WakeSignal& wake = entitlementStateReconcileWake();
    while (!loopCtx.Done()) {
      if (wake.ReceiveUntil(loopCtx, lib::Context::Clock::now() + std::chrono::hours(1))) {
        reconcileEntitlementsAndLog(loopCtx);
      }
    }
    ticker.Stop();
    wg.Done();
  });
  // A runtime that has stopped never runs the task.
  if (!task.Started()) wg.Done();
  return task;
}

}  // namespace ambry
