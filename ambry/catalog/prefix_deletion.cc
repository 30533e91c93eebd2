/*
 * Checks a deletion request, lists the tenant's collections that begin with the prefix, and
 * removes their tables and catalog rows in one commit. Validation needs no database and runs
 * first, then the tenant's existence is checked, then the names are read. The names collected by
 * the listing alone decide what is dropped, and their number is the result.
 */
#include "ambry/catalog/prefix_deletion.h"

#include <string>
#include <vector>

#include <re2/re2.h>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/catalog_definitions.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/metadata_commands.h"
#include "ambry/catalog/naming_patterns.h"
#include "ambry/cfg/config.h"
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

lib::Error invalid(const char* message) { return errors::New("InvalidFields", "%s", message); }

// Single-tenant, outside the container platform.
bool isVyxMode() { return GetConnectionStrategy()->IsSingleTenant() && !cfg::SingleTenantConf.ZurnK; }

}  // namespace

// The first failed check decides the message, so a request with several faults reports the
// earliest. The confirmation flag comes before everything else.
lib::Error ValidateDeleteDataPrefix(std::string_view prefix, std::string_view scope, bool forceDelete) {
  if (!forceDelete) return invalid("force_delete_data_forever must be true to confirm permanent data deletion");
  if (scope.empty()) return invalid("scope is required for delete-data");
  if (scope != "instance" && scope != "app") return invalid("scope must be 'instance' or 'app'");
  if (prefix.empty()) return invalid("prefix is required for delete-data");
  const bool vyx = isVyxMode();
  const re2::StringPiece text(prefix.data(), prefix.size());
  if (scope == "instance") {
    // Tested before the shape, so that even a well-formed instance prefix is told that the mode is
    // the reason.
    if (vyx) return invalid("scope 'instance' is not supported in single-tenant (Vyx) mode");
    if (!RE2::FullMatch(text, deleteDataPrefixAllAppsRegexp())) {
      return invalid("prefix must match pattern s_<30 alphanumeric chars>__ when scope is 'instance'");
    }
    return {};
  }
  // In this mode names carry no instance segment: s_, 25 to 30 characters and one underscore. The
  // longer form with an instance is refused.
  if (vyx) {
    if (!RE2::FullMatch(text, deleteDataPrefixSpecificAppVyxRegexp())) {
      return invalid(
          "prefix must match pattern s_<25-30 alphanumeric chars>_ when scope is 'app' in single-tenant (Vyx) mode");
    }
    return {};
  }
  if (!RE2::FullMatch(text, deleteDataPrefixSpecificAppRegexp())) {
    return invalid(
        "prefix must match pattern s_<30 alphanumeric chars>__s_<25-30 alphanumeric chars>__ when scope is 'app'");
  }
  return {};
}

lib::Result<int64_t> DeleteCollectionsByPrefix(const lib::Context& ctx, std::string_view tenant,
                                               std::string_view prefix, std::string_view scope, bool forceDelete) {
  // Must precede the listing: an empty prefix would list every collection of the tenant, and the
  // shape check rules that out.
  if (lib::Error err = ValidateDeleteDataPrefix(prefix, scope, forceDelete)) return err;
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  if (!*created) return errors::ErrNotFound;

  std::vector<std::string> names;
  lib::Error err = DB(tenant, Read)->Select(ctx, NewListCollectionsByNamePrefix(prefix), [&names](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::string name;
      if (lib::Error e = sqlx::ScanRow(rows, name)) return std::pair{n, e};
      names.push_back(std::move(name));
    }
    // Next() also returns false when reading fails, so the error is fetched here; otherwise a
    // listing cut short would pass for a complete one and only part of the collections would be
    // deleted.
    return std::pair{n, rows.Err()};
  });
  if (err) return err;

  const logging::Logger log = logging::From(ctx);
  // No match is a success with count 0, and no empty transaction is committed.
  if (names.empty()) {
    log.Info("No collections found with prefix", "prefix", prefix, "scope", scope, "tenant", tenant);
    return int64_t{0};
  }
  // Two commands for each collection: three names make a set of six.
  sqlx::CommandSet set = catalogChangeSet("deleteCollectionsByPrefix", 2 * names.size());
  for (const std::string& name : names) {
    // The table goes by its hashed name, while the catalog entry below uses the name as listed.
    set.AddCommand(NewDropTable(kTenantNamespace, HashedCollectionName(name)));
    // The index rows go with the collection row.
    set.AddCommand(NewDeleteCollectionResourceEntry(name));
  }
  // All commands share this commit, so one failing drop keeps every table and row in place.
  if (lib::Error commitErr = DB(tenant, Write)->Commit(ctx, set)) {
    log.Error(commitErr, "Failed to delete collections by prefix", "prefix", prefix, "scope", scope, "tenant", tenant);
    return commitErr;
  }
  log.Info("Deleted collections by prefix", "tenant", tenant, "prefix", prefix, "scope", scope, "count",
           static_cast<int64_t>(names.size()), "collections", names);
  return static_cast<int64_t>(names.size());
}

}  // namespace ambry
