/*
 * Opens single-tenant pools and dials their connections, repeating a dial once when the password
 * is rejected and can be refreshed. Opening picks the host under the server's lock, takes a secret
 * from the fetcher or the descriptor, and installs a driver connector before the pool exists,
 * because Connect uses the current connector at once. A connector built from refreshed credentials
 * replaces the current one only after it has connected. Writer connections carry the generation
 * read before their dial, and a role loss reported with that number advances the shared counter.
 */
#include "ambry/db/single_tenant_connector.h"

#include <chrono>
#include <mutex>

#include "ambry/cfg/config.h"
#include "ambry/db/failover.h"
#include "ambry/secrets/local.h"
#include "ambry/db/unrecoverable.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/conn_string.h"

namespace ambry {

namespace logging = lib::observability::logging;
namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;

singleTenantConnector::singleTenantConnector(std::shared_ptr<sqlx::Server> server, sqlx::Database database,
                                             std::string host, bool vyxWriter, connectorFactoryFunc connectorFactory)
    : connectorFactory_(std::move(connectorFactory)),
      server_(std::move(server)),
      database_(std::move(database)),
      host_(std::move(host)),
      vyxWriter_(vyxWriter) {}

// The port, SSL and timeout values are read from the shared server object at each call, so a later
// change shows in the next settings, while the host stays the one fixed at construction.
pg::Settings singleTenantConnector::connectionSettings(std::string_view user, std::string_view password) const {
  pg::Settings out;
  auto add = [&out](std::string_view key, std::string_view value) {
    if (!value.empty()) out.push_back({std::string(key), std::string(value)});
  };
  add("host", host_);
  add("port", server_->Port);
  add("dbname", database_.Database);
  add("user", user);
  add("password", password);
  add("sslmode", server_->SSLMode);
  add("sslrootcert", server_->SSLRootCert);
  // The cast drops fractions: 1.5 s becomes 1, and a timeout below one second becomes 0 and is
  // left out just like an unset one.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(server_->ConnectTimeout).count();
  if (seconds > 0) add("connect_timeout", std::to_string(seconds));
  add("binary_parameters", "yes");
  return out;
}

std::string singleTenantConnector::connectionString(std::string_view user, std::string_view password) const {
  return sqlx::FormatConnString(connectionSettings(user, password));
}

lib::Result<std::shared_ptr<pg::Connector>> singleTenantConnector::newConnector(std::string_view user,
                                                                                std::string_view password) const {
  pg::Settings settings = connectionSettings(user, password);
  if (connectorFactory_) return connectorFactory_(settings);
  // The driver's own check of the keyword/value arrays it will be given.
  lib::Result<pg::LibpqParams> params = pg::ToLibpqParams(settings);
  // The converted arrays are not used further; converting here makes bad settings, such as a
  // database name with a 0 byte, fail now instead of at the first dial.
  if (!params) return params.error();
  return std::shared_ptr<pg::Connector>(std::make_shared<pg::SettingsConnector>(std::move(settings)));
}

void singleTenantConnector::setConnector(std::shared_ptr<pg::Connector> connector) {
  std::unique_lock lock(connectorMu_);
  connector_ = std::move(connector);
}

std::shared_ptr<pg::Connector> singleTenantConnector::currentConnector() const {
  // The returned shared_ptr keeps the connector alive for a dial in progress even if another task
  // replaces it meanwhile.
  std::shared_lock lock(connectorMu_);
  return connector_;
}

bool singleTenantConnector::shouldRefreshCredentials(const lib::Error& err) const {
  // The cast of a null fetcher is null too, so a descriptor with a fixed password also ends here.
  if (dynamic_cast<secrets::RefreshableFetcher*>(database_.CredsFetcher.get()) == nullptr) return false;
  // Walks down the wrapped causes, so a PostgreSQL error is found under added context; one that
  // does not match does not stop the search.
  for (const lib::Error* e = &err; e != nullptr && *e; e = e->Unwrap()) {
    const auto* pgErr = dynamic_cast<const pg::PgError*>(e->failure());
    if (pgErr == nullptr) continue;
    if (pgErr->Code() == "28P01") return true;
    // 08P01 is the general protocol violation code, so the message must match exactly, letter case
    // included.
    if (pgErr->Code() == "08P01" && pgErr->ServerMessage() == "SASL authentication failed") return true;
  }
  return false;
}

// Call only after shouldRefreshCredentials returned true: the fetcher is used here without another
// check of its type.
lib::Result<lib::sql::secrets::Secret> singleTenantConnector::refreshCredentials(const lib::Context& ctx) const {
  auto* fetcher = dynamic_cast<secrets::RefreshableFetcher*>(database_.CredsFetcher.get());
  lib::Context c = ctx;
  lib::CancelFunc cancel;
  const bool limited = server_->ConnectTimeout.count() > 0;
  if (limited) std::tie(c, cancel) = lib::WithTimeout(ctx, server_->ConnectTimeout);
  lib::Result<lib::sql::secrets::Secret> s = fetcher->Refresh(c);
  if (limited) cancel();
  if (!s) return lib::errors::Errorf("failed to refresh single-tenant PostgreSQL credentials: %w", s.error());
  return s;
}

pg::Conn singleTenantConnector::wrapConnection(pg::Conn conn, uint64_t generation) {
  if (!conn || !vyxWriter_) return conn;
  // shared_from_this requires that a shared_ptr already owns this connector, as in
  // openSingleTenantConnection; on a stack object it throws.
  conn.SetHooks(std::make_shared<failoverAwareConn>(shared_from_this(), generation));
  return conn;
}

lib::Result<pg::Conn> singleTenantConnector::Connect(const lib::Context& ctx) {
  // Read before dialling: if the counter moves from 0 to 1 during the dial, the connection is
  // tagged 0 and counts as stale, though it may have reached the old writer.
  const uint64_t generation = writerGeneration_.load();
  lib::Result<pg::Conn> conn = currentConnector()->Connect(ctx);
  if (conn) return wrapConnection(std::move(*conn), generation);
  if (!shouldRefreshCredentials(conn.error())) return conn.error();

  const logging::Logger log = logging::globalLogger();
  log.Info("Refreshing PostgreSQL credentials after authentication failure");
  lib::Result<lib::sql::secrets::Secret> creds = refreshCredentials(ctx);
  if (!creds) return creds.error();
  lib::Result<std::shared_ptr<pg::Connector>> fresh = newConnector(creds->Username, creds->Password);
  if (!fresh) return lib::errors::Errorf("failed to create refreshed single-tenant PostgreSQL connector: %w", fresh.error());
  lib::Result<pg::Conn> retried = (*fresh)->Connect(ctx);
  if (!retried) return retried.error();
  // Stored only after a successful dial, so a wrong refreshed password leaves the old connector in
  // place and the next refused dial refreshes again. Tasks refused at the same time may each
  // refresh; the last one to store wins.
  setConnector(std::move(*fresh));
  log.Info("Refreshed PostgreSQL credentials and connector");
  return wrapConnection(std::move(*retried), generation);
}

void singleTenantConnector::invalidateWriterGeneration(uint64_t generation, const lib::Error& err) {
  if (!vyxWriter_ || !isPostgresWriterRoleLoss(err)) return;
  uint64_t expected = generation;
  // When two connections of generation 0 report a loss, the first moves the counter to 1 and the
  // second finds 1 instead of 0, so it returns without a second advance or warning.
  if (!writerGeneration_.compare_exchange_strong(expected, generation + 1)) return;
  logging::globalLogger().Warn("Invalidating stale Ambry-Vyx PostgreSQL writer connections after role loss", "error",
                               err, "generation", generation);
}

sqlx::DB openSingleTenantConnection(const std::shared_ptr<sqlx::Server>& server, const sqlx::Database& descriptor,
                                    bool useReplica, connectorFactoryFunc connectorFactory) {
  std::string host;
  {
    std::lock_guard lock(server->mu);
    host = server->Primary;
    if (useReplica && !server->Replica.empty()) host = server->Replica;
  }
  std::string user = descriptor.User;
  std::string password = descriptor.Password;
  if (descriptor.CredsFetcher != nullptr) {
    // The background context keeps this fetch independent of any request's deadline or
    // cancellation.
    lib::Result<lib::sql::secrets::Secret> s = descriptor.CredsFetcher->Fetch(lib::Context::Background());
    if (!s) unrecoverable(lib::errors::Errorf("failed to fetch Vyx credentials: %w", s.error()));
    user = s->Username;
    password = s->Password;
  }
  // Only pools on the primary with ZurnK off get failover hooks; a replica is read-only by nature,
  // so its write errors say nothing about a lost role.
  const bool vyxWriter = !cfg::SingleTenantConf.ZurnK && !useReplica;
  auto connector = std::make_shared<singleTenantConnector>(server, descriptor, std::move(host), vyxWriter,
                                                           std::move(connectorFactory));
  lib::Result<std::shared_ptr<pg::Connector>> driver = connector->newConnector(user, password);
  if (!driver) unrecoverable(lib::errors::Errorf("failed to create Vyx connector: %w", driver.error()));
  connector->setConnector(std::move(*driver));
  std::shared_ptr<pg::Pool> pool = pg::Pool::Open(connector);
  sqlx::applyPoolSettings(*pool, *server);
  return sqlx::DB(std::move(pool));
}

}  // namespace ambry
