// Entitlement states of tenants per app client, kept in the service-state
// database: what an app client asked for ("provisioned"), a withdrawal in
// progress ("deleting") and one that could not be carried out ("failed").
// The deletion itself is the reconciler's work (entitlement_reconciler.h).
// Multi-tenant mode only.
// Thread-safe: every call runs on its caller's task; rows change only by
// upsert or by compare-and-set on status and value.
#pragma once

#include <functional>

#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

using EntitlementStatus = std::string;
inline constexpr std::string_view EntitlementStatusProvisioned = "provisioned";
inline constexpr std::string_view EntitlementStatusDeleting = "deleting";
inline constexpr std::string_view EntitlementStatusFailed = "failed";

// The only entitlement there is.
inline constexpr std::string_view AmbryDatabaseEntitlement = "system.ambry.database";

struct EntitlementState {
  std::string Tenant;
  std::string AppClientID;
  std::string Name;
  std::string Value;  // JSON text
  EntitlementStatus Status;
  std::string ErrorMessage;
  bool operator==(const EntitlementState&) const = default;
};

struct EntitlementRequest {
  std::string Name;
  std::string Value;  // JSON text
};

// Statements of the entitlement_states table.
lib::sql::sqlx::Command NewCreateEntitlementStateTable();
lib::sql::sqlx::Command NewUpsertEntitlementState(const EntitlementState& s);
lib::sql::sqlx::Command NewListEntitlementStates(std::string_view tenant, std::string_view appClientID);
lib::sql::sqlx::Command NewListEntitlementStatesByStatus(std::string_view status);
lib::sql::sqlx::Command NewUpdateEntitlementStateIfCurrent(const EntitlementState& s, std::string_view expectedStatus,
                                                           std::string_view expectedValue);
lib::sql::sqlx::Command NewDeleteEntitlementStateIfCurrent(const EntitlementState& s, std::string_view expectedStatus,
                                                           std::string_view expectedValue);
// One row: whether an app client other than s's holds s's entitlement of
// s's tenant as "provisioned".
lib::sql::sqlx::Command NewSelectEntitlementHeldByOtherApp(const EntitlementState& s);

// An empty value or null becomes {}; anything else stays as it is.
std::string normalizeEntitlementValue(std::string_view value);
// The JSON text of value (none: {}), normalised.
lib::Result<std::string> EntitlementValue(const lib::json::Value* value);

// True exactly when the connection strategy is multi-tenant.
bool EntitlementStateEnabled();
lib::Error EnsureEntitlementStateTable(const lib::Context& ctx);

// The states of the tenant and app client, ordered by name.
lib::Result<std::vector<EntitlementState>> GetTenantEntitlements(const lib::Context& ctx, std::string_view tenant,
                                                                 std::string_view appClientID);
// Makes the recorded state the one asked for: the database entitlement
// provisioned, or (an empty list) withdrawn.
lib::Result<std::vector<EntitlementState>> SetTenantEntitlements(const lib::Context& ctx, std::string_view tenant,
                                                                 std::string_view appClientID,
                                                                 const std::vector<EntitlementRequest>& requests);

lib::Error validateEntitlementRequest(std::string_view tenant, std::string_view appClientID,
                                      const std::vector<EntitlementRequest>& requests);
lib::Result<std::vector<EntitlementState>> setAmbryDatabaseEntitlementProvisioned(const lib::Context& ctx,
                                                                                  std::string_view tenant,
                                                                                  std::string_view appClientID,
                                                                                  std::string_view value);
lib::Result<std::vector<EntitlementState>> deleteAmbryDatabaseEntitlement(const lib::Context& ctx,
                                                                          std::string_view tenant,
                                                                          std::string_view appClientID);

lib::Result<std::vector<EntitlementState>> listEntitlementStatesByStatus(const lib::Context& ctx,
                                                                         std::string_view status);
lib::Error upsertEntitlementState(const lib::Context& ctx, const EntitlementState& s);
// Compare-and-set: changes the row only while it still has the expected
// status and value; true when it did.
lib::Result<bool> updateEntitlementStateIfCurrent(const lib::Context& ctx, const EntitlementState& s,
                                                  std::string_view expectedStatus, std::string_view expectedValue);
lib::Result<bool> deleteEntitlementStateIfCurrent(const lib::Context& ctx, const EntitlementState& s,
                                                  std::string_view expectedStatus, std::string_view expectedValue);
lib::Result<bool> entitlementHeldByOtherApp(const lib::Context& ctx, const EntitlementState& s);

// Runs fn while the tenant's entitlement lock is held: a transaction of the
// service-state database that takes a transaction-scoped advisory lock and
// ends after fn. A grant and a deletion's "held by another app" check with
// the drop that follows it each run under it, so no grant falls between
// that check and the drop. fn gets the context of that transaction for its
// service-state statements; other databases' work keeps ctx.
lib::Error withTenantEntitlementLock(const lib::Context& ctx, std::string_view tenant,
                                     const std::function<lib::Error(const lib::Context& locked)>& fn);

// Puts one signal in the reconciler's wake queue without waiting.
void wakeEntitlementStateReconciler();

}  // namespace ambry
