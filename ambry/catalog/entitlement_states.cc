/*
 * Keeps one row per tenant, app client and entitlement name in the service-state database and
 * moves it between its states. A request enters through SetTenantEntitlements, is validated, and
 * ends either as an upsert to provisioned under the tenant's advisory lock or as an upsert to
 * deleting followed by a wake. Whoever carries out the deletion records its outcome with the
 * compare-and-set functions, whose result tells whether the row was still the one that was read.
 * The statement builders pair SQL with arguments and do not check them; the functions that run
 * them turn JSON values into their normal form first.
 */
#include "ambry/catalog/entitlement_states.h"

#include <optional>
#include <utility>

#include "ambry/catalog/entitlement_commands.h"
#include "ambry/catalog/tenant_commands.h"
#include "ambry/catalog/tenants.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

lib::Error entitlementStateDisabledError() {
  return errors::New("NotFound", "entitlements are not supported in single-tenant mode");
}

lib::Error requireAppClientID(std::string_view appClientID) {
  if (appClientID.empty()) return errors::New("InvalidFields", "appClientId is required");
  return {};
}

// Appends every row to out; a scan failure ends the reading.
sqlx::QueryCallback readStates(const lib::Context& ctx, std::vector<EntitlementState>& out) {
  // Both captures are references, so the callback must run before ctx and out go away; the callers
  // here hand it straight to serviceStateSelect. The scan goes by position and needs the column
  // order tenant, app_client_id, name, value, status, error_message.
  return [&ctx, &out](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      // Counted before the scan, so the row that fails is included: a failure on the third row
      // returns 3 with two states in out.
      ++n;
      EntitlementState s;
      if (lib::Error err = sqlx::ScanRow(rows, s.Tenant, s.AppClientID, s.Name, s.Value, s.Status, s.ErrorMessage)) {
        logging::From(ctx).Error(err, "Failed during entitlement state row scan");
        return std::pair{n, err};
      }
      out.push_back(std::move(s));
    }
    // The end of the loop alone does not tell that all rows arrived, so the error of the rows goes
    // back with the count.
    return std::pair{n, rows.Err()};
  };
}

// The result points into states and is valid only while that vector lives unchanged; callers copy
// the row before they alter it.
const EntitlementState* findByName(const std::vector<EntitlementState>& states, std::string_view name) {
  for (const EntitlementState& s : states) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

}  // namespace

// ---- statements ----

sqlx::Command NewCreateEntitlementStateTable() {
  return sqlx::NewCommand("createEntitlementStateTable", createEntitlementStateTableSQL);
}

// The arguments bind to $1 to $6 in this order. The statement overwrites an existing row whatever
// its status, so a caller that depends on the old status has to check it first.
sqlx::Command NewUpsertEntitlementState(const EntitlementState& s) {
  return sqlx::NewCommand("upsertEntitlementState", upsertEntitlementStateSQL, s.Tenant, s.AppClientID, s.Name,
                          s.Value, s.Status, s.ErrorMessage);
}

sqlx::Command NewListEntitlementStates(std::string_view tenant, std::string_view appClientID) {
  return sqlx::NewCommand("listEntitlementStates", listEntitlementStatesSQL, tenant, appClientID);
}

sqlx::Command NewListEntitlementStatesByStatus(std::string_view status) {
  return sqlx::NewCommand("listEntitlementStatesByStatus", listEntitlementStatesByStatusSQL, status);
}

// s carries the key and the new contents, the last two arguments what the row must still hold. The
// expected value is compared as jsonb, so it has to be valid JSON text;
// updateEntitlementStateIfCurrent sees to that.
sqlx::Command NewUpdateEntitlementStateIfCurrent(const EntitlementState& s, std::string_view expectedStatus,
                                                 std::string_view expectedValue) {
  return sqlx::NewCommand("updateEntitlementStateIfCurrent", updateEntitlementStateIfCurrentSQL, s.Tenant,
                          s.AppClientID, s.Name, s.Value, s.Status, s.ErrorMessage, expectedStatus, expectedValue);
}

