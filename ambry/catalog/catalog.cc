/*
 * Decides whether a tenant's database is usable and runs the catalog changes that take several
 * statements. The tenant check goes from in-memory answers to a server lookup, which can also add
 * the layout to a single-tenant database; listing, deleting and replacing collections depend on
 * it. Each change is gathered into one command set and committed on the writer handle, so commands
 * must be added in an order that keeps table, index and row names from colliding. Separately, a
 * bounded queue passes tenant names between threads under one mutex and one condition variable.
 */
#include "ambry/catalog/catalog.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/naming_patterns.h"
#include "ambry/catalog/snapshot_cleanup.h"
#include "ambry/db/migration_status.h"
#include "ambry/db/pools.h"
#include "ambry/secrets/local.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

constexpr int minResourceNameLength = 1;

TenantDBHandle writer(std::string_view tenant) { return DB(tenant, Write); }

}  // namespace

// ---- tenant existence ----

std::mutex& tenantProvisioningLock(std::string_view tenant) {
  // A tenant hashes to the same one of the 64 mutexes on every call, while two tenants may share
  // one and then merely wait for each other. A thread must therefore not take a second tenant's
  // lock while it holds a first: both could be the same non-recursive mutex.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(tenant) % locks.size()];
}

lib::Result<bool> isTenantDBCreatedSlow(const lib::Context& ctx, std::string_view tenant) {
  bool provisioned = false;
  lib::Error err;
  const auto answer = [&]() -> lib::Result<bool> {
    // A cached pool lets isTenantCreated answer yes without asking the server, so a pool left open
    // after a failure or a no would turn later answers into a wrong yes.
    if (err || !provisioned) closeTenantDBPool(ctx, tenant);
    if (err) return err;
    return provisioned;
  };

  int64_t one = 0;
  err = adminSelectOne(ctx, NewGetTenantDB(tenant), one);
  if (err.Is(errors::ErrNotFound)) {
    logging::From(ctx).Info("The tenant database does not exist", "tenant", tenant);
    // Absence is an answer here, not a failure: with err cleared, answer() returns false instead
    // of the lookup error.
    err = {};
    return answer();
  }
  if (err) return answer();

  const TenantDBHandle db = writer(tenant);
  err = db->SelectOne(ctx, NewCheckTenantDBProvisioned(), provisioned);
  // Under any other strategy a database without the layout is reported as not created, and nothing
  // is written to it.
  if (err || provisioned || !GetConnectionStrategy()->IsSingleTenant()) return answer();

  // A single-tenant database is made outside the service; its layout is
  // added on first use.
  std::lock_guard lock(tenantProvisioningLock(tenant));
  const std::string owner = secrets::GetTenantDBOwner(tenant, true);
  sqlx::CommandSet set = sqlx::NewCommandSet("createSchemaAndResourceTables", 3);
  set.AddCommand(NewCreateSchemaIfNotExists(owner, kTenantNamespace));
  set.AddCommand(NewCreateCollectionResourceTable());
  set.AddCommand(NewCreateIndexResourceTable());
  err = db->Commit(ctx, set);
  // The layout check also counts goose_db_version, which none of the three commands creates, so
  // the result is read back from the server after the version step rather than assumed from the
  // commit.
  if (!err) err = db->SetLatestDBVersion(ctx);
  if (!err) err = db->SelectOne(ctx, NewCheckTenantDBProvisioned(), provisioned);
  return answer();
}

lib::Result<bool> isTenantCreated(const lib::Context& ctx, std::string_view tenant) {
  // No database name can hold U+0000: refused as tenant names are at creation.
  if (tenant.find('\0') != std::string_view::npos) return errors::New("InvalidName", "Improperly formed tenant name");
  if (cfg::Feature.MultiClusters && !IsTenantMigratedFromMem(tenant)) return true;
  if (isTenantCreatedQuick(tenant)) return true;
  return isTenantDBCreatedSlow(ctx, tenant);
}

lib::Error returnCollectionErrorIfNoTenant(const lib::Context& ctx, std::string_view tenant) {
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  // A failed lookup keeps its own error, so trouble reaching the server is not reported as a
  // missing collection.
  if (!created) return created.error();
  if (!*created) return errors::ErrNoSuchCollection;
  return {};
}

// ---- names ----

