// DBConnectionStrategy: how the service reaches its databases (which server
// a pool talks to, which role a tenant's pool logs in as, where that role's
// credentials come from). Exactly one strategy is current in the process,
// chosen once at start by option name: the multi-tenant cloud strategy
// (current before any choice) or the single-tenant strategy of sidecar
// operation. The pool cache, the tenant handles and the tenant catalog go
// through it.
// Thread-safe: the choice runs under a once-only guard. Start-up then runs
// the strategy's Initialize once (initalizeAndReturnConnectionStrategy),
// before any other task can reach the strategy: the fields it writes exist
// before any reader and are only read afterwards, without locks.
// GetConnectionStrategy never runs it again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ambry/db/tenant_db.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/sql/secrets/credentials.h"
#include "lib/sql/sqlx/db.h"
#include "lib/sql/sqlx/server.h"

namespace ambry {

class DBConnectionStrategy {
 public:
  virtual ~DBConnectionStrategy() = default;

  // Builds what the strategy needs (its servers and, multi-tenant, the cloud
  // session). Runs once: later calls change nothing and return the first
  // call's outcome. A failure ends start-up.
  lib::Error Initialize();

  // The descriptor that connects as the tenant's role to the named database.
  virtual lib::sql::sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view tenant) = 0;
  virtual std::string GetTargetServerClusterID() = 0;
  virtual bool IsSingleTenant() = 0;
  // None of the Open operations connects: a pool dials on first use.
  virtual lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view tenant, const lib::sql::sqlx::Database& database) = 0;
  virtual lib::sql::sqlx::DB OpenDB(const lib::sql::sqlx::Database& database) = 0;
  virtual TenantDB OpenMigratedTenantDB(OperationType op, std::string_view tenant) = 0;
  virtual lib::sql::sqlx::DB OpenTargetDB(const lib::sql::sqlx::Database& database) = 0;
  virtual TenantDB OpenTenantDB(OperationType op, std::string_view tenant) = 0;

 protected:
  // The body of Initialize, run once.
  virtual lib::Error initialize() = 0;

 private:
  std::once_flag initialized_;
  lib::Error initializeErr_;  // written once, inside initialized_
};

// Makes the cloud session of the multi-tenant strategy (the cloud client
// layer's default configuration and credential chain).
using CloudSessionFactory = std::function<lib::Result<std::shared_ptr<lib::sql::secrets::CloudSession>>()>;

// The multi-tenant cloud strategy: tenant roles "ambry_tenant_<tenant>" with
// IAM tokens (or the local password with local secrets), on the service's
// cluster or, for migrated tenants, the target cluster.
class AmbryServiceConnectionStrategy : public DBConnectionStrategy {
 public:
  // newSession: how Initialize makes the cloud session; without one,
  // Initialize fails for want of a session.
  explicit AmbryServiceConnectionStrategy(CloudSessionFactory newSession = nullptr)
      : newSession_(std::move(newSession)) {}

  lib::sql::sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view tenant) override;
  std::string GetTargetServerClusterID() override;
  bool IsSingleTenant() override { return false; }
  lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view tenant, const lib::sql::sqlx::Database& database) override;
  lib::sql::sqlx::DB OpenDB(const lib::sql::sqlx::Database& database) override;
  TenantDB OpenMigratedTenantDB(OperationType op, std::string_view tenant) override;
  lib::sql::sqlx::DB OpenTargetDB(const lib::sql::sqlx::Database& database) override;
  TenantDB OpenTenantDB(OperationType op, std::string_view tenant) override;

  // The descriptor of a tenant role for an operation on server.
  lib::sql::sqlx::Database createTenantDatabaseForOperation(std::string_view database, std::string_view tenant,
                                                            const lib::sql::sqlx::Server& server, OperationType op);
  const std::shared_ptr<lib::sql::sqlx::Server>& dbServer() const { return dbServer_; }
  const std::shared_ptr<lib::sql::sqlx::Server>& targetDBServer() const { return targetDBServer_; }

 protected:
  // Builds the servers and makes the cloud session; returns the failure to
  // make it.
  lib::Error initialize() override;

 private:
  TenantDB openTenantDBOn(const std::shared_ptr<lib::sql::sqlx::Server>& server, OperationType op,
                          std::string_view tenant);
  std::string getCredHost(const lib::sql::sqlx::Server& server, OperationType op) const;
  std::shared_ptr<lib::sql::secrets::Fetcher> iamFetcher(std::string_view host, const lib::sql::sqlx::Server& server,
                                                         std::string_view user) const;

  const CloudSessionFactory newSession_;
  // Absent until Initialize, which writes them before any reader exists;
  // read-only afterwards.
  std::shared_ptr<lib::sql::sqlx::Server> dbServer_;
  std::shared_ptr<lib::sql::sqlx::Server> targetDBServer_;
  std::shared_ptr<lib::sql::secrets::CloudSession> awsSession_;
};