// Here s supplies the key alone: its own Value and Status play no part in the match.
sqlx::Command NewDeleteEntitlementStateIfCurrent(const EntitlementState& s, std::string_view expectedStatus,
                                                 std::string_view expectedValue) {
  return sqlx::NewCommand("deleteEntitlementStateIfCurrent", deleteEntitlementStateIfCurrentSQL, s.Tenant,
                          s.AppClientID, s.Name, expectedStatus, expectedValue);
}

// Rows of other app clients that are deleting or failed do not count as holding the entitlement.
sqlx::Command NewSelectEntitlementHeldByOtherApp(const EntitlementState& s) {
  return sqlx::NewCommand("selectEntitlementHeldByOtherApp",
                          "SELECT EXISTS (SELECT 1 FROM entitlement_states WHERE tenant = $1 AND name = $2 AND "
                          "app_client_id <> $3 AND status = $4)",
                          s.Tenant, s.Name, s.AppClientID, EntitlementStatusProvisioned);
}

// ---- values ----

std::string normalizeEntitlementValue(std::string_view value) {
  // An empty string is not valid JSON and the value column takes no SQL null. The match is on the
  // exact text: " null" with a leading blank passes through unchanged.
  if (value.empty() || value == "null") return "{}";
  return std::string(value);
}

lib::Result<std::string> EntitlementValue(const lib::json::Value* value) {
  if (value == nullptr) return std::string("{}");
  // A JSON null serialises to "null" and so ends as {}, the same as a missing value.
  return normalizeEntitlementValue(lib::json::Serialize(*value));
}

// ---- table and requests ----

bool EntitlementStateEnabled() { return !GetConnectionStrategy()->IsSingleTenant(); }

lib::Error EnsureEntitlementStateTable(const lib::Context& ctx) {
  return serviceStateExec(ctx, NewCreateEntitlementStateTable());
}

lib::Result<std::vector<EntitlementState>> GetTenantEntitlements(const lib::Context& ctx, std::string_view tenant,
                                                                 std::string_view appClientID) {
  // The mode is checked before the arguments, so single-tenant mode answers "NotFound" even for a
  // bad tenant name.
  if (!EntitlementStateEnabled()) return entitlementStateDisabledError();
  if (lib::Error err = isTenantNameValid(tenant)) return err;
  if (lib::Error err = requireAppClientID(appClientID)) return err;
  // Stays empty when nothing is recorded, which is a normal result and not an error.
  std::vector<EntitlementState> states;
  const lib::sql::sqlx::Command cmd = NewListEntitlementStates(tenant, appClientID);
  if (lib::Error err = serviceStateSelect(ctx, cmd, readStates(ctx, states))) return err;
  return states;
}

lib::Error validateEntitlementRequest(std::string_view tenant, std::string_view appClientID,
                                      const std::vector<EntitlementRequest>& requests) {
  if (lib::Error err = isTenantNameValid(tenant)) return err;
  if (lib::Error err = requireAppClientID(appClientID)) return err;
  // One flag is enough because a single name is supported: a second request that passes the name
  // check can only be a duplicate. After success the list therefore holds at most one request,
  // which SetTenantEntitlements relies on when it takes requests[0].
  bool seen = false;
  for (const EntitlementRequest& r : requests) {
    if (r.Name != AmbryDatabaseEntitlement) return errors::New("InvalidFields", "unsupported entitlement %s", r.Name);
    if (seen) return errors::New("InvalidFields", "duplicate entitlement %s", r.Name);
    seen = true;
  }
  return {};
}

lib::Result<std::vector<EntitlementState>> SetTenantEntitlements(const lib::Context& ctx, std::string_view tenant,
                                                                 std::string_view appClientID,
                                                                 const std::vector<EntitlementRequest>& requests) {
  if (!EntitlementStateEnabled()) return entitlementStateDisabledError();
  if (lib::Error err = validateEntitlementRequest(tenant, appClientID, requests)) return err;
  if (!requests.empty()) return setAmbryDatabaseEntitlementProvisioned(ctx, tenant, appClientID, requests[0].Value);
  return deleteAmbryDatabaseEntitlement(ctx, tenant, appClientID);
}

