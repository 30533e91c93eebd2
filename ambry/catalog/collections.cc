/*
 * Creates collections and lists them. Creation checks the name, makes sure the tenant exists, then
 * gathers the table and its catalog row into one command set that a single Commit sends to the
 * tenant's writer. Indexes are a second stage after that commit, so a failure there leaves the
 * collection in place. Listing asks the tenant's reader, which may lag behind the writer, so a
 * collection just created can be absent for a moment.
 */
#include "ambry/catalog/collections.h"

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/clone_names.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/indexes.h"
#include "ambry/catalog/tenants.h"
#include "ambry/db/pools.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

lib::Error CreateCollection(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  // Also keeps new names out of the older clone form, which the reaper
  // would take for a clone.
  if (lib::Error err = isCollectionNameValid(collection)) return err;
  // Comes after the name check, so a refused name does not create a tenant as a side effect.
  if (lib::Error err = ensureTenantCreated(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  sqlx::CommandSet set = sqlx::NewCommandSet("createCollection", 3);
  set.AddCommand(NewCreateTable(kTenantNamespace, table));
  set.AddCommand(NewInsertCollectionResourceEntry(collection, table));
  if (lib::Error err = createCollectionInternal(collection, set)) return err;
  return DB(tenant, Write)->Commit(ctx, set);
}

lib::Error CreateCollectionWithIndexes(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                                       const std::vector<IndexDefinition>& definitions) {
  if (lib::Error err = CreateCollection(ctx, tenant, collection)) return err;
  for (const IndexDefinition& d : definitions) {
    if (d.Fields.empty()) continue;
    // Stops at the first failure: if the second of three definitions fails, the collection and the
    // first index remain and the third is not tried.
    if (lib::Error err = CreateIndex(ctx, tenant, collection, d)) return err;
  }
  return {};
}

lib::Result<std::vector<CollectionDefinition>> ListCollections(const lib::Context& ctx, std::string_view tenant,
                                                               std::optional<std::string_view> regex) {
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  std::vector<CollectionDefinition> out;
  // A tenant without a database is an empty list here, not an error.
  if (!*created) {
    lib::observability::logging::From(ctx).Info("The tenant does not exist");
    return out;
  }
  lib::Error err = DB(tenant, Read)->Select(ctx, NewListCollections(regex), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::string name;
      if (lib::Error e = sqlx::ScanRow(rows, name)) return std::pair{n, e};
      out.push_back(CollectionDefinition{std::string(kTenantNamespace), std::move(name), {}});
    }
    return std::pair{n, rows.Err()};
  });
  // Names read before the failure are dropped, so callers don't take a partial list for a full
  // one.
  if (err) return err;
  return out;
}

}  // namespace ambry
