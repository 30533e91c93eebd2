/*
 * Builds the SQL that creates, lists, hands over and removes a tenant's role and database; the
 * caller runs it. PostgreSQL takes no bound parameters in such DDL, so names go through
 * QuoteIdentifier into the text, while catalog queries bind theirs. Removal has an order: other
 * sessions must end before the database can be dropped, and the role can go only once it owns
 * nothing.
 */
#include "ambry/catalog/tenant_commands.h"

#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/query/sql_text.h"
#include "ambry/secrets/local.h"
#include "lib/format/format.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;
using lib::format::Sprintf;

// The pid test spares the session running the statement, which would otherwise end itself when
// connected to that database.
const std::string pgTerminateBackend = sqlx::CanonQ(
    "SELECT pg_terminate_backend(pg_stat_activity.pid)\n"
    "FROM pg_stat_activity\n"
    "WHERE pg_stat_activity.datname = $1\n"
    "\tAND pid <> pg_backend_pid()");

// Tells tenants by attributes that NewCreateIAMTenantRole sets (CREATEDB, no superuser, no
// CREATEROLE), so the two must change together. A role with settings of its own (rolconfig) drops
// out.
const std::string selectRoles = sqlx::CanonQ(
    "SELECT rolname as role FROM pg_roles\n"
    "WHERE rolsuper = false AND rolcreaterole=false AND rolcreatedb = true AND rolconfig IS NULL\n"
    "\tAND NOT rolname LIKE ANY($1) ORDER BY rolname");

sqlx::TextArray quotedInternalRoles() {
  return sqlx::TextArray{{"pg_signal_backend", "%" + cfg::Db.ServiceUser + "%", "%" + cfg::Db.RootUser + "%"}};
}

sqlx::Command NewSelectRole(std::string_view role) {
  return sqlx::NewCommand("selectRole", "SELECT 1 FROM pg_roles WHERE rolname=$1", role);
}

sqlx::Command NewListTenantRoles() { return sqlx::NewCommand("listTenantRoles", selectRoles, quotedInternalRoles()); }

sqlx::Command NewCreateIAMTenantRole(std::string_view role) {
  sqlx::Command c = sqlx::NewCommand(
      "createIAMTenantRole",
      Sprintf("CREATE ROLE %s CREATEDB NOSUPERUSER NOCREATEROLE INHERIT PASSWORD NULL LOGIN", QuoteIdentifier(role)));
  c.Sensitive = true;
  return c;
}

sqlx::Command NewGrantRole(std::string_view role, std::string_view to) {
  return sqlx::NewCommand("grantRole", Sprintf("GRANT %s TO %s", QuoteIdentifier(role), QuoteIdentifier(to)));
}

sqlx::Command NewRevokeRole(std::string_view role, std::string_view from) {
  return sqlx::NewCommand("revokeRole", Sprintf("REVOKE %s FROM %s", QuoteIdentifier(role), QuoteIdentifier(from)));
}

sqlx::Command NewDropRole(std::string_view role) {
  return sqlx::NewCommand("dropRole", Sprintf("DROP ROLE IF EXISTS %s", QuoteIdentifier(role)));
}

// A locale that differs from the default template's needs template0. PostgreSQL refuses CREATE
// DATABASE inside a transaction block.
sqlx::Command NewCreateDatabase(std::string_view database, std::string_view user) {
  return sqlx::NewCommand("createDatabase",
                          Sprintf("CREATE DATABASE %s WITH OWNER %s TEMPLATE=template0 LC_COLLATE='C' LC_CTYPE='C'",
                                  QuoteIdentifier(database), QuoteIdentifier(user)));
}

sqlx::Command NewAlterDatabaseOwner(std::string_view database, std::string_view user) {
  return sqlx::NewCommand("alterDatabaseOwner",
                          Sprintf("ALTER DATABASE %s OWNER TO %s", QuoteIdentifier(database), QuoteIdentifier(user)));
}

sqlx::Command NewDropDatabase(std::string_view database) {
  return sqlx::NewCommand("dropDatabase", Sprintf("DROP DATABASE IF EXISTS %s", QuoteIdentifier(database)));
}

sqlx::Command NewForceConnectionsClosed(std::string_view database) {
  return sqlx::NewCommand("forceConnectionClosed", pgTerminateBackend, database);
}

// PostgreSQL frees this lock when the transaction ends, so it covers only statements of that same
// transaction.
sqlx::Command NewAdivsoryXactLock(int64_t key) {
  return sqlx::NewCommand("advisoryXactLock", Sprintf("SELECT pg_advisory_xact_lock(%d)", key));
}

sqlx::Command NewInstallPostgresExtension(std::string_view extension) {
  return sqlx::NewCommand("installPostgresExtension",
                          Sprintf("CREATE EXTENSION IF NOT EXISTS %s CASCADE;", QuoteIdentifier(extension)));
}

sqlx::Command NewCheckPostgresExtensions() {
  // Sprintf turns each %% into one %, so the pattern sent is '%aws%'.
  return sqlx::NewCommand("checkPostgresExtensions",
                          Sprintf("SELECT extname from pg_extension WHERE extname like '%%aws%%';"));
}

sqlx::CommandSet NewMigrateDatabaseOwnership(std::string_view database, std::string_view owner, std::string_view to) {
  sqlx::CommandSet set = sqlx::NewCommandSet("alterDatabaseOwner", 3);
  // The grant comes first because membership gives `to` the owner's rights over the database; the
  // revoke comes last because it takes them away.
  set.AddCommand(NewGrantRole(owner, to));
  set.AddCommand(NewAlterDatabaseOwner(database, to));
  set.AddCommand(NewRevokeRole(owner, to));
  return set;
}

int64_t tenantLockKey(std::string_view tenant) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned bytes avoid sign extension from 0x80 up. Swapping the multiply and the xor would
  // change the keys.
  for (unsigned char c : tenant) {
    h *= 1099511628211ULL;
    h ^= c;
  }
  return static_cast<int64_t>(h);
}

sqlx::CommandSet NewDropUser(std::string_view tenant) {
  sqlx::CommandSet set = sqlx::NewCommandSet("dropUser", 2);
  // The lock must come first: a second removal waits here, then finds the role gone, which IF
  // EXISTS accepts.
  set.AddCommand(NewAdivsoryXactLock(tenantLockKey(tenant)));
  set.AddCommand(NewDropRole(secrets::GetTenantDBOwner(tenant, GetConnectionStrategy()->IsSingleTenant())));
  return set;
}

}  // namespace ambry
