// Statements on the server-wide objects of a tenant: its role, its database,
// the sessions on that database and the extensions installed in it, plus the
// role and database listings. They run through the admin operations on the
// service connection (the extensions as the root user on the tenant's
// database). Names are written as quoted identifiers; values are arguments.
// Thread-safe: builders keep no state; the SQL texts are constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/sql/sqlx/command.h"

namespace ambry {

// SQL texts, one line each.
extern const std::string pgTerminateBackend;
extern const std::string selectRoles;

// The LIKE patterns of roles that are never tenants: "pg_signal_backend" and
// the service and root users (Db configuration at the call) between "%".
// Bound as one text[] argument, so no user name can add or break a pattern.
lib::sql::sqlx::TextArray quotedInternalRoles();

lib::sql::sqlx::Command NewSelectRole(std::string_view role);
lib::sql::sqlx::Command NewListTenantRoles();
// Sensitive: logs and traces show only the operation name.
lib::sql::sqlx::Command NewCreateIAMTenantRole(std::string_view role);
lib::sql::sqlx::Command NewGrantRole(std::string_view role, std::string_view to);
lib::sql::sqlx::Command NewRevokeRole(std::string_view role, std::string_view from);
lib::sql::sqlx::Command NewDropRole(std::string_view role);
lib::sql::sqlx::Command NewCreateDatabase(std::string_view database, std::string_view user);
lib::sql::sqlx::Command NewAlterDatabaseOwner(std::string_view database, std::string_view user);
lib::sql::sqlx::Command NewDropDatabase(std::string_view database);
// Terminates every other session on the database.
lib::sql::sqlx::Command NewForceConnectionsClosed(std::string_view database);
lib::sql::sqlx::Command NewAdivsoryXactLock(int64_t key);
lib::sql::sqlx::Command NewInstallPostgresExtension(std::string_view extension);
lib::sql::sqlx::Command NewCheckPostgresExtensions();

// Grants owner to `to`, hands the database to `to`, revokes the grant.
lib::sql::sqlx::CommandSet NewMigrateDatabaseOwnership(std::string_view database, std::string_view owner,
                                                       std::string_view to);
// Drops the tenant's role (of the strategy in force) under a transaction
// lock keyed by tenantLockKey, so removals of one tenant run one at a time.
lib::sql::sqlx::CommandSet NewDropUser(std::string_view tenant);
// The 64-bit FNV-1 hash of the bare tenant name, read as a signed integer.
int64_t tenantLockKey(std::string_view tenant);

}  // namespace ambry