namespace {

lib::Result<std::vector<EntitlementState>> provisionAmbryDatabaseEntitlement(const lib::Context& ctx,
                                                                             std::string_view tenant,
                                                                             std::string_view appClientID,
                                                                             std::string_view value) {
  // ctx is the lock's transaction here, so this read and the upsert below belong to it.
  lib::Result<std::vector<EntitlementState>> current = GetTenantEntitlements(ctx, tenant, appClientID);
  if (!current) return current.error();
  if (const EntitlementState* row = findByName(*current, AmbryDatabaseEntitlement);
      row != nullptr && row->Status == EntitlementStatusDeleting) {
    // A pending deletion is never cancelled.
    wakeEntitlementStateReconciler();
    // The caller gets the stored row, not what it asked for: with {"v": 1} deleting, a request for
    // {"v":2} returns "deleting" and {"v": 1}.
    EntitlementState s = *row;
    s.Value = normalizeEntitlementValue(s.Value);
    return std::vector<EntitlementState>{std::move(s)};
  }
  // The empty error message also clears what an earlier failed deletion left in the row.
  EntitlementState s{std::string(tenant), std::string(appClientID), std::string(AmbryDatabaseEntitlement),
                     normalizeEntitlementValue(value), std::string(EntitlementStatusProvisioned), ""};
  if (lib::Error err = upsertEntitlementState(ctx, s)) return err;
  return std::vector<EntitlementState>{std::move(s)};
}

// The advisory lock of a tenant's entitlements; apart from the key that
// serialises the removals of the tenant itself.
int64_t entitlementLockKey(std::string_view tenant) { return tenantLockKey("entitlements/" + std::string(tenant)); }

}  // namespace

lib::Result<std::vector<EntitlementState>> setAmbryDatabaseEntitlementProvisioned(const lib::Context& ctx,
                                                                                  std::string_view tenant,
                                                                                  std::string_view appClientID,
                                                                                  std::string_view value) {
  // A placeholder until the callback fills it. If the lock or the commit fails, err is returned
  // and out is dropped, even when it already holds a row.
  lib::Result<std::vector<EntitlementState>> out = std::vector<EntitlementState>{};
  lib::Error err = withTenantEntitlementLock(ctx, tenant, [&](const lib::Context& locked) -> lib::Error {
    out = provisionAmbryDatabaseEntitlement(locked, tenant, appClientID, value);
    return out.ok() ? lib::Error() : out.error();
  });
  if (err) return err;
  return out;
}

lib::Error withTenantEntitlementLock(const lib::Context& ctx, std::string_view tenant,
                                     const std::function<lib::Error(const lib::Context& locked)>& fn) {
  const std::shared_ptr<const lib::sql::sqlx::DB> db = serviceStateDB();
  if (!db) return dbError(ctx, errors::ErrServer);
  lib::Result<lib::Context> tx = db->BeginTransaction(ctx);
  if (!tx) return dbError(ctx, tx.error());
  // Taken before fn runs, so an earlier holder of the same key has ended its transaction by the
  // time fn reads anything.
  if (lib::Error err = db->Exec(*tx, NewAdivsoryXactLock(entitlementLockKey(tenant)))) {
    (void)db->RollbackTransaction(*tx);
    return dbError(ctx, err);
  }
  lib::Error err = fn(*tx);
  // The end of the transaction gives the lock up.
  if (err) {
    (void)db->RollbackTransaction(*tx);
    // An error of fn reaches the caller unchanged, while those of the transaction itself go
    // through dbError.
    return err;
  }
  // A failed commit turns a successful fn into an error, since its service-state changes were not
  // confirmed.
  return dbError(ctx, db->CommitTransaction(*tx));
}

