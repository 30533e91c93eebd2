// Database servers: the settings of one PostgreSQL server or managed cluster
// (endpoints, port, TLS, timeouts, retries, pool limits) and the databases
// opened on it. Each pool opened here dials through a cluster connector that
// picks the writer, the reader or one replica by key, discovers the
// endpoints of a managed cluster when they are not configured, fetches
// credentials and retries network failures (cluster_connector.h).
//
// Thread-safe: a Server is shared by every pool opened on it. Its settings
// are set before the first pool is opened and only read afterwards; the
// endpoints and the replica list are filled by discovery and written under
// mu, which is never held across a cloud call or a wait. Make a Server with
// std::make_shared (pools keep it alive).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/pg/settings.h"
#include "lib/sql/secrets/fetcher.h"
#include "lib/sql/sqlx/db.h"

namespace lib::sql::sqlx {

namespace detail {
struct discoveryFlight;
}  // namespace detail

// A database name with its credentials: fixed ones, or a fetcher whose
// answer replaces User and Password for each connection. Logged as
// {"database", "user"}; the password and the fetcher never are.
struct Database {
  std::string Database;
  std::shared_ptr<secrets::Fetcher> CredsFetcher;
  std::string User;
  std::string Password;
};

void AppendLogValue(std::string& out, const struct Database& d);

// Which endpoint a pool's connections use.
enum clusterMode : int {
  modeNoCluster = 0,     // Primary as configured, no discovery
  modePrimary = 1,       // Primary; discovered when empty
  modeReplica = 2,       // Replica; discovered when empty
  modeReplicaByKey = 3,  // one of the replicas, chosen by a key
};

// "NoCluster", "Primary", "Replica", "ReplicaByKey"; empty for other values.
std::string_view String(clusterMode m);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Guards discovery: Primary, Replica and replicas are written under it.
  mutable std::mutex mu;
  std::string Region;
  std::string Primary;  // writer endpoint host; filled by discovery when empty
  std::string Replica;  // reader endpoint host; filled by discovery when empty
  std::string ClusterID;
  std::string Port;
  std::string SSLMode;
  std::string SSLRootCert;
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds LockTimeout{0};
  std::chrono::nanoseconds StatementTimeout{0};
  int ConnectRetries = 0;  // retries after the first attempt
  std::chrono::nanoseconds ConnectRetrySleep{0};
  std::chrono::nanoseconds MaxConnLifetime{0};  // 0: the pool's default
  int MaxIdleConns = 0;                         // 0: the pool's default; negative: none
  int MaxOpenConns = 0;                         // applied only above 0
  std::vector<std::string> replicas;            // guarded by mu; sorted
  // The clock of the connect retries and of discovery; nullptr: the
  // process's runtime. It must outlive the pools.
  const lib::runtime::Runtime* runtime = nullptr;
  // The discoveries in progress, which concurrent dials share; guarded by mu.
  std::shared_ptr<detail::discoveryFlight> endpointsFlight;
  std::shared_ptr<detail::discoveryFlight> replicasFlight;

  // Pools over cluster connectors; no connection is made yet.
  DB Open(const struct Database& database);
  DB OpenPrimary(const struct Database& database);
  DB OpenReplica(const struct Database& database);
  DB OpenReplicaByKey(const struct Database& database, std::string_view key);

 private:
  DB openMode(clusterMode mode, const struct Database& database, std::string_view replicaKey);
};

// {"region", "primary", ..., "maxOpenConns"} with durations as integer
// nanoseconds; takes mu.
void AppendLogValue(std::string& out, const Server& s);
// The same object without taking mu (the caller holds it).
lib::json::Value serverJSONLocked(const Server& s);

// A DB over an existing pool.
DB OpenFromDB(std::shared_ptr<pg::Pool> pool);

// The connection settings in this order, each only when not empty (texts)
// or not zero (durations): dbname, user, password, host, port, sslmode,
// sslrootcert, connect_timeout (whole seconds), lock_timeout and
// statement_timeout (whole milliseconds; run-time parameters of the
// session). The database's fetcher is not used.
pg::Settings PostgresConnSettings(std::string_view host, const Server& server, std::string_view database,
                                  std::string_view user, std::string_view password);
// The same as a key=value text (conn_string.h quoting).
std::string PostgresConnString(std::string_view host, const Server& server, std::string_view database,
                               std::string_view user, std::string_view password);

// Applies the server's pool settings: lifetime when not 0, idle limit when
// not 0, open limit when above 0.
void applyPoolSettings(pg::Pool& pool, const Server& server);

}  // namespace lib::sql::sqlx
