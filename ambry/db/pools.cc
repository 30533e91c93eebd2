/*
 * Opens, caches and hands out PostgreSQL handles, per tenant and for the server-wide pools. A
 * tenant call first asks IsTenantMigratedFromMem, which selects the source or the target pair of
 * caches, and a miss in DB opens a handle through the current connection strategy. The server-wide
 * pools sit in two atomic slots that the connect functions fill at start-up; statements that find
 * their slot empty fail with ErrServer. Errors from those statements pass through dbError, while
 * the connect functions return theirs unmapped.
 */
#include "ambry/db/pools.h"

#include <atomic>
#include <mutex>

#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/pg/errors.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;

// Written once at start-up, read afterwards.
std::atomic<std::shared_ptr<const sqlx::DB>> adminDBSlot;
// Callers load their own shared_ptr from the slot, so a pool in use stays alive even if the slot
// is set again.
std::atomic<std::shared_ptr<const sqlx::DB>> serviceStateDBSlot;

// True only for an error that the server itself reported with this code. A refused connection
// carries no PgError and gives false, which ends the retry loop at once.
bool isInvalidAuthorization(const lib::Error& err) {
  const auto* pgErr = err.As<lib::sql::pg::PgError>();
  return pgErr != nullptr && pgErr->Code() == "28000";
}

lib::Error noPool(const lib::Context& ctx, std::string_view which) {
  logging::From(ctx).Error(lib::errors::New("not connected"), "Database pool not open", "pool", which);
  return errors::ErrServer;
}

// Pings db up to ConnectRetries times; see ServiceDatabaseConnect.
template <class... F>
lib::Error connectWithRetries(const lib::Context& ctx, const lib::runtime::Runtime& rt, const sqlx::DB& db,
                              std::string_view waiting, std::string_view failed, const F&... failedFields) {
  const logging::Logger log = logging::From(ctx);
  lib::Error last;
  // Counted apart from i, because a break leaves i one behind: a first ping that fails for good
  // ends with i = 0 and attempts = 1.
  int64_t attempts = 0;
  for (int64_t i = 0; i < cfg::Db.ConnectRetries; ++i) {
    ++attempts;
    last = db.Ping(ctx);
    if (!last) return {};
    if (!isInvalidAuthorization(last)) break;
    log.Info(waiting, "error", last, "retry", i);
    // The wait follows every refused ping, the last one included, so 3 retries mean 3 pings and 3
    // waits. If ctx ends a wait, its error replaces the ping's.
    if (lib::Error ended = rt.Sleep(ctx, kServiceConnectRetrySleep)) {
      last = ended;
      break;
    }
  }
  // Reached when ConnectRetries is zero or negative. This counts as success although the database
  // was not contacted.
  if (attempts == 0) {
    log.Info("No ping of the database attempted", "retries", attempts);
    return {};
  }
  log.Error(last, failed, failedFields..., "retries", attempts);
  return last;
}

sqlx::Database serviceDatabase(std::string name) {
  return sqlx::Database{std::move(name), nullptr, cfg::Db.ServiceUser, cfg::Db.ServicePassword};
}

}  // namespace

// Returns a copy of the shared_ptr, so the handle outlives a concurrent removal from the map. The
// transparent hash lets find take the string_view without building a string.
TenantDBHandle TenantDBCache::Load(std::string_view tenant) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(tenant);
  return it == map_.end() ? nullptr : it->second;
}

std::pair<TenantDBHandle, bool> TenantDBCache::LoadOrStore(std::string_view tenant, TenantDBHandle handle) {
  std::unique_lock lock(mu_);
  // try_emplace changes nothing when the key exists, so the first handle stored wins and later
  // callers receive that one.
  auto [it, inserted] = map_.try_emplace(std::string(tenant), std::move(handle));
  return {it->second, inserted};
}

TenantDBHandle TenantDBCache::LoadAndDelete(std::string_view tenant) {
  std::unique_lock lock(mu_);
  auto it = map_.find(tenant);
  if (it == map_.end()) return nullptr;
  // Moved out before the erase, so the caller takes over the map's reference. If it is the last
  // one, the handle is destroyed after the lock is released, not under it.
  TenantDBHandle h = std::move(it->second);
  map_.erase(it);
  return h;
}

std::vector<std::pair<std::string, TenantDBHandle>> TenantDBCache::Snapshot() const {
  std::shared_lock lock(mu_);
  // The copy is complete before the lock is released, and later changes to the map do not show in
  // it.
  return {map_.begin(), map_.end()};
}