lib::Error isResourceNameValid(std::string_view name) {
  if (name.size() < minResourceNameLength) {
    return errors::New("InvalidName", "Invalid resource name length, must be more than %d characters",
                       minResourceNameLength);
  }
  // The list is compared with the whole name, which is how names made up entirely of permitted
  // characters, such as "..", can still be refused.
  if (std::find(disallowedNames.begin(), disallowedNames.end(), name) != disallowedNames.end()) {
    return errors::New("InvalidName", "Resource name not allowed");
  }
  // A linear-time matcher: the name has no length limit.
  if (!RE2::FullMatch(name, resourceNamingRegexp())) {
    return errors::New("InvalidName", "Improperly formed resource name");
  }
  return {};
}

// ---- indexes ----

lib::Result<std::vector<IndexDefinition>> ListIndexesWithOpType(const lib::Context& ctx, std::string_view tenant,
                                                                std::string_view collection, OperationType op) {
  lib::Result<bool> created = isTenantCreated(ctx, tenant);
  if (!created) return created.error();
  if (!*created) {
    logging::From(ctx).Info("The tenant does not exist");
    return errors::ErrNoSuchCollection;
  }
  std::vector<IndexDefinition> defs;
  int64_t rowCount = 0;
  lib::Error err = DB(tenant, op)->Select(ctx, NewListIndexes(collection), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      ++rowCount;
      std::optional<std::string> name, objectNames, metadata;
      if (lib::Error e = sqlx::ScanRow(rows, name, objectNames, metadata)) return std::pair{n, e};
      // The query's outer join yields one row with a null name for a collection without indexes.
      // That row adds no definition but counts in rowCount, so such a collection gives an empty
      // list, while zero rows mean there is no such collection.
      if (!name) continue;
      lib::Result<IndexDefinition> d = indexFromCatalogRow(std::move(*name), objectNames, metadata, collection);
      if (!d) return std::pair{n, d.error()};
      defs.push_back(std::move(*d));
    }
    return std::pair{n, rows.Err()};
  });
  if (err) return err;
  if (rowCount == 0) return errors::ErrNoSuchCollection;
  return defs;
}

lib::Result<std::vector<IndexDefinition>> ListIndexes(const lib::Context& ctx, std::string_view tenant,
                                                      std::string_view collection) {
  // ReplaceCollection passes Write instead, so that the definitions it rewrites come from the
  // handle it commits on.
  return ListIndexesWithOpType(ctx, tenant, collection, Read);
}

// ---- collections ----

sqlx::CommandSet catalogChangeSet(std::string operation, size_t capacity) {
  return NewCatalogChangeSet(std::move(operation), capacity, std::chrono::milliseconds(cfg::Db.LockTimeout));
}

lib::Error createCollectionInternal(std::string_view collection, sqlx::CommandSet& set) {
  const IndexFieldDefinition id{"_id", "ASC"};
  // The span points at the local id, which is enough because the statement text is complete when
  // NewCreateIndex returns. On an error set is left as it was.
  lib::Result<sqlx::Command> cmd = NewCreateIndex(kTenantNamespace, HashedCollectionName(collection),
                                                  HashedIndexName(collection, "_id"), {&id, 1}, BtreeIndex, RHSNone);
  if (!cmd) return cmd.error();
  set.AddCommand(std::move(*cmd));
  return {};
}

lib::Error DeleteCollection(const lib::Context& ctx, std::string_view tenant, std::string_view collection) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  // Read before the row goes.
  const bool configured = isCollectionConfiguredWithLookup(ctx, tenant, collection);
  sqlx::CommandSet set = catalogChangeSet("deleteCollection", 2);
  // The drop has no IF EXISTS, so a missing table fails the commit and the catalog row stays as
  // well.
  set.AddCommand(NewDropTable(kTenantNamespace, HashedCollectionName(collection)));
  // The index rows go with it.
  set.AddCommand(NewDeleteCollectionResourceEntry(collection));
  if (lib::Error err = writer(tenant)->Commit(ctx, set)) return err;
  // Runs only after the commit succeeded: a collection that could not be deleted keeps its
  // snapshots.
  if (cfg::Feature.ExportToS3Enabled && configured) startCollectionBucketCleanup(ctx, tenant, collection);
  return {};
}

