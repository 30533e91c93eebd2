/*
 * Creates, finds, describes and deletes tenants, each a database role that owns a database with
 * the catalog tables of its collections and indexes. Creation goes from role to database to schema
 * to version number, and accepts what an interrupted run left, so that calling it again completes
 * the tenant. Deletion goes the other way and drops the role last, because the role's existence
 * decides whether there is anything to delete. Commands on roles and databases run over the admin
 * connection, while catalog work uses a handle on the tenant's own database.
 */
#include "ambry/catalog/tenants.h"

#include <mutex>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/naming_patterns.h"
#include "ambry/catalog/snapshot_cleanup.h"
#include "ambry/catalog/tenant_commands.h"
#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/secrets/local.h"
#include "lib/observability/logging/context.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

// tenantOfRole cuts this off to get the tenant, so it has to stay equal to what
// secrets::GetTenantDBOwner puts before the name.
constexpr std::string_view kMultiTenantRolePrefix = "ambry_tenant_";

bool isSingleTenant() { return GetConnectionStrategy()->IsSingleTenant(); }

std::string tenantOwner(std::string_view tenant) { return secrets::GetTenantDBOwner(tenant, isSingleTenant()); }

// An object that exists already: another creation got there first.
bool alreadyExists(const lib::Error& err) { return errors::HasAny(err, {"ResourceAlreadyExists", "KeyConflict"}); }

// The tenant behind a role name of the strategy in force, or none.
std::optional<std::string> tenantOfRole(std::string_view role) {
  // "ambry_tenant_acme" gives "acme". A role without the prefix, or the bare prefix, belongs to no
  // tenant.
  if (!isSingleTenant()) {
    if (!role.starts_with(kMultiTenantRolePrefix) || role.size() == kMultiTenantRolePrefix.size()) return std::nullopt;
    return std::string(role.substr(kMultiTenantRolePrefix.size()));
  }
  // Here the tenant comes first and the rest of the role name is a suffix, obtained from the same
  // function that builds the names. A role equal to the suffix has no tenant part.
  const std::string suffix = secrets::GetTenantDBOwner("", true);
  if (!role.ends_with(suffix) || role.size() == suffix.size()) return std::nullopt;
  return std::string(role.substr(0, role.size() - suffix.size()));
}

// Drops the tenant's role after a failed creation; a role that owns objects
// meanwhile stays (DROP ROLE refuses it) for the next creation to complete.
void undoTenantUser(const lib::Context& ctx, std::string_view tenant, const lib::Error& cause) {
  const logging::Logger log = logging::From(ctx);
  // A failed drop is only logged; the caller still returns the error that stopped the creation.
  if (lib::Error err = adminCommit(ctx, NewDropUser(tenant))) {
    log.Warn("Tenant creation failed; its role stays for the next creation", "tenant", tenant, "error", cause,
             "dropError", err);
    return;
  }
  log.Warn("Tenant creation failed; its new role was removed", "tenant", tenant, "error", cause);
}

}  // namespace

lib::Error isTenantNameValid(std::string_view name) {
  // The limits are signed, so they are cast to compare with size(), which counts bytes.
  if (name.size() < static_cast<size_t>(minTenantNameLength) || name.size() > static_cast<size_t>(maxTenantNameLength)) {
    return errors::New("InvalidName", "Invalid tenant name length, must be %d to %d characters", minTenantNameLength,
                       maxTenantNameLength);
  }
  // FullMatch needs the pattern to cover the whole name; a valid part inside it is not enough.
  if (!RE2::FullMatch(name, tenantNamingRegexp())) return errors::New("InvalidName", "Improperly formed tenant name");
  return {};
}

// ---- creation ----

void CreateIAMTenantUser(std::string_view tenant, sqlx::CommandSet& set) {
  // Only adds to the set; nothing happens until the caller commits it. The role comes first
  // because the grant names it.
  const std::string role = tenantOwner(tenant);
  set.AddCommand(NewCreateIAMTenantRole(role));
  set.AddCommand(NewGrantRole("rds_iam", role));
}