// The static is created on first call, which C++ makes thread-safe. The four accessors differ only
// in which cache they own.
TenantDBCache& tenantDBReadPool() {
  static TenantDBCache c;
  return c;
}
TenantDBCache& tenantDBWritePool() {
  static TenantDBCache c;
  return c;
}
TenantDBCache& tenantTargetDBReadPool() {
  static TenantDBCache c;
  return c;
}
TenantDBCache& tenantTargetDBWritePool() {
  static TenantDBCache c;
  return c;
}

// The choice is made afresh on each call, so a tenant switches caches as soon as the map reports
// it moved. The references stay valid because the caches are statics.
TenantDBPools getDBPools(std::string_view tenant) {
  if (IsTenantMigratedFromMem(tenant)) return {tenantTargetDBReadPool(), tenantTargetDBWritePool()};
  return {tenantDBReadPool(), tenantDBWritePool()};
}

// Opening happens outside the cache lock, so a slow open does not block lookups for other tenants.
// The price is that two threads may both miss and both open, which LoadOrStore settles below.
TenantDBHandle DB(std::string_view tenant, OperationType op) {
  TenantDBPools pools = getDBPools(tenant);
  TenantDBCache& cache = op == Read ? pools.read : pools.write;
  // The usual path: no strategy is fetched and nothing is opened.
  if (TenantDBHandle h = cache.Load(tenant)) return h;
  auto strategy = GetConnectionStrategy();
  TenantDBHandle opened;
  if (IsTenantMigratedFromMem(tenant)) {
    // Operations still running on the source handles finish there.
    tenantDBReadPool().Delete(tenant);
    // Both source entries go, whichever operation was asked for, because neither may be handed out
    // again after the move. Deleting drops just the cache's reference and closes nothing.
    tenantDBWritePool().Delete(tenant);
    logging::globalLogger().Info("Opening tenant db as tenant user", "ClusterType", "target", "DB",
                                 strategy->GetTargetServerClusterID(), "tenant", tenant);
    opened = std::make_shared<const TenantDB>(strategy->OpenMigratedTenantDB(op, tenant));
  } else {
    opened = std::make_shared<const TenantDB>(strategy->OpenTenantDB(op, tenant));
  }
  // Passes a copy of opened, since the original is still needed for closing. If threads A and B
  // both miss and A stores first, B gets A's handle with inserted false and closes its own.
  auto [stored, inserted] = cache.LoadOrStore(tenant, opened);
  // The loser of a race has served nothing; its pool holds no connection.
  if (!inserted) (void)opened->Close();
  return stored;
}

// Looks at the caches alone and asks no database, so false means only that no handle is cached. A
// tenant that has just moved reads as false until DB opens a target handle.
bool isTenantCreatedQuick(std::string_view tenant) {
  TenantDBPools pools = getDBPools(tenant);
  return pools.read.Load(tenant) != nullptr || pools.write.Load(tenant) != nullptr;
}

void cleanupTenantDBPool(const lib::Context& ctx, std::string_view tenant) {
  logging::From(ctx).Info("Clean up tenant DB pool", "tenant", tenant);
  // Only the pair for the tenant's present side is touched; entries in the other pair stay.
  TenantDBPools pools = getDBPools(tenant);
  pools.read.Delete(tenant);
  pools.write.Delete(tenant);
}

// Unlike cleanupTenantDBPool, this also breaks handles that others still hold, since they share
// the closed pool.
void closeTenantDBPool(const lib::Context& ctx, std::string_view tenant) {
  const logging::Logger log = logging::From(ctx);
  log.Info("Close tenant DB pool", "tenant", tenant);
  TenantDBPools pools = getDBPools(tenant);
  for (TenantDBCache* cache : {&pools.read, &pools.write}) {
    // Taking the handle out of the map first means that two concurrent calls cannot close the same
    // entry twice, and that DB no longer hands it out.
    if (TenantDBHandle h = cache->LoadAndDelete(tenant)) {
      // A failed close is only logged, so the writer is still closed when the reader's close
      // fails.
      if (lib::Error err = h->Close()) log.Warn("Failed to close tenant DB pool", "error", err, "tenant", tenant);
    }
  }
}

sqlx::DB open(const sqlx::Database& database) { return GetConnectionStrategy()->OpenDB(database); }

sqlx::DB openTarget(const sqlx::Database& database) { return GetConnectionStrategy()->OpenTargetDB(database); }

// The tenant name doubles as the database name. The result is not cached, so the caller has to
// close it.
sqlx::DB OpenTenantDBasRoot(std::string_view tenant) {
  const sqlx::Database database{std::string(tenant), nullptr, cfg::Db.RootUser, cfg::Db.RootPassword};
  const logging::Logger log = logging::globalLogger();
  if (IsTenantMigratedFromMem(tenant)) {
    log.Info("Opening tenant db as root user", "ClusterType", "target", "DB", cfg::Cluster.TargetID, "tenant", tenant);
    return openTarget(database);
  }
  // Source and target exist as distinct clusters only in multi-cluster mode, so otherwise there is
  // nothing worth logging.
  if (cfg::Feature.MultiClusters) {
    log.Info("Opening tenant db as root user", "ClusterType", "source", "DB", cfg::Cluster.ID, "tenant", tenant);
  }
  return open(database);
}

