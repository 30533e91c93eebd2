/*
 * SQL texts for the table entitlement_states and the signal that wakes its reconciler. A row is
 * identified by tenant, app client and name. The two IfCurrent statements touch it only while it
 * still has the status and value the caller expects, so a concurrent change is not overwritten.
 * Senders and the reconciler's loop share one process-wide WakeSignal.
 */
#include "ambry/catalog/entitlement_commands.h"

#include "lib/sql/sqlx/command.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;

const std::string createEntitlementStateTableSQL = sqlx::CanonQ(
    "CREATE TABLE IF NOT EXISTS entitlement_states (\n"
    "\ttenant text NOT NULL,\n"
    "\tapp_client_id text NOT NULL,\n"
    "\tname text NOT NULL,\n"
    "\tvalue jsonb NOT NULL DEFAULT '{}'::jsonb,\n"
    "\tstatus text NOT NULL,\n"
    "\terror_message text NOT NULL DEFAULT '',\n"
    "\tcreated_at TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "\tupdated_at TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "\tPRIMARY KEY (tenant, app_client_id, name)\n"
    ")");

// On a conflict created_at is left out of the update, so it keeps the time of the first insert.
const std::string upsertEntitlementStateSQL = sqlx::CanonQ(
    "INSERT INTO entitlement_states (tenant, app_client_id, name, value, status, error_message, created_at, "
    "updated_at)\n"
    "VALUES ($1, $2, $3, $4::jsonb, $5, $6, now(), now())\n"
    "ON CONFLICT (tenant, app_client_id, name) DO UPDATE SET\n"
    "\tvalue = EXCLUDED.value,\n"
    "\tstatus = EXCLUDED.status,\n"
    "\terror_message = EXCLUDED.error_message,\n"
    "\tupdated_at = now()");

const std::string listEntitlementStatesSQL = sqlx::CanonQ(
    "SELECT tenant, app_client_id, name, value, status, error_message\n"
    "FROM entitlement_states WHERE tenant = $1 AND app_client_id = $2 ORDER BY name");

const std::string listEntitlementStatesByStatusSQL = sqlx::CanonQ(
    "SELECT tenant, app_client_id, name, value, status, error_message\n"
    "FROM entitlement_states WHERE status = $1 ORDER BY updated_at");

// $4 to $6 are the new values, $7 and $8 the expected ones; no affected row means that another
// change came first. Comparing as jsonb ignores key order and spacing.
const std::string updateEntitlementStateIfCurrentSQL = sqlx::CanonQ(
    "UPDATE entitlement_states SET value = $4::jsonb, status = $5, error_message = $6, updated_at = now()\n"
    "WHERE tenant = $1 AND app_client_id = $2 AND name = $3 AND status = $7 AND value = $8::jsonb");

const std::string deleteEntitlementStateIfCurrentSQL = sqlx::CanonQ(
    "DELETE FROM entitlement_states\n"
    "WHERE tenant = $1 AND app_client_id = $2 AND name = $3 AND status = $4 AND value = $5::jsonb");

bool WakeSignal::TrySend() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  sent_.notify_one();
  return true;
}

bool WakeSignal::ReceiveUntil(const lib::Context& ctx, lib::Context::Clock::time_point deadline) {
  // Taking mu_ keeps the end of ctx from falling between the waiter's check and its sleep, where
  // the notification would be lost.
  lib::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    sent_.notify_all();
  });
  std::unique_lock lock(mu_);
  sent_.wait_until(lock, deadline, [&] { return pending_ || ctx.Done(); });
  // A pending signal is taken even when ctx has ended or the deadline has passed.
  if (!pending_) return false;
  pending_ = false;
  return true;
}

WakeSignal& entitlementStateReconcileWake() {
  static WakeSignal signal;
  return signal;
}

}  // namespace ambry
