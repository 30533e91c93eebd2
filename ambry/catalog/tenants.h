// Tenant provisioning and removal: the tenant name rule, creating a tenant
// (its role, its database owned by that role, the schema "tenant", the
// catalog tables, the schema version and the export extensions), creating
// it on first use, deleting it with everything it owns, listing tenants and
// describing one tenant's collections and indexes.
// Errors are service errors (AmbryError), passed on unwrapped.
// Thread-safe: no state of its own. Concurrent creations of one tenant pass
// over the objects another made; concurrent deletions serialise on a
// transaction lock keyed by the tenant name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

inline constexpr int minTenantNameLength = 2;
inline constexpr int maxTenantNameLength = 36;
inline constexpr int64_t dbVersionLatest = 7;
// The wait between handing a deleted tenant's database to the service user
// and ending its sessions.
inline constexpr std::chrono::seconds kTenantDeletionWait{5};

// 2 to 36 bytes of lower-case letters, digits and inner hyphens.
lib::Error isTenantNameValid(std::string_view name);

// createTenantVersioned at the latest schema version.
lib::Error CreateTenant(const lib::Context& ctx, std::string_view tenant);
// A tenant that is fully provisioned already gives ResourceAlreadyExists;
// one whose creation stopped half-way is completed.
lib::Error createTenantVersioned(const lib::Context& ctx, std::string_view tenant, int64_t version);
// Appends the creation of the tenant's role and its rds_iam membership.
void CreateIAMTenantUser(std::string_view tenant, lib::sql::sqlx::CommandSet& set);
lib::Error createTenantDB(const lib::Context& ctx, std::string_view tenant, int64_t version);
// Installs aws_s3 and aws_commons as the root user; failures are logged.
lib::Error InstallPostgresExtensions(const lib::Context& ctx, std::string_view tenant);

lib::Result<bool> isTenantUserCreatedSlow(const lib::Context& ctx, std::string_view role);
// CreateTenant unless the tenant exists; existing objects are no failure.
lib::Error ensureTenantCreated(const lib::Context& ctx, std::string_view tenant);

// Removes the tenant's database and role and starts the removal of its
// snapshot objects. Waits kTenantDeletionWait on the runtime ctx carries,
// whatever becomes of ctx. A tenant without role succeeds at once.
lib::Error DeleteTenant(const lib::Context& ctx, std::string_view tenant);

// The tenant names behind the tenant roles of the strategy in force, in
// role-name order; roles of another naming are left out.
lib::Result<std::vector<std::string>> ListTenants(const lib::Context& ctx);
// The one text column of each row of cmd on the service connection.
lib::Result<std::vector<std::string>> listTenants(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd);

// The tenant's collections (clones left out) with their indexes; a tenant
// that does not exist gives its name and no namespaces.
lib::Result<TenantDescription> GetTenant(const lib::Context& ctx, std::string_view tenant);

}  // namespace ambry
