/*
 * Builds connection pools from a server's settings and a database, and renders both as JSON for
 * the log. The four public open calls differ only in the mode and key they pass to openMode, which
 * puts a cluster connector under a new pool, applies the pool limits and wraps the pool in a DB.
 * The connection string is formatted from the same settings list that callers can take directly,
 * so the two cannot drift apart.
 */
#include "lib/sql/sqlx/server.h"

#include "lib/json/value.h"
#include "lib/sql/sqlx/cluster_connector.h"
#include "lib/sql/sqlx/conn_string.h"

namespace lib::sql::sqlx {

void AppendLogValue(std::string& out, const struct Database& d) {
  lib::json::Value v(lib::json::Object{});
  v.Set("database", d.Database);
  v.Set("user", d.User);
  out.append(lib::json::Serialize(v));
}

std::string_view String(clusterMode m) {
  switch (m) {
    case modeNoCluster:
      return "NoCluster";
    case modePrimary:
      return "Primary";
    case modeReplica:
      return "Replica";
    case modeReplicaByKey:
      return "ReplicaByKey";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can warn when a mode is added without a name.
  return "";
}

DB Server::Open(const struct Database& database) { return openMode(modeNoCluster, database, ""); }
DB Server::OpenPrimary(const struct Database& database) { return openMode(modePrimary, database, ""); }
DB Server::OpenReplica(const struct Database& database) { return openMode(modeReplica, database, ""); }
DB Server::OpenReplicaByKey(const struct Database& database, std::string_view key) {
  return openMode(modeReplicaByKey, database, key);
}

// The server must already be owned by a shared_ptr: shared_from_this throws std::bad_weak_ptr for
// one on the stack. The connector gets its own string of the key, so the caller's view need not
// outlive the call.
DB Server::openMode(clusterMode mode, const struct Database& database, std::string_view replicaKey) {
  const lib::runtime::Runtime& rt = runtime != nullptr ? *runtime : lib::runtime::Default();
  std::shared_ptr<pg::Pool> pool =
      pg::Pool::Open(newClusterConnector(mode, shared_from_this(), database, std::string(replicaKey), rt));
  applyPoolSettings(*pool, *this);
  return DB(std::move(pool), rt);
}

void applyPoolSettings(pg::Pool& pool, const Server& server) {
  if (server.MaxConnLifetime.count() != 0) pool.SetConnMaxLifetime(server.MaxConnLifetime);
  // A negative idle limit reaches the pool, while the open limit below is passed on only above 0,
  // so -1 there leaves the pool's default.
  if (server.MaxIdleConns != 0) pool.SetMaxIdleConns(server.MaxIdleConns);
  if (server.MaxOpenConns > 0) pool.SetMaxOpenConns(server.MaxOpenConns);
}

lib::json::Value serverJSONLocked(const Server& s) {
  lib::json::Value v(lib::json::Object{});
  v.Set("region", s.Region);
  v.Set("primary", s.Primary);
  v.Set("replica", s.Replica);
  v.Set("clusterID", s.ClusterID);
  v.Set("port", s.Port);
  v.Set("sslMode", s.SSLMode);
  v.Set("sslRootCert", s.SSLRootCert);
  v.Set("connectTimeout", static_cast<int64_t>(s.ConnectTimeout.count()));
  v.Set("lockTimeout", static_cast<int64_t>(s.LockTimeout.count()));
  v.Set("statementTimeout", static_cast<int64_t>(s.StatementTimeout.count()));
  v.Set("connectRetries", s.ConnectRetries);
  v.Set("connectRetrySleep", static_cast<int64_t>(s.ConnectRetrySleep.count()));
  v.Set("maxConnLifetime", static_cast<int64_t>(s.MaxConnLifetime.count()));
  v.Set("maxIdleConns", s.MaxIdleConns);
  v.Set("maxOpenConns", s.MaxOpenConns);
  return v;
}

void AppendLogValue(std::string& out, const Server& s) {
  // std::mutex is not recursive, so a caller that already holds mu must use serverJSONLocked
  // instead; locking again here would be undefined behaviour, in practice a hang.
  std::lock_guard lock(s.mu);
  out.append(lib::json::Serialize(serverJSONLocked(s)));
}

DB OpenFromDB(std::shared_ptr<pg::Pool> pool) { return DB(std::move(pool)); }

pg::Settings PostgresConnSettings(std::string_view host, const Server& server, std::string_view database,
                                  std::string_view user, std::string_view password) {
  pg::Settings out;
  auto text = [&out](std::string_view key, std::string_view value) {
    if (!value.empty()) out.push_back({std::string(key), std::string(value)});
  };
  text("dbname", database);
  text("user", user);
  text("password", password);
  text("host", host);
  text("port", server.Port);
  text("sslmode", server.SSLMode);
  text("sslrootcert", server.SSLRootCert);
  using std::chrono::duration_cast;
  if (server.ConnectTimeout.count() != 0) {
    // duration_cast drops the fraction, so 2500 ms is sent as 2.
    out.push_back({"connect_timeout",
                   std::to_string(duration_cast<std::chrono::seconds>(server.ConnectTimeout).count())});
  }
  if (server.LockTimeout.count() != 0) {
    out.push_back(
        {"lock_timeout", std::to_string(duration_cast<std::chrono::milliseconds>(server.LockTimeout).count())});
  }
  if (server.StatementTimeout.count() != 0) {
    out.push_back({"statement_timeout",
                   std::to_string(duration_cast<std::chrono::milliseconds>(server.StatementTimeout).count())});
  }
  return out;
}

std::string PostgresConnString(std::string_view host, const Server& server, std::string_view database,
                               std::string_view user, std::string_view password) {
  return FormatConnString(PostgresConnSettings(host, server, database, user, password));
}

}  // namespace lib::sql::sqlx