// The single-tenant strategy: tenant roles "<tenant>.vyx" (".zurnk" in
// container-platform mode) with the local password, writer pools on the
// primary endpoint, reader pools on the replica endpoint.
class SingleTenantConnectionStrategy : public DBConnectionStrategy {
 public:
  lib::sql::sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view tenant) override;
  // Unrecoverable (unrecoverable.h): version upgrades are not supported
  // here; during start-up the process ends with the message on standard
  // error, on a request path the request gets the panic answer.
  std::string GetTargetServerClusterID() override;
  bool IsSingleTenant() override { return true; }
  lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view tenant, const lib::sql::sqlx::Database& database) override;
  lib::sql::sqlx::DB OpenDB(const lib::sql::sqlx::Database& database) override;
  // Unrecoverable, as GetTargetServerClusterID.
  TenantDB OpenMigratedTenantDB(OperationType op, std::string_view tenant) override;
  // Unrecoverable, as GetTargetServerClusterID.
  lib::sql::sqlx::DB OpenTargetDB(const lib::sql::sqlx::Database& database) override;
  TenantDB OpenTenantDB(OperationType op, std::string_view tenant) override;

  const std::shared_ptr<lib::sql::sqlx::Server>& primaryServer() const { return primaryServer_; }
  const std::shared_ptr<lib::sql::sqlx::Server>& replicaServer() const { return replicaServer_; }

 protected:
  lib::Error initialize() override;

 private:
  // Absent until Initialize, which writes them before any reader exists;
  // read-only afterwards.
  std::shared_ptr<lib::sql::sqlx::Server> primaryServer_;
  std::shared_ptr<lib::sql::sqlx::Server> replicaServer_;
};

// Server records of the strategies, from the configuration.
std::shared_ptr<lib::sql::sqlx::Server> buildDBServer(std::string_view clusterID);
std::shared_ptr<lib::sql::sqlx::Server> GetSingleTenantPrimaryDBServer();
std::shared_ptr<lib::sql::sqlx::Server> GetSingleTenantReplicaDBServer();

// The once-only choice by option name: "AmbryServiceConnection" or
// "SingleTenantConnection". Every call logs "Setting connection strategy";
// only the first decides, also when its name is unknown (logged at error
// level, nothing installed).
class connectionStrategyChooser {
 public:
  void Choose(std::string_view option, const std::function<void(std::shared_ptr<DBConnectionStrategy>)>& install);

 private:
  std::once_flag once_;
};

// The process-wide choice.
void SetConnectionStrategy(std::string_view option);

// The current strategy. Does not run Initialize: start-up has run it.
std::shared_ptr<DBConnectionStrategy> GetConnectionStrategy();
// Start-up, after the choice and before the service database is opened:
// runs Initialize of the current strategy and returns the strategy, or
// Initialize's failure (fatal to start-up).
lib::Result<std::shared_ptr<DBConnectionStrategy>> initalizeAndReturnConnectionStrategy();
// Makes strategy the current one, bypassing the choice (tests). The caller
// initializes it when it needs that.
void setConnectionStrategyInstance(std::shared_ptr<DBConnectionStrategy> strategy);

// The current strategy's descriptor for the tenant's role on the database.
lib::sql::sqlx::Database getTenantDatabase(std::string_view database, std::string_view tenant);

}  // namespace ambry

