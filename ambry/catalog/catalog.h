// The tenant catalog operations the database layer and the record store
// rely on: whether a tenant's database exists and is provisioned, the
// collection check made before every record operation, the index listing,
// deleting and replacing a collection, the tenant list, and the queue of
// tenants whose clone collections the reaper visits.
// Errors are service errors (AmbryError) or, for a catalog entry that cannot
// be decoded, the decoding failure.
// Thread-safe: no state of its own besides the reaper queue, which is safe
// for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog_definitions.h"
#include "ambry/db/tenant_db.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

// Whether the tenant's database exists and is provisioned. Answers yes from
// memory in multi-cluster mode for a tenant that has not moved, and when a
// pool of the tenant is cached; otherwise asks the server.
lib::Result<bool> isTenantCreated(const lib::Context& ctx, std::string_view tenant);
// Looks the database up on the server and checks its layout. Under the
// single-tenant strategy an existing database without the layout is
// provisioned in place. Closes and forgets the tenant's pools unless the
// answer is yes.
// Serialises the provisioning steps of one tenant within the process: the
// server's IF NOT EXISTS steps fail on its catalog's unique keys, rather than
// finding the object, when a twin runs at the same moment.
std::mutex& tenantProvisioningLock(std::string_view tenant);

lib::Result<bool> isTenantDBCreatedSlow(const lib::Context& ctx, std::string_view tenant);
// ErrNoSuchCollection when the tenant does not exist.
lib::Error returnCollectionErrorIfNoTenant(const lib::Context& ctx, std::string_view tenant);

// Collection and index names: letters, digits and - _ . ~ @ + : only; not
// "." or "..". InvalidName otherwise.
lib::Error isResourceNameValid(std::string_view name);

// The collection's logical indexes in index-name order, read on the reader
// (Read) or writer (Write) handle. ErrNoSuchCollection for a missing tenant
// or a collection without catalog row.
lib::Result<std::vector<IndexDefinition>> ListIndexesWithOpType(const lib::Context& ctx, std::string_view tenant,
                                                                std::string_view collection, OperationType op);
lib::Result<std::vector<IndexDefinition>> ListIndexes(const lib::Context& ctx, std::string_view tenant,
                                                      std::string_view collection);

// Appends the collection's default key index on "_id" to set.
lib::Error createCollectionInternal(std::string_view collection, lib::sql::sqlx::CommandSet& set);

// Drops the collection's table and its catalog rows in one transaction; with
// export to the object store on, a collection configured for export then
// has its snapshot objects removed in the background.
lib::Error DeleteCollection(const lib::Context& ctx, std::string_view tenant, std::string_view collection);
// Puts existingCollection (a staged clone) in the place of newCollection in
// one transaction, keeping newCollection's export metadata.
lib::Error ReplaceCollection(const lib::Context& ctx, std::string_view tenant, std::string_view existingCollection,
                             std::string_view newCollection);

// A command set for a change of collection tables or indexes under the
// configured lock timeout (cfg::Db.LockTimeout).
lib::sql::sqlx::CommandSet catalogChangeSet(std::string operation, size_t capacity);

// The tenant databases of the service pool's server, in name order.
lib::Result<std::vector<std::string>> ListTenantsV1(const lib::Context& ctx);

// A bounded queue of tenant names.
class TenantNameQueue {
 public:
  explicit TenantNameQueue(size_t capacity) : capacity_(capacity) {}

  // Queues name unless the queue is full; true when queued.
  bool TrySend(std::string name);
  // Waits for room; fails with ctx's end reason when ctx ends first.
  lib::Error Send(const lib::Context& ctx, std::string name);
  // The oldest name; waits until deadline or the end of ctx for one.
  std::optional<std::string> ReceiveUntil(const lib::Context& ctx, lib::Context::Clock::time_point deadline);
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> names_;  // guarded by mu_
};

inline constexpr size_t TempCollectionChannelSize = 256;
// Tenants whose clone collections the temporary-collection reaper visits.
TenantNameQueue& tempCollectionC();

}  // namespace ambry