lib::Result<std::vector<EntitlementState>> deleteAmbryDatabaseEntitlement(const lib::Context& ctx,
                                                                          std::string_view tenant,
                                                                          std::string_view appClientID) {
  lib::Result<std::vector<EntitlementState>> current = GetTenantEntitlements(ctx, tenant, appClientID);
  if (!current) return current.error();
  const EntitlementState* row = findByName(*current, AmbryDatabaseEntitlement);
  // Nothing to withdraw: no row is written and nobody is woken.
  if (row == nullptr) return std::vector<EntitlementState>{};
  EntitlementState s = *row;
  s.Value = normalizeEntitlementValue(s.Value);
  // A row already deleting is not written again. An upsert would renew updated_at and move the row
  // to the back of the order in which deletions are taken.
  if (s.Status != EntitlementStatusDeleting) {
    s.Status = EntitlementStatusDeleting;
    s.ErrorMessage.clear();
    if (lib::Error err = upsertEntitlementState(ctx, s)) return err;
  }
  // Comes after the upsert, since a run woken earlier could miss the row and leave it for the next
  // tick. A repeated withdrawal wakes too, which hurries a deletion still pending.
  wakeEntitlementStateReconciler();
  return std::vector<EntitlementState>{std::move(s)};
}

// ---- rows ----

lib::Result<std::vector<EntitlementState>> listEntitlementStatesByStatus(const lib::Context& ctx,
                                                                         std::string_view status) {
  std::vector<EntitlementState> states;
  if (lib::Error err = serviceStateSelect(ctx, NewListEntitlementStatesByStatus(status), readStates(ctx, states))) {
    return err;
  }
  return states;
}

lib::Error upsertEntitlementState(const lib::Context& ctx, const EntitlementState& s) {
  EntitlementState normal = s;
  normal.Value = normalizeEntitlementValue(s.Value);
  return serviceStateExec(ctx, NewUpsertEntitlementState(normal));
}

lib::Result<bool> updateEntitlementStateIfCurrent(const lib::Context& ctx, const EntitlementState& s,
                                                  std::string_view expectedStatus, std::string_view expectedValue) {
  EntitlementState normal = s;
  normal.Value = normalizeEntitlementValue(s.Value);
  // The key is the table's primary key, so the count is 0 or 1. Zero means that the row is gone or
  // has changed, and is reported as false, not as an error. The expected value is normalised like
  // the stored one, so that "" matches a row holding {}.
  lib::Result<int64_t> n = serviceStateExecCount(
      ctx, NewUpdateEntitlementStateIfCurrent(normal, expectedStatus, normalizeEntitlementValue(expectedValue)));
  if (!n) return n.error();
  return *n > 0;
}

lib::Result<bool> deleteEntitlementStateIfCurrent(const lib::Context& ctx, const EntitlementState& s,
                                                  std::string_view expectedStatus, std::string_view expectedValue) {
  // Same rule as for the update: false says that another actor got to the row first.
  lib::Result<int64_t> n = serviceStateExecCount(
      ctx, NewDeleteEntitlementStateIfCurrent(s, expectedStatus, normalizeEntitlementValue(expectedValue)));
  if (!n) return n.error();
  return *n > 0;
}

lib::Result<bool> entitlementHeldByOtherApp(const lib::Context& ctx, const EntitlementState& s) {
  // EXISTS yields one row in either case, so the scan sets this to the answer.
  bool held = false;
  lib::Error err = serviceStateSelect(ctx, NewSelectEntitlementHeldByOtherApp(s), [&held](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      if (lib::Error e = sqlx::ScanRow(rows, held)) return std::pair{n, e};
    }
    return std::pair{n, rows.Err()};
  });
  if (err) return err;
  return held;
}

// A refused send is ignored: a signal is then already waiting, and the run it starts reads all
// deleting rows, this one included.
void wakeEntitlementStateReconciler() { (void)entitlementStateReconcileWake().TrySend(); }

}  // namespace ambry