// Reads the target's export metadata and the staged collection's indexes first, then swaps tables,
// catalog rows and index names in a single commit. The target must already have a table: its
// rename tolerates a missing one, but the drop that follows does not.
lib::Error ReplaceCollection(const lib::Context& ctx, std::string_view tenant, std::string_view existingCollection,
                             std::string_view newCollection) {
  if (lib::Error err = isResourceNameValid(newCollection)) return err;
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const TenantDBHandle db = writer(tenant);
  const std::string newTable = HashedCollectionName(newCollection);
  const std::string oldTable = HashedCollectionName(existingCollection);

  std::optional<std::string> metadata;
  lib::Error err = db->Select(ctx, NewSelectExportMetadata(newCollection, newTable), [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      std::optional<std::string> doc;
      if (lib::Error e = sqlx::ScanRow(rows, doc)) return std::pair{n, e};
      if (doc) metadata = std::move(doc);
    }
    return std::pair{n, rows.Err()};
  });
  if (err) return err;

  lib::Result<std::vector<IndexDefinition>> defs = ListIndexesWithOpType(ctx, tenant, existingCollection, Write);
  if (!defs) return defs.error();

  // Five commands handle the tables and collection rows, and each index adds three renames and one
  // row update, so two indexes need 5 + 4 * 2 = 13.
  sqlx::CommandSet set = catalogChangeSet("replaceCollection", 5 + 4 * defs->size());
  const std::string aside = newTable + "_tmp";
  set.AddCommand(NewAlterTableName(kTenantNamespace, newTable, aside));
  set.AddCommand(NewAlterTableName(kTenantNamespace, oldTable, newTable));
  // Index names are unique within a schema, so the replaced table and its indexes must be gone
  // before the staged indexes can take over their names below.
  set.AddCommand(NewDropTable(kTenantNamespace, aside));
  // The name is the primary key of collections, so the target's row has to go before the staged
  // row can take it.
  set.AddCommand(NewDeleteCollectionResourceEntry(newCollection));
  // The staged row's index rows follow its rename through the foreign key.
  set.AddCommand(metadata ? NewUpdateCollectionResourceEntryWithMetadata(existingCollection, newCollection,
                                                                         std::move(*metadata), newTable)
                          : NewUpdateCollectionResourceEntry(existingCollection, newCollection, newTable));
  for (IndexDefinition& d : *defs) {
    const std::string h = HashedIndexName(newCollection, d.Name);
    const std::string old = HashedIndexName(existingCollection, d.Name);
    d.Collection = std::string(newCollection);
    d.PhysicalIndexes = {h, h + ":s", h + ":gin"};
    for (const std::string& p : d.PhysicalIndexes) {
      // The suffix carries over: the target h + ":gin" is renamed from old + ":gin", and the bare
      // h from old. Variants the index does not have are skipped by the rename's IF EXISTS.
      std::string from = old;
      if (p.ends_with(":s")) {
        from += ":s";
      } else if (p.ends_with(":gin")) {
        from += ":gin";
      }
      set.AddCommand(NewAlterIndexName(kTenantNamespace, from, p));
    }
    set.AddCommand(NewUpdateIndexResourceEntry(d.Name, newCollection, d.PhysicalIndexes, MarshalIndexDefinition(d)));
  }
  return db->Commit(ctx, set);
}

// ---- reaper queue ----

bool TenantNameQueue::TrySend(std::string name) {
  {
    std::lock_guard lock(mu_);
    if (names_.size() >= capacity_) return false;
    names_.push_back(std::move(name));
  }
  // Senders waiting for room and receivers waiting for names share this condition variable, so
  // waking a single thread could pick one that cannot proceed.
  changed_.notify_all();
  return true;
}

lib::Error TenantNameQueue::Send(const lib::Context& ctx, std::string name) {
  lib::DoneCallback wake = ctx.OnDone([this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's test of its condition and its
    // going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return names_.size() < capacity_ || ctx.Done(); });
    // Room is tested before the context, so a name is still queued when space and the end of ctx
    // arrive together.
    if (names_.size() >= capacity_) return ctx.Err();
    names_.push_back(std::move(name));
  }
  changed_.notify_all();
  return {};
}

std::optional<std::string> TenantNameQueue::ReceiveUntil(const lib::Context& ctx,
                                                         lib::Context::Clock::time_point deadline) {
  lib::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::optional<std::string> name;
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return !names_.empty() || ctx.Done(); });
    // An empty queue here means the deadline passed or ctx ended; the result does not tell which.
    // A queued name is returned even then.
    if (names_.empty()) return std::nullopt;
    name = std::move(names_.front());
    names_.pop_front();
  }
  changed_.notify_all();
  return name;
}

size_t TenantNameQueue::Size() const {
  std::lock_guard lock(mu_);
  // The size may be out of date as soon as the lock is released, so use TrySend's result to learn
  // whether there was room.
  return names_.size();
}

TenantNameQueue& tempCollectionC() {
  static TenantNameQueue queue(TempCollectionChannelSize);
  return queue;
}

}  // namespace ambry
