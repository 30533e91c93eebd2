// The pool's connection factory for a Server: before each connection it
// checks the mode (discovering endpoints or replicas), picks the endpoint,
// fetches credentials, dials and retries network failures up to
// ConnectRetries times. Every attempt series runs inside the operation
// observer as the sqlx operation "connect".
// Thread-safe: pools call Connect from many tasks at once. A server runs one
// discovery of each kind at a time: dials that need it meanwhile wait for
// its outcome, each within its own context. The server's lock only guards
// its fields; no cloud call, credentials fetch or wait happens under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/sqlx/rds_client.h"
#include "lib/sql/sqlx/server.h"

namespace lib::sql::sqlx {

struct dbCluster {
  std::string endpoint;
  std::string readerEndpoint;
  std::string primaryID;
};

struct dbInstance {
  std::string status;
  std::string id;
  std::string address;
  bool available() const { return status == "available"; }
};

class clusterConnector : public pg::Connector {
 public:
  // rt: the clock of the retry waits; it must outlive the connector.
  clusterConnector(clusterMode mode, std::shared_ptr<Server> server, struct Database database,
                   std::string replicaKey, const runtime::Runtime& rt);

  Result<pg::Conn> Connect(const Context& ctx) override;

  // The endpoint host for the mode; by key, the replica at
  // (uint32Hash(key) + offset) mod the replica count. An empty replica list
  // is an error; an unknown mode ends the process.
  Result<std::string> endpoint(uint32_t offset) const;
  // Discovers what the mode needs and has not got yet.
  Error checkMode(const Context& ctx) const;

 private:
  Result<pg::Conn> connect(const Context& ctx) const;

  const clusterMode mode_;
  const std::shared_ptr<Server> server_;
  const struct Database database_;
  const std::string replicaKey_;
  const runtime::Runtime& runtime_;
};

std::shared_ptr<clusterConnector> newClusterConnector(clusterMode mode, std::shared_ptr<Server> server,
                                                      struct Database database, std::string replicaKey = "",
                                                      const runtime::Runtime& rt = runtime::Default());

// 32-bit FNV-1a of the key's bytes.
uint32_t uint32Hash(std::string_view key);

// Discovery steps. Each runs once at a time per server: a caller that finds
// the same step in progress waits for its outcome (or for its own ctx).
// Fills the endpoints unless both are set.
Error getClusterEndpointsLocked(const Context& ctx, Server& server, const runtime::Runtime& rt);
// Fills the replica list when it is empty.
Error getReplicasLocked(const Context& ctx, Server& server, const runtime::Runtime& rt);
// Refreshes the replica list; after a failure the old list stays.
Error updateReplicas(const Context& ctx, Server& server, const runtime::Runtime& rt);
Result<dbCluster> getCluster(const Context& ctx, std::string_view region, std::string_view clusterID);
Result<std::vector<dbInstance>> getDBInstances(const Context& ctx, std::string_view region,
                                               std::string_view clusterID);
// The available instances other than the writer, addresses sorted.
Result<std::vector<std::string>> getReplicas(const Context& ctx, std::string_view region,
                                             std::string_view clusterID);

}  // namespace lib::sql::sqlx