lib::Error CreateTenant(const lib::Context& ctx, std::string_view tenant) {
  return createTenantVersioned(ctx, tenant, dbVersionLatest);
}

lib::Error createTenantVersioned(const lib::Context& ctx, std::string_view tenant, int64_t version) {
  if (lib::Error err = isTenantNameValid(tenant)) return err;
  // Held until return, including the undo. Otherwise a second creation could find the role, build
  // on it and then lose it to the first one's cleanup.
  std::lock_guard lock(tenantProvisioningLock(tenant));
  sqlx::CommandSet user = sqlx::NewCommandSet("createTenantUser", 2);
  CreateIAMTenantUser(tenant, user);
  lib::Error made = adminCommit(ctx, user);
  // An existing role is no failure, since a creation may have stopped after making it. The result
  // is kept because only a role made by this very call may be dropped below.
  if (made && !alreadyExists(made)) return made;
  if (lib::Error err = createTenantDB(ctx, tenant, version)) {
    // A role this call made, with nothing of its own yet, goes again: each
    // failed name would otherwise leave one behind. Once it owns its
    // database the next creation completes the tenant instead.
    if (!made) undoTenantUser(ctx, tenant, err);
    return err;
  }
  (void)InstallPostgresExtensions(ctx, tenant);
  // Handles cached before the tenant was complete are let go, so that later calls open new ones.
  cleanupTenantDBPool(ctx, tenant);
  return {};
}

lib::Error createTenantDB(const lib::Context& ctx, std::string_view tenant, int64_t version) {
  const std::string owner = tenantOwner(tenant);
  // The role makes the database itself, so that it owns it.
  if (lib::Error err = adminExecAsTenant(ctx, tenant, NewCreateDatabase(tenant, owner)); err && !alreadyExists(err)) {
    return err;
  }

  // A handle of its own: an existence check running beside this creation
  // closes the cached handles of a tenant it finds unprovisioned.
  const TenantDB db = GetConnectionStrategy()->OpenTenantDB(Write, tenant);
  // Closes the handle on every return below. It holds a reference, so it must be declared after db
  // to be destroyed before it.
  struct Closer {
    const TenantDB& db;
    ~Closer() { (void)db.Close(); }
  } closer{db};

  // An existing database was accepted above, so this query is what tells a finished tenant from a
  // half-made one.
  bool provisioned = false;
  if (lib::Error err = db.SelectOne(ctx, NewCheckTenantDBProvisioned(), provisioned)) return err;
  if (provisioned) return errors::ErrResourceConflict;

  // Every step tolerates what an interrupted creation left behind, and the
  // version is set whatever the schema step found: a schema without version
  // would count as absent to every check and block every later creation.
  sqlx::CommandSet set = sqlx::NewCommandSet("createSchemaAndResourceTables", 3);
  // The schema precedes the tables that live in it, and is owned by the tenant's role.
  set.AddCommand(NewCreateSchemaIfNotExists(owner, kTenantNamespace));
  set.AddCommand(NewCreateCollectionResourceTable());
  set.AddCommand(NewCreateIndexResourceTable());
  if (lib::Error err = db.Commit(ctx, set)) return err;
  // Comes last because the version marks the tenant as complete. A run cut off just before this
  // line leaves tables without a version, and the next creation passes the provisioned check and
  // arrives here again.
  if (lib::Error err = db.SetDBVersion(ctx, version)) {
    logging::From(ctx).Error(err, "Error setting DB version", "dbVersion", version);
    return err;
  }
  return {};
}

