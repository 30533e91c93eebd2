// The connector of single-tenant pools: it dials the endpoint chosen when the
// pool was opened with the credentials fetched then, and after a dial refused
// for a bad password asks the fetcher for the password anew, dials once more
// and keeps the refreshed settings for later dials. Connections of writer
// pools get writer-failover hooks (failover.h).
// Connection values reach libpq as keyword/value arrays; the key=value text
// is only rendered for logs and tests.
// Thread-safe: the pool calls Connect from many tasks at once; the current
// driver connector is read under a shared lock and replaced under the
// exclusive one, dialling happens outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/settings.h"
#include "lib/sql/sqlx/db.h"
#include "lib/sql/sqlx/server.h"

namespace ambry {

// Makes a driver connector for connection settings, or refuses them.
using connectorFactoryFunc =
    std::function<lib::Result<std::shared_ptr<lib::sql::pg::Connector>>(const lib::sql::pg::Settings& settings)>;

class singleTenantConnector : public lib::sql::pg::Connector,
                              public std::enable_shared_from_this<singleTenantConnector> {
 public:
  singleTenantConnector(std::shared_ptr<lib::sql::sqlx::Server> server, lib::sql::sqlx::Database database,
                        std::string host, bool vyxWriter, connectorFactoryFunc connectorFactory = nullptr);

  lib::Result<lib::sql::pg::Conn> Connect(const lib::Context& ctx) override;

  // host, port, dbname, user, password, sslmode, sslrootcert,
  // connect_timeout (whole seconds, above 0) and binary_parameters=yes; empty
  // values are left out.
  lib::sql::pg::Settings connectionSettings(std::string_view user, std::string_view password) const;
  // The same as key=value text.
  std::string connectionString(std::string_view user, std::string_view password) const;
  // The factory's connector, else the driver's; settings the driver refuses
  // give its error.
  lib::Result<std::shared_ptr<lib::sql::pg::Connector>> newConnector(std::string_view user,
                                                                     std::string_view password) const;
  // Makes the connector current (pool opening).
  void setConnector(std::shared_ptr<lib::sql::pg::Connector> connector);

  // True for a bad-password refusal when the fetcher can refresh.
  bool shouldRefreshCredentials(const lib::Error& err) const;
  // Advances the writer generation from generation once, for a role loss.
  void invalidateWriterGeneration(uint64_t generation, const lib::Error& err);

  uint64_t writerGeneration() const { return writerGeneration_.load(); }
  bool vyxWriter() const { return vyxWriter_; }
  const std::string& host() const { return host_; }

 private:
  std::shared_ptr<lib::sql::pg::Connector> currentConnector() const;
  lib::Result<lib::sql::secrets::Secret> refreshCredentials(const lib::Context& ctx) const;
  lib::sql::pg::Conn wrapConnection(lib::sql::pg::Conn conn, uint64_t generation);

  mutable std::shared_mutex connectorMu_;
  std::shared_ptr<lib::sql::pg::Connector> connector_;  // guarded by connectorMu_
  const connectorFactoryFunc connectorFactory_;
  const std::shared_ptr<lib::sql::sqlx::Server> server_;
  const lib::sql::sqlx::Database database_;
  const std::string host_;
  const bool vyxWriter_;
  std::atomic<uint64_t> writerGeneration_{0};
};

// Opens a pool over a new single-tenant connector: the server's primary host,
// or with useReplica its replica host when it has one; credentials from the
// descriptor's fetcher when it has one. A failed fetch ("failed to fetch Vyx
// credentials: %w") or refused settings ("failed to create Vyx connector:
// %w") are unrecoverable (unrecoverable.h): during start-up the process ends
// with the message on standard error; on a request path the request gets the
// panic answer. No connection is made here.
lib::sql::sqlx::DB openSingleTenantConnection(const std::shared_ptr<lib::sql::sqlx::Server>& server,
                                              const lib::sql::sqlx::Database& descriptor, bool useReplica,
                                              connectorFactoryFunc connectorFactory = nullptr);

}  // namespace ambry
