/*
 * Builds server records and per-tenant login descriptors from the global configuration and turns
 * them into pools, either for a cloud cluster with IAM tokens or for a fixed primary and replica
 * with local passwords. Control runs in three steps: SetConnectionStrategy installs a strategy,
 * initalizeAndReturnConnectionStrategy fills in its server records, and callers then fetch it with
 * GetConnectionStrategy and open pools. The Open and Create calls of the multi-tenant strategy
 * dereference those records, so the middle step has to come first. The process shares one atomic
 * strategy pointer and one chooser, both function-local statics.
 */
#include "ambry/db/connection_strategy.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ambry/query/statement.h"
#include "ambry/db/unrecoverable.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/secrets/local.h"
#include "ambry/db/single_tenant_connector.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/secrets/fetcher.h"

namespace ambry {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;

namespace {

using namespace std::chrono_literals;

// Both record builders below copy these two constants, so a change reaches multi-tenant and
// single-tenant pools alike.
constexpr std::chrono::seconds kConnectRetrySleep{2};
constexpr std::chrono::seconds kMaxConnLifetime{600};

// Chosen on the start-up path before requests are served; the multi-tenant
// strategy until then.
std::atomic<std::shared_ptr<DBConnectionStrategy>>& connectionStrategy() {
  // A function-local static is built on first use, which keeps it independent of the order in
  // which other globals are constructed. Each load hands out shared ownership, so a strategy
  // replaced by a store lives on until its last holder lets go.
  static std::atomic<std::shared_ptr<DBConnectionStrategy>> current{
      std::make_shared<AmbryServiceConnectionStrategy>()};
  return current;
}

connectionStrategyChooser& connectionOnce() {
  static connectionStrategyChooser chooser;
  return chooser;
}

// Adds one decimal digit at a time: "5432" goes 5, 54, 543, 5432. A non-digit anywhere gives 0, so
// "54a" is 0, and so is an empty string, for which the loop never runs.
int portNumber(std::string_view port) {
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}


// Fills in what the primary and replica records have in common. Host and port stay unset here and
// each caller adds its own pair; no ClusterID is set, because both endpoints are named outright in
// the configuration.
std::shared_ptr<sqlx::Server> singleTenantServer() {
  auto s = std::make_shared<sqlx::Server>();
  s->SSLMode = cfg::SingleTenantConf.SslMode;
  // A configured root certificate makes the driver verify the server.
  s->SSLRootCert = cfg::Db.SslRootCert;
  s->ConnectTimeout = std::chrono::seconds(cfg::Db.ConnectTimeout);
  s->ConnectRetries = static_cast<int>(cfg::Db.ConnectRetries);
  s->ConnectRetrySleep = kConnectRetrySleep;
  s->MaxConnLifetime = kMaxConnLifetime;
  return s;
}

}  // namespace

lib::Error DBConnectionStrategy::Initialize() {
  // Concurrent callers wait in call_once until the first has finished, so the read of
  // initializeErr_ below needs no lock. A returned error uses up the flag and is repeated to later
  // callers; an exception would not, and the next call would run the body again.
  std::call_once(initialized_, [this] { initializeErr_ = initialize(); });
  return initializeErr_;
}

// ---- server records ----

std::shared_ptr<sqlx::Server> buildDBServer(std::string_view clusterID) {
  auto s = std::make_shared<sqlx::Server>();
  const bool proxy = cfg::Feature.UseRDSProxy;
  s->Region = cfg::Cluster.Region;
  // Three shapes come out of this choice. With the proxy, ClusterID is blank and the proxy
  // endpoints are used, even if clusterID was "c1". Without it, an empty clusterID gives Primary =
  // Db.Host, while "c1" gives ClusterID "c1" and leaves both hosts blank. OpenDB and
  // openTenantDBOn later test whether ClusterID is empty, so a change here affects them too.
  s->ClusterID = proxy ? "" : std::string(clusterID);
  if (proxy) {
    s->Primary = cfg::Db.RDSProxyReadWrite;
    s->Replica = cfg::Db.RDSProxyReadOnly;
  } else if (clusterID.empty()) {
    s->Primary = cfg::Db.Host;
  }
  s->Port = cfg::Db.Port.empty() ? "5432" : cfg::Db.Port;
  s->SSLMode = cfg::Db.SslMode;
  s->SSLRootCert = cfg::Db.SslRootCert;
  s->ConnectTimeout = std::chrono::seconds(cfg::Db.ConnectTimeout);
  s->ConnectRetries = static_cast<int>(cfg::Db.ConnectRetries);
  s->ConnectRetrySleep = kConnectRetrySleep;
  s->MaxConnLifetime = kMaxConnLifetime;
  // Logging wins over the custom sizes: with both switches on, MaxIdleConns is -1 and MaxOpenConns
  // keeps its default. With both off, neither field is touched.
  if (cfg::Feature.LogDBConnectionInfo) {
    s->MaxIdleConns = -1;
  } else if (cfg::Feature.UseCustomConnectionPoolConfig) {
    s->MaxIdleConns = static_cast<int>(cfg::Db.MaxIdleConns);
    s->MaxOpenConns = static_cast<int>(cfg::Db.MaxOpenConns);
  }
  return s;
}

std::shared_ptr<sqlx::Server> GetSingleTenantPrimaryDBServer() {
  auto s = singleTenantServer();
  s->Primary = cfg::SingleTenantConf.PrimaryHost;
  s->Port = cfg::SingleTenantConf.PrimaryPort;
  return s;
}

std::shared_ptr<sqlx::Server> GetSingleTenantReplicaDBServer() {
  auto s = singleTenantServer();
  s->Replica = cfg::SingleTenantConf.ReplicaHost;
  s->Port = cfg::SingleTenantConf.ReplicaPort;
  return s;
}

// ---- multi-tenant ----

lib::Error AmbryServiceConnectionStrategy::initialize() {
  // The servers are built before the session is made, so after a failure dbServer_ is set while
  // awsSession_ is still empty. Whether a target server exists is settled here as well: turning
  // MultiClusters on later does not create one.
  dbServer_ = buildDBServer(cfg::Cluster.ID);
  if (cfg::Feature.MultiClusters) targetDBServer_ = buildDBServer(cfg::Cluster.TargetID);
  // Calling an empty std::function would throw std::bad_function_call, so a missing factory is
  // turned into an ordinary error first.
  if (!newSession_) return lib::errors::New("no cloud session available");
  lib::Result<std::shared_ptr<lib::sql::secrets::CloudSession>> s = newSession_();
  if (!s) return s.error();
  awsSession_ = std::move(*s);
  return {};
}

// Without the proxy the answer is Db.Host for reads and writes alike. With it, anything but Write
// takes the read-only endpoint, or the read-write one if that is blank: Primary "rw.proxy" and
// Replica "" give "rw.proxy" for a Read.
std::string AmbryServiceConnectionStrategy::getCredHost(const sqlx::Server& server, OperationType op) const {
  if (!cfg::Feature.UseRDSProxy) return cfg::Db.Host;
  if (op == Write) return server.Primary;
  return server.Replica.empty() ? server.Primary : server.Replica;
}

std::shared_ptr<lib::sql::secrets::Fetcher> AmbryServiceConnectionStrategy::iamFetcher(std::string_view host,
                                                                                      const sqlx::Server& server,
                                                                                      std::string_view user) const {
  // An RDS IAM token is signed for one host, port, region and user, which is why all four go in.
  // The session is passed as it stands, so Initialize must have succeeded before.
  return lib::sql::secrets::NewAWSFetcherWithDefaultCredProviders(awsSession_, "", host, portNumber(server.Port),
                                                                  server.Region, user);
}

sqlx::Database AmbryServiceConnectionStrategy::createTenantDatabaseForOperation(std::string_view database,
                                                                                std::string_view tenant,
                                                                                const sqlx::Server& server,
                                                                                OperationType op) {
  sqlx::Database d;
  d.User = secrets::GetTenantDBOwner(tenant, false);
  d.Database = std::string(database);
  // With local secrets the descriptor is finished here: no host is worked out, no token fetcher is
  // made and nothing is logged.
  if (cfg::LocalSecrets) {
    d.CredsFetcher = secrets::NewLocalFetcher(d.User);
    return d;
  }
  const std::string host = getCredHost(server, op);
  d.CredsFetcher = iamFetcher(host, server, d.User);
  logging::globalLogger().Info("Connecting to tenant DB using IAM Role credential", "tenant", tenant, "host", host,
                               "operation", String(op));
  return d;
}

sqlx::Database AmbryServiceConnectionStrategy::CreateTenantDatabase(std::string_view database,
                                                                    std::string_view tenant) {
  // targetDBServer_ is null unless MultiClusters was on during Initialize, and the next line
  // dereferences the choice, so a tenant may count as migrated only in such a process. Write is
  // passed because this signature carries no operation; behind the proxy the token is therefore
  // for the read-write endpoint.
  const auto& server = IsTenantMigratedFromMem(tenant) ? targetDBServer_ : dbServer_;
  return createTenantDatabaseForOperation(database, tenant, *server, Write);
}

sqlx::DB AmbryServiceConnectionStrategy::OpenDB(const sqlx::Database& database) {
  // The caller's descriptor is const, so the fetcher is set on a copy; one the caller supplied is
  // replaced.
  sqlx::Database d = database;
  if (cfg::LocalSecrets) {
    d.CredsFetcher = secrets::NewLocalFetcher(d.User);
  } else {
    d.CredsFetcher = iamFetcher(cfg::Feature.UseRDSProxy ? cfg::Db.RDSProxyReadWrite : cfg::Db.Host, *dbServer_, d.User);
  }
  return dbServer_->ClusterID.empty() ? dbServer_->Open(d) : dbServer_->OpenPrimary(d);
}

TenantDB AmbryServiceConnectionStrategy::openTenantDBOn(const std::shared_ptr<sqlx::Server>& server,
                                                        OperationType op, std::string_view tenant) {
  sqlx::Database d = createTenantDatabaseForOperation(tenant, tenant, *server, op);
  // A plain server record, with neither cluster nor proxy, has no Replica, so its reads go through
  // OpenPrimary just as writes do.
  const bool replica = op == Read && (!server->ClusterID.empty() || cfg::Feature.UseRDSProxy);
  return TenantDB(std::string(tenant), replica ? server->OpenReplica(d) : server->OpenPrimary(d));
}

TenantDB AmbryServiceConnectionStrategy::OpenTenantDB(OperationType op, std::string_view tenant) {
  if (cfg::Feature.MultiClusters) {
    logging::globalLogger().Info("Opening tenant db as tenant user", "ClusterType", "source", "DB",
                                 dbServer_->ClusterID, "tenant", tenant);
  }
  // Migration is not looked up here, unlike in CreateTenantDatabase: the source server is used
  // whichever tenant is named, and a caller that wants the target server calls
  // OpenMigratedTenantDB.
  return openTenantDBOn(dbServer_, op, tenant);
}

TenantDB AmbryServiceConnectionStrategy::OpenMigratedTenantDB(OperationType op, std::string_view tenant) {
  return openTenantDBOn(targetDBServer_, op, tenant);
}

sqlx::DB AmbryServiceConnectionStrategy::OpenAdminDBAsTenant(std::string_view tenant, const sqlx::Database& database) {
  const auto& server = IsTenantMigratedFromMem(tenant) ? targetDBServer_ : dbServer_;
  // The descriptor is used untouched, so the caller must already have filled in user and fetcher,
  // for instance through CreateTenantDatabase, which chooses the server by the same test.
  return server->OpenPrimary(database);
}

sqlx::DB AmbryServiceConnectionStrategy::OpenTargetDB(const sqlx::Database& database) {
  sqlx::Database d = database;
  d.CredsFetcher = iamFetcher(cfg::Db.TargetHost, *targetDBServer_, d.User);
  return targetDBServer_->OpenPrimary(d);
}

std::string AmbryServiceConnectionStrategy::GetTargetServerClusterID() {
  // Blank in two cases: there is no target server, or the proxy was on when its record was built,
  // which clears ClusterID.
  return targetDBServer_ ? targetDBServer_->ClusterID : std::string();
}

// ---- single-tenant ----

lib::Error SingleTenantConnectionStrategy::initialize() {
  primaryServer_ = GetSingleTenantPrimaryDBServer();
  replicaServer_ = GetSingleTenantReplicaDBServer();
  return {};
}

sqlx::Database SingleTenantConnectionStrategy::CreateTenantDatabase(std::string_view database,
                                                                    std::string_view tenant) {
  sqlx::Database d;
  d.Database = std::string(database);
  d.User = secrets::GetTenantDBOwner(tenant, true);
  // The local fetcher is used whatever cfg::LocalSecrets says; this strategy does not consult that
  // switch.
  d.CredsFetcher = secrets::NewLocalFetcher(d.User);
  return d;
}

sqlx::DB SingleTenantConnectionStrategy::OpenDB(const sqlx::Database& database) {
  sqlx::Database d = database;
  d.CredsFetcher = secrets::NewLocalFetcher(d.User);
  return openSingleTenantConnection(primaryServer_, d, false);
}

TenantDB SingleTenantConnectionStrategy::OpenTenantDB(OperationType op, std::string_view tenant) {
  // The descriptor comes from the installed strategy, not directly from this object, so it carries
  // a single-tenant role only while a SingleTenantConnectionStrategy is current.
  sqlx::Database d = getTenantDatabase(tenant, tenant);
  if (op == Read) return TenantDB(std::string(tenant), openSingleTenantConnection(replicaServer_, d, true));
  return TenantDB(std::string(tenant), openSingleTenantConnection(primaryServer_, d, false));
}

sqlx::DB SingleTenantConnectionStrategy::OpenAdminDBAsTenant(std::string_view tenant, const sqlx::Database& database) {
  (void)tenant;
  return openSingleTenantConnection(primaryServer_, database, false);
}

sqlx::DB SingleTenantConnectionStrategy::OpenTargetDB(const sqlx::Database& database) {
  (void)database;
  // unrecoverable does not come back to its caller, which is why this function and the two below
  // have no return statement.
  unrecoverable("OpenTargetDB called on SingleTenant deployment - version upgrade is not supported");
}

TenantDB SingleTenantConnectionStrategy::OpenMigratedTenantDB(OperationType op, std::string_view tenant) {
  (void)op;
  (void)tenant;
  unrecoverable("OpenMigratedTenantDB called on SingleTenant deployment - version upgrade is not supported");
}

std::string SingleTenantConnectionStrategy::GetTargetServerClusterID() {
  unrecoverable("GetTargetServerClusterID called on SingleTenant deployment - version upgrade is not supported");
}

// ---- choice ----

void connectionStrategyChooser::Choose(std::string_view option,
                                       const std::function<void(std::shared_ptr<DBConnectionStrategy>)>& install) {
  const logging::Logger log = logging::globalLogger();
  // Logged outside the guard, so calls that come too late to decide still leave a trace.
  log.Info("Setting connection strategy", "type", option);
  std::call_once(once_, [&] {
    // Documents travel as text to a single-tenant server, as bytes otherwise.
    if (option == "AmbryServiceConnection") {
      // The document mode is set before install, so nobody can pick up the new strategy while the
      // old mode is still in force.
      SetJsonParamsAsText(false);
      install(std::make_shared<AmbryServiceConnectionStrategy>());
    } else if (option == "SingleTenantConnection") {
      SetJsonParamsAsText(true);
      install(std::make_shared<SingleTenantConnectionStrategy>());
    } else {
      log.Error("Invalid Option", "Unknown connection option", "Type", option);
    }
  });
}

void SetConnectionStrategy(std::string_view option) {
  connectionOnce().Choose(option, setConnectionStrategyInstance);
}

lib::Result<std::shared_ptr<DBConnectionStrategy>> initalizeAndReturnConnectionStrategy() {
  // One load serves both steps: the strategy returned is the one that was initialized, even if
  // another is stored in between.
  std::shared_ptr<DBConnectionStrategy> s = connectionStrategy().load();
  if (lib::Error err = s->Initialize()) return err;
  return s;
}

std::shared_ptr<DBConnectionStrategy> GetConnectionStrategy() { return connectionStrategy().load(); }

void setConnectionStrategyInstance(std::shared_ptr<DBConnectionStrategy> strategy) {
  connectionStrategy().store(std::move(strategy));
}

sqlx::Database getTenantDatabase(std::string_view database, std::string_view tenant) {
  return GetConnectionStrategy()->CreateTenantDatabase(database, tenant);
}

}  // namespace ambry