// Creation ignores this result, so a failure leaves a working tenant that can't export to S3, with
// the log as the only trace.
lib::Error InstallPostgresExtensions(const lib::Context& ctx, std::string_view tenant) {
  const logging::Logger log = logging::From(ctx);
  sqlx::DB root = OpenTenantDBasRoot(tenant);
  // A superuser session left on the tenant's database would keep its
  // deletion from ending the sessions there.
  struct Closer {
    sqlx::DB& db;
    ~Closer() { (void)db.SQLDB()->Close(); }
  } closer{root};

  sqlx::CommandSet set = sqlx::NewCommandSet("installPostgresExtensions", 2);
  set.AddCommand(NewInstallPostgresExtension("aws_s3"));
  set.AddCommand(NewInstallPostgresExtension("aws_commons"));
  if (lib::Error err = root.Commit(ctx, set)) {
    log.Error(err, "Failed to install postgres extensions needed to export data to S3", "tenant", tenant);
    return err;
  }
  // The commit is checked by listing what is really there: both names found make 2.
  int installed = 0;
  bool scanFailed = false;
  lib::Error err = root.Select(ctx, NewCheckPostgresExtensions(), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::string name;
      if (lib::Error e = sqlx::ScanRow(rows, name)) {
        log.Error(e, "Failed during row scan", "tenant", tenant);
        // A row that can't be read ends the check without an error to the caller. The flag keeps
        // the count, now incomplete, from being reported as missing extensions.
        scanFailed = true;
        return std::pair{n, lib::Error()};
      }
      if (name == "aws_s3" || name == "aws_commons") ++installed;
    }
    return std::pair{n, rows.Err()};
  });
  // With only one of the two names listed, installed is 1 and the shortfall is logged; the
  // returned error stays empty.
  if (!err && !scanFailed && installed < 2) {
    log.Error(std::string_view(), "Failed to install postgres extensions needed to export data to S3", "tenant", tenant);
  }
  return err;
}

// ---- existence ----

lib::Result<bool> isTenantUserCreatedSlow(const lib::Context& ctx, std::string_view role) {
  int64_t one = 0;
  lib::Error err = adminSelectOne(ctx, NewSelectRole(role), one);
  // Only a missing row means "no such role". Other errors go to the caller, so that a failed query
  // isn't taken for an absent tenant.
  if (err.Is(errors::ErrNotFound)) {
    logging::From(ctx).Info("The tenant user does not exist", "tenant", role);
    return false;
  }
  if (err) return err;
  return true;
}

// The check runs without the provisioning lock, so another creation may come between it and
// CreateTenant; an "already exists" from there counts as success.
lib::Error ensureTenantCreated(const lib::Context& ctx, std::string_view tenant) {
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  if (*created) return {};
  // A creation beside this one finishes first; the tenant is then found provisioned.
  if (lib::Error err = CreateTenant(ctx, tenant); err && !alreadyExists(err)) return err;
  return {};
}

// ---- deletion ----

lib::Error DeleteTenant(const lib::Context& ctx, std::string_view tenant) {
  // Runs on every return, failed ones included, so that no cached handle outlives the database it
  // points to.
  struct Forget {
    const lib::Context& ctx;
    std::string_view tenant;
    ~Forget() { cleanupTenantDBPool(ctx, tenant); }
  } forget{ctx, tenant};

  const std::string owner = tenantOwner(tenant);
  lib::Result<bool> exists = isTenantUserCreatedSlow(ctx, owner);
  if (!exists) return exists.error();
  // A missing role is success, which lets a deletion be repeated.
  if (!*exists) return {};

  // The role must own nothing before it can be dropped, so the database passes to the service
  // user. A database not found is accepted: an earlier deletion may have dropped it and stopped
  // before the role.
  lib::Error err = adminCommit(ctx, NewMigrateDatabaseOwnership(tenant, owner, cfg::Db.ServiceUser));
  if (err && !err.Is(errors::ErrDbObjectNotFound)) return err;

  // Not cut short when the request ends: the removal goes on either way.
  (void)lib::runtime::From(ctx).Sleep(lib::Context(), kTenantDeletionWait);

  // PostgreSQL refuses to drop a database that still has sessions, so they are ended directly
  // before the drop.
  if (lib::Error e = adminExec(ctx, NewForceConnectionsClosed(tenant))) return e;
  // PostgreSQL does not allow DROP DATABASE inside a transaction block, so it is executed on its
  // own.
  if (lib::Error e = adminExec(ctx, NewDropDatabase(tenant))) return e;
  // After the database, so that a failure in the steps above leaves the role in place and a new
  // call gets past the existence check.
  if (lib::Error e = adminCommit(ctx, NewDropUser(tenant))) return e;
  // Reached only when database and role are both gone.
  startTenantBucketCleanup(ctx, tenant);
  return {};
}

