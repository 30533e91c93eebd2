// The service's long-lived database handles: the service pool, the
// service-state pool and one reader and one writer handle per tenant, cached
// for the life of the process. Everything that touches PostgreSQL obtains
// its handle here; how a handle is opened is the connection strategy's
// business. Also the statements the tenant catalog runs on the server-wide
// pools, and the start-up connection of the service pools.
// Thread-safe: the caches take a shared lock to read (lookups never wait for
// one another) and an exclusive one only to store or remove. adminDB and
// serviceStateDB are set during start-up, before requests are served.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ambry/db/db_error.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/db/migration_status.h"
#include "ambry/db/tenant_db.h"
#include "lib/context/context.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/sqlx/db.h"
#include "lib/sql/sqlx/server.h"

namespace ambry {

using TenantDBHandle = std::shared_ptr<const TenantDB>;

// A concurrent map from tenant name to handle.
class TenantDBCache {
 public:
  TenantDBHandle Load(std::string_view tenant) const;
  // Stores handle unless the tenant has one; returns the stored handle and
  // whether it is the given one.
  std::pair<TenantDBHandle, bool> LoadOrStore(std::string_view tenant, TenantDBHandle handle);
  TenantDBHandle LoadAndDelete(std::string_view tenant);
  void Delete(std::string_view tenant) { (void)LoadAndDelete(tenant); }
  // The entries at this moment.
  std::vector<std::pair<std::string, TenantDBHandle>> Snapshot() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TenantDBHandle, Hash, std::equal_to<>> map_;  // guarded by mu_
};

TenantDBCache& tenantDBReadPool();
TenantDBCache& tenantDBWritePool();
TenantDBCache& tenantTargetDBReadPool();
TenantDBCache& tenantTargetDBWritePool();

// The tenant's cached reader (Read) or writer handle, opened on first use.
// Never fails: a handle that cannot connect fails on its first operation.
TenantDBHandle DB(std::string_view tenant, OperationType op);
struct TenantDBPools {
  TenantDBCache& read;
  TenantDBCache& write;
};
TenantDBPools getDBPools(std::string_view tenant);
bool isTenantCreatedQuick(std::string_view tenant);
// Forgets the tenant's handles, leaving them open for running operations.
void cleanupTenantDBPool(const lib::Context& ctx, std::string_view tenant);
// Forgets and closes the tenant's handles, reader first.
void closeTenantDBPool(const lib::Context& ctx, std::string_view tenant);

// New pools that belong to the caller.
lib::sql::sqlx::DB OpenTenantDBasRoot(std::string_view tenant);
lib::sql::sqlx::DB OpenServiceDB();
lib::sql::sqlx::DB OpenServiceStateDB();
lib::sql::sqlx::DB open(const lib::sql::sqlx::Database& database);
lib::sql::sqlx::DB openTarget(const lib::sql::sqlx::Database& database);

// The service pools (null until connected). serviceStateDB stays null
// outside multi-tenant mode.
std::shared_ptr<const lib::sql::sqlx::DB> adminDB();
std::shared_ptr<const lib::sql::sqlx::DB> serviceStateDB();

// Statements on the service pools; failures mapped by dbError.
lib::Error adminExec(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd);
lib::Error adminCommit(const lib::Context& ctx, const lib::sql::sqlx::CommandSet& set);
template <class... D>
lib::Error adminSelectOne(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd, D&... dest);
lib::Error adminSelect(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd,
                       const lib::sql::sqlx::QueryCallback& callback);
lib::Error serviceStateExec(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd);
lib::Result<int64_t> serviceStateExecCount(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd);
lib::Error serviceStateSelect(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd,
                              const lib::sql::sqlx::QueryCallback& callback);
lib::Error adminPing(const lib::Context& ctx);
// One command on database "postgres" as the tenant's role, on a pool opened
// for it and closed afterwards.
lib::Error adminExecAsTenant(const lib::Context& ctx, std::string_view tenant, const lib::sql::sqlx::Command& cmd);

// Start-up: opens the service (service-state) pool and pings it up to
// ConnectRetries times, waiting 2 s on rt after each "28000" (the service
// user does not exist yet). Returns the last ping failure unmapped, or ctx's
// error when it ends a wait.
lib::Error ServiceDatabaseConnect(const lib::Context& ctx, const lib::runtime::Runtime& rt = lib::runtime::Default());
lib::Error ServiceStateDatabaseConnect(const lib::Context& ctx,
                                       const lib::runtime::Runtime& rt = lib::runtime::Default());
inline constexpr std::chrono::seconds kServiceConnectRetrySleep{2};

template <class... D>
lib::Error adminSelectOne(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd, D&... dest) {
  auto db = adminDB();
  if (!db) return dbError(ctx, errors::ErrServer);
  return dbError(ctx, db->SelectOne(withQueryParameterCount(ctx, &cmd), cmd, dest...));
}

}  // namespace ambry