sqlx::DB OpenServiceDB() {
  const sqlx::Database database = serviceDatabase("postgres");
  // In multi-cluster mode the server-wide databases live on the target cluster, whatever the state
  // of single tenants.
  return cfg::Feature.MultiClusters ? openTarget(database) : open(database);
}

sqlx::DB OpenServiceStateDB() {
  const sqlx::Database database = serviceDatabase(cfg::Db.AdminDb);
  return cfg::Feature.MultiClusters ? openTarget(database) : open(database);
}

std::shared_ptr<const sqlx::DB> adminDB() { return adminDBSlot.load(); }
std::shared_ptr<const sqlx::DB> serviceStateDB() { return serviceStateDBSlot.load(); }

lib::Error adminExec(const lib::Context& ctx, const sqlx::Command& cmd) {
  auto db = adminDB();
  // Happens when a statement runs before ServiceDatabaseConnect has filled the slot.
  if (!db) return noPool(ctx, "admin");
  return dbError(ctx, db->Exec(ctx, cmd));
}

lib::Error adminCommit(const lib::Context& ctx, const sqlx::CommandSet& set) {
  auto db = adminDB();
  if (!db) return noPool(ctx, "admin");
  return dbError(ctx, db->Commit(ctx, set));
}

lib::Error adminSelect(const lib::Context& ctx, const sqlx::Command& cmd, const sqlx::QueryCallback& callback) {
  auto db = adminDB();
  if (!db) return noPool(ctx, "admin");
  // The context carries the command by address, which works because cmd outlives the call.
  return dbError(ctx, db->Select(withQueryParameterCount(ctx, &cmd), cmd, callback));
}

lib::Error serviceStateExec(const lib::Context& ctx, const sqlx::Command& cmd) {
  auto db = serviceStateDB();
  if (!db) return noPool(ctx, "service-state");
  return dbError(ctx, db->Exec(ctx, cmd));
}

lib::Result<int64_t> serviceStateExecCount(const lib::Context& ctx, const sqlx::Command& cmd) {
  auto db = serviceStateDB();
  if (!db) return noPool(ctx, "service-state");
  auto n = db->ExecCount(ctx, cmd);
  // A count is returned only on success; a failure is mapped just as in serviceStateExec.
  if (!n) return dbError(ctx, n.error());
  return *n;
}

lib::Error serviceStateSelect(const lib::Context& ctx, const sqlx::Command& cmd, const sqlx::QueryCallback& callback) {
  auto db = serviceStateDB();
  if (!db) return noPool(ctx, "service-state");
  return dbError(ctx, db->Select(withQueryParameterCount(ctx, &cmd), cmd, callback));
}

lib::Error adminPing(const lib::Context& ctx) {
  auto db = adminDB();
  if (!db) return noPool(ctx, "admin");
  return dbError(ctx, db->Ping(ctx));
}

// Opens a pool for this one command and closes it whether or not the command succeeded. The error
// is taken first, so a failing close cannot hide it.
lib::Error adminExecAsTenant(const lib::Context& ctx, std::string_view tenant, const sqlx::Command& cmd) {
  auto strategy = GetConnectionStrategy();
  const sqlx::Database database = strategy->CreateTenantDatabase("postgres", tenant);
  sqlx::DB db = strategy->OpenAdminDBAsTenant(tenant, database);
  lib::Error err = dbError(ctx, db.Exec(ctx, cmd));
  (void)db.SQLDB()->Close();
  return err;
}

lib::Error ServiceDatabaseConnect(const lib::Context& ctx, const lib::runtime::Runtime& rt) {
  auto db = std::make_shared<const sqlx::DB>(OpenServiceDB());
  // Stored before the first ping, so adminDB() is set even when connecting fails, and the failed
  // pool can still be reached and closed.
  adminDBSlot.store(db);
  return connectWithRetries(ctx, rt, *db, "Waiting for service user", "Failed to ping service database");
}

lib::Error ServiceStateDatabaseConnect(const lib::Context& ctx, const lib::runtime::Runtime& rt) {
  auto db = std::make_shared<const sqlx::DB>(OpenServiceStateDB());
  serviceStateDBSlot.store(db);
  return connectWithRetries(ctx, rt, *db, "Waiting for service state database user",
                            "Failed to ping service state database", "database", cfg::Db.AdminDb);
}

}  // namespace ambry