// ---- listing ----

lib::Result<std::vector<std::string>> listTenants(const lib::Context& ctx, const sqlx::Command& cmd) {
  // Names read before an error are discarded: the caller gets the whole list or the error.
  std::vector<std::string> names;
  lib::Error err = adminSelect(ctx, cmd, [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      std::string name;
      if (lib::Error e = sqlx::ScanRow(rows, name)) return std::pair{n, e};
      ++n;
      names.push_back(std::move(name));
    }
    // Next() also returns false when reading breaks off, and only Err() tells that from the end of
    // the rows.
    return std::pair{n, rows.Err()};
  });
  if (err) return err;
  return names;
}

// Returns the names as the query delivers them, without the decoding from roles that ListTenants
// does.
lib::Result<std::vector<std::string>> ListTenantsV1(const lib::Context& ctx) { return listTenants(ctx, NewListTenants()); }

lib::Result<std::vector<std::string>> ListTenants(const lib::Context& ctx) {
  lib::Result<std::vector<std::string>> roles = listTenants(ctx, NewListTenantRoles());
  if (!roles) return roles.error();
  std::vector<std::string> tenants;
  tenants.reserve(roles->size());
  for (const std::string& role : *roles) {
    // Roles that don't fit the naming of the strategy in force are skipped without a log line.
    if (std::optional<std::string> t = tenantOfRole(role)) tenants.push_back(std::move(*t));
  }
  return tenants;
}

lib::Result<TenantDescription> GetTenant(const lib::Context& ctx, std::string_view tenant) {
  TenantDescription d{std::string(tenant), {}};
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  // An absent tenant is not an error: the caller gets its name with no namespaces. A tenant
  // without collections looks the same, since a namespace is added only with its first row.
  if (!*created) {
    logging::From(ctx).Info("The tenant does not exist");
    return d;
  }
  lib::Error err = DB(tenant, Read)->Select(ctx, NewListResources(), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::string collection;
      // These columns may be null. clonedAt is scanned because its column lies between others that
      // are needed; the description leaves it out.
      std::optional<std::string> table, clonedAt, index, objectNames, metadata;
      if (lib::Error e = sqlx::ScanRow(rows, collection, table, clonedAt, index, objectNames, metadata)) {
        return std::pair{n, e};
      }
      NamespaceDescription& ns = d.Namespaces.try_emplace(std::string(kTenantNamespace)).first->second;
      ns.Name = std::string(kTenantNamespace);
      // A collection has one row per index. With indexes "a" and "b", the first row makes the
      // entry and adds "a", and the second finds the entry and only adds "b".
      auto [it, fresh] = ns.Collections.try_emplace(collection);
      if (fresh) {
        it->second = CollectionDescription{collection, std::string(kTenantNamespace), table.value_or(""), {}};
      }
      // A null index is the row of a collection that has none; the collection itself is already
      // recorded.
      if (!index) continue;
      lib::Result<IndexDefinition> defn = indexFromCatalogRow(*index, objectNames, metadata, collection);
      // One index definition that can't be built fails the whole description.
      if (!defn) return std::pair{n, defn.error()};
      it->second.Indexes[*index] = std::move(*defn);
    }
    return std::pair{n, rows.Err()};
  });
  if (err) return err;
  return d;
}

}  // namespace ambry
