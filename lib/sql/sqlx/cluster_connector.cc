#include "lib/sql/sqlx/cluster_connector.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "lib/context/io_thread.h"
#include "lib/errors/error.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/tracing/tracer.h"
#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/sqlx/observe.h"

namespace lib::sql::sqlx {

namespace logging = lib::observability::logging;
namespace tracing = lib::observability::tracing;

namespace detail {
// One discovery in progress; its outcome is handed to the callers waiting.
struct discoveryFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Error err;          // guarded by mu
};
}  // namespace detail

namespace {

std::mutex factoryMu;
RdsClientFactory rdsFactory;  // guarded by factoryMu

// The attempts of endpoint discovery and the wait between them.
constexpr int kClusterAttempts = 4;
constexpr std::chrono::seconds kClusterRetrySleep{5};

Result<std::shared_ptr<RdsClient>> newRdsClient(std::string_view region) {
  RdsClientFactory f;
  {
    std::lock_guard lock(factoryMu);
    f = rdsFactory;
  }
  if (!f) return errors::New("rds: no client for the managed database service is installed");
  return f(region);
}

std::string durationMS(const runtime::Runtime& rt, runtime::SteadyTime start) {
  const auto d = rt.Now() - start;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// The concrete type of a failure, for the "type" log field.
std::string typeName(const Error& err) {
  if (!err) return "<nil>";
  if (err.failure() == nullptr) return "error";
  if (dynamic_cast<const pg::PgError*>(err.failure()) != nullptr) return "*pg.PgError";
  if (dynamic_cast<const pg::NetError*>(err.failure()) != nullptr) return "*pg.NetError";
  if (dynamic_cast<const RdsServiceError*>(err.failure()) != nullptr) return "*sqlx.RdsServiceError";
  if (dynamic_cast<const errors::WrappedFailure*>(err.failure()) != nullptr) return "*errors.wrapError";
  return "*errors.errorString";
}

// The system-call failures a dial reports by their strerror text.
bool isSyscallCause(std::string_view cause, bool* timeout) {
  static const int kErrnos[] = {ECONNREFUSED, ECONNRESET, ECONNABORTED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH,
                                EHOSTDOWN,    ENETDOWN,   EADDRNOTAVAIL, EPIPE,     ENOENT,       EACCES};
  for (int e : kErrnos) {
    if (cause == std::strerror(e)) {
      *timeout = e == ETIMEDOUT;
      return true;
    }
  }
  return false;
}

// Logs a failed attempt; true when another attempt may succeed.
bool logError(const logging::Logger& log, const Error& err) {
  if (const pg::NetError* net = err.As<pg::NetError>()) {
    bool timeout = false;
    if (isSyscallCause(net->Cause(), &timeout)) {
      log.Info("Database connect syscall error", "error", net->Cause(), "timeout", timeout);
    } else if (net->Timeout()) {
      log.Info("Database connect network error", "error", net->Cause(), "timeout", true, "type", "*net.OpError");
    } else {
      log.Info("Database connect other network error", "error", net->Cause(), "type", "*errors.errorString");
    }
    return true;
  }
  log.Info("Database connect error", "error", err, "type", typeName(err));
  return false;
}

void logClusterError(const logging::Logger& log, std::string_view message, std::string_view clusterID,
                     const Error& err) {
  if (const RdsServiceError* svc = err.As<RdsServiceError>()) {
    log.Error(err, logging::LogMessage(message), "errorCode", svc->Code(), "clusterID", clusterID);
  } else {
    log.Error(err, logging::LogMessage(message), "clusterID", clusterID, "type", typeName(err));
  }
}

using FlightSlot = std::shared_ptr<detail::discoveryFlight> Server::*;

// Runs discover unless the same discovery is in progress on the server; then
// waits for that one's outcome instead, or for ctx. needed (called under the
// server's lock; none: always) says whether the discovery is still wanted.
// The lock is held only to look at the slot, never across discover.
Error shareDiscovery(const Context& ctx, Server& server, FlightSlot slot, const std::function<bool()>& needed,
                     const std::function<Error()>& discover) {
  for (;;) {
    std::shared_ptr<detail::discoveryFlight> flight;
    bool leader = false;
    {
      std::lock_guard lock(server.mu);
      if (needed && !needed()) return Error();
      flight = server.*slot;
      if (!flight) {
        flight = std::make_shared<detail::discoveryFlight>();
        server.*slot = flight;
        leader = true;
      }
    }
    if (leader) {
      Error err = discover();
      {
        std::lock_guard lock(server.mu);
        server.*slot = nullptr;
      }
      {
        std::lock_guard lock(flight->mu);
        flight->done = true;
        flight->err = err;
      }
      flight->cv.notify_all();
      return err;
    }
    lib::AssertMayBlock("cluster discovery");
    Error err;
    {
      DoneCallback wake = ctx.OnDone([&flight] {
        std::lock_guard lock(flight->mu);
        flight->cv.notify_all();
      });
      std::unique_lock lock(flight->mu);
      flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
      if (!flight->done) return ctx.Err();
      err = flight->err;
    }
    // The discovery ended with its own caller's context: run it again under
    // this one.
    if ((err.Is(Canceled()) || err.Is(DeadlineExceeded())) && !ctx.Done()) continue;
    return err;
  }
}

// The server's record for a log line, read under its lock.
lib::json::Value serverJSON(const Server& server) {
  std::lock_guard lock(server.mu);
  return serverJSONLocked(server);
}

// The body of a replica refresh (no lock held).
Error refreshReplicas(const Context& ctx, Server& server, const runtime::Runtime& rt) {
  const logging::Logger log = logging::From(ctx);
  const runtime::SteadyTime start = rt.Now();
  Error err;
  std::string message = "Updated cluster replicas";
  for (int n = 0; n <= server.ConnectRetries; ++n) {
    Result<std::vector<std::string>> r = getReplicas(ctx, server.Region, server.ClusterID);
    if (r) {
      std::lock_guard lock(server.mu);
      server.replicas = std::move(*r);
      err = Error();
      break;
    }
    err = r.error();
    log.Error(err, "Update cluster replicas", "retry", n, "type", typeName(err));
    if (n == server.ConnectRetries) {
      message += ", giving up";
      break;
    }
    (void)rt.Sleep(ctx, server.ConnectRetrySleep);
  }
  log.Info(logging::LogMessage(message), "server", serverJSON(server), "durationMS", durationMS(rt, start));
  return err;
}

}  // namespace

void SetRdsClientFactory(RdsClientFactory factory) {
  std::lock_guard lock(factoryMu);
  rdsFactory = std::move(factory);
}

uint32_t uint32Hash(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

clusterConnector::clusterConnector(clusterMode mode, std::shared_ptr<Server> server, struct Database database,
                                   std::string replicaKey, const runtime::Runtime& rt)
    : mode_(mode),
      server_(std::move(server)),
      database_(std::move(database)),
      replicaKey_(std::move(replicaKey)),
      runtime_(rt) {}

std::shared_ptr<clusterConnector> newClusterConnector(clusterMode mode, std::shared_ptr<Server> server,
                                                      struct Database database, std::string replicaKey,
                                                      const runtime::Runtime& rt) {
  return std::make_shared<clusterConnector>(mode, std::move(server), std::move(database), std::move(replicaKey), rt);
}

Result<pg::Conn> clusterConnector::Connect(const Context& ctx) {
  std::optional<Result<pg::Conn>> conn;
  Error err = observeOperation(ctx, "connect", nullptr, [&](const Context& c) {
    conn.emplace(connect(c));
    return StepResult{-1, -1, *conn ? Error() : conn->error()};
  });
  if (err) return err;
  return std::move(*conn);
}

Error clusterConnector::checkMode(const Context& ctx) const {
  switch (mode_) {
    case modePrimary:
    case modeReplica: {
      bool missing;
      {
        std::lock_guard lock(server_->mu);
        missing = mode_ == modePrimary ? server_->Primary.empty() : server_->Replica.empty();
      }
      return missing ? getClusterEndpointsLocked(ctx, *server_, runtime_) : Error();
    }
    case modeReplicaByKey:
      return getReplicasLocked(ctx, *server_, runtime_);
    default:
      return Error();
  }
}

Result<std::string> clusterConnector::endpoint(uint32_t offset) const {
  std::lock_guard lock(server_->mu);
  switch (mode_) {
    case modeNoCluster:
    case modePrimary:
      return server_->Primary;
    case modeReplica:
      return server_->Replica;
    case modeReplicaByKey: {
      if (server_->replicas.empty()) return errors::New("no replicas available for key-based selection");
      const uint32_t n = static_cast<uint32_t>(server_->replicas.size());
      const uint32_t index = (uint32Hash(replicaKey_) + offset) % n;
      return server_->replicas[index];
    }
  }
  std::fputs(lib::format::Sprintf("Unknown cluster mode %d\n", static_cast<int>(mode_)).c_str(), stderr);
  std::abort();
}

Result<pg::Conn> clusterConnector::connect(const Context& ctx) const {
  const logging::Logger log = logging::From(ctx);
  if (Error err = checkMode(ctx)) return err;
  Error last;
  bool retriable = false;
  int n = 0;
  for (;; ++n) {
    uint32_t offset = 0;
    if (mode_ == modeReplicaByKey) {
      (void)updateReplicas(ctx, *server_, runtime_);
      offset = static_cast<uint32_t>(n / 3);
    }
    Result<std::string> host = endpoint(offset);
    if (host) {
      std::string user = database_.User;
      std::string password = database_.Password;
      if (database_.CredsFetcher != nullptr) {
        Result<secrets::Secret> s = database_.CredsFetcher->Fetch(ctx);
        if (!s) return s.error();
        user = s->Username;
        password = s->Password;
      }
      const pg::Settings settings = PostgresConnSettings(*host, *server_, database_.Database, user, password);
      log.Info("Database connect", "endpoint", *host, "server", *server_, "database", database_, "retry", n, "mode",
               String(mode_), "replicaKey", replicaKey_, "keyOffset", offset);
      if (tracing::SpanPtr span = tracing::SpanFromContext(ctx)) {
        std::string primary, replica;
        {
          std::lock_guard lock(server_->mu);
          primary = server_->Primary;
          replica = server_->Replica;
        }
        span->SetTag("db.instance", database_.Database);
        span->SetTag("db.user", user);
        span->SetTag("db.type", "postgres");
        span->SetTag("db.server.primary", primary);
        span->SetTag("db.server.replica", replica);
        span->SetTag("db.server.clusterID", server_->ClusterID);
        span->SetTag("db.endpoint", *host);
      }
      Result<pg::Conn> conn = pg::Dial(ctx, settings);
      if (conn) return conn;
      last = conn.error();
      retriable = logError(log, last);
    } else {
      last = host.error();
      retriable = false;
      log.Info("Database connect error", "error", last, "type", typeName(last));
    }
    if (!retriable || n >= server_->ConnectRetries) break;
    (void)runtime_.Sleep(ctx, server_->ConnectRetrySleep);
  }
  log.Info("Database connect giving up", "retry", n, "retriable", retriable);
  return last;
}

Error getClusterEndpointsLocked(const Context& ctx, Server& server, const runtime::Runtime& rt) {
  if (server.ClusterID.empty()) return errors::New("empty ClusterID field");
  const logging::Logger log = logging::From(ctx);
  // Region and ClusterID are settings: read without the lock.
  return shareDiscovery(
      ctx, server, &Server::endpointsFlight, [&] { return server.Primary.empty() || server.Replica.empty(); },
      [&] {
        const runtime::SteadyTime start = rt.Now();
        Error err;
        std::string message = "Updated cluster endpoints";
        for (int n = 0; n < kClusterAttempts; ++n) {
          Result<dbCluster> c = getCluster(ctx, server.Region, server.ClusterID);
          if (c) {
            std::lock_guard lock(server.mu);
            server.Primary = c->endpoint;
            server.Replica = c->readerEndpoint;
            err = Error();
            break;
          }
          err = c.error();
          log.Info("Update cluster endpoints", "error", err, "retry", n, "type", typeName(err));
          if (n + 1 == kClusterAttempts) {
            message += ", giving up";
            break;
          }
          (void)rt.Sleep(ctx, kClusterRetrySleep);
        }
        log.Info(logging::LogMessage(message), "server", serverJSON(server), "durationMS", durationMS(rt, start));
        return err;
      });
}

Error getReplicasLocked(const Context& ctx, Server& server, const runtime::Runtime& rt) {
  return shareDiscovery(
      ctx, server, &Server::replicasFlight, [&] { return server.replicas.empty(); },
      [&] { return refreshReplicas(ctx, server, rt); });
}

Error updateReplicas(const Context& ctx, Server& server, const runtime::Runtime& rt) {
  return shareDiscovery(ctx, server, &Server::replicasFlight, nullptr,
                        [&] { return refreshReplicas(ctx, server, rt); });
}

Result<dbCluster> getCluster(const Context& ctx, std::string_view region, std::string_view clusterID) {
  Result<std::shared_ptr<RdsClient>> client = newRdsClient(region);
  if (!client) return client.error();
  Result<std::vector<RdsCluster>> clusters = (*client)->DescribeDBClusters(ctx, clusterID);
  if (!clusters) {
    logClusterError(logging::From(ctx), "Get rds cluster", clusterID, clusters.error());
    return clusters.error();
  }
  if (clusters->empty()) return errors::Errorf("rds: no DB cluster %q", clusterID);
  const RdsCluster& c = clusters->front();
  dbCluster out{c.Endpoint, c.ReaderEndpoint, ""};
  for (const RdsClusterMember& m : c.DBClusterMembers) {
    if (m.IsClusterWriter) {
      out.primaryID = m.DBInstanceIdentifier;
      break;
    }
  }
  return out;
}

Result<std::vector<dbInstance>> getDBInstances(const Context& ctx, std::string_view region,
                                               std::string_view clusterID) {
  Result<std::shared_ptr<RdsClient>> client = newRdsClient(region);
  if (!client) return client.error();
  Result<std::vector<RdsInstance>> instances = (*client)->DescribeDBInstances(ctx, clusterID);
  if (!instances) {
    logClusterError(logging::From(ctx), "Get rds database instances", clusterID, instances.error());
    return instances.error();
  }
  std::vector<dbInstance> out;
  out.reserve(instances->size());
  for (const RdsInstance& i : *instances) out.push_back({i.DBInstanceStatus, i.DBInstanceIdentifier, i.EndpointAddress});
  return out;
}

Result<std::vector<std::string>> getReplicas(const Context& ctx, std::string_view region,
                                             std::string_view clusterID) {
  Result<dbCluster> cluster = getCluster(ctx, region, clusterID);
  if (!cluster) return cluster.error();
  Result<std::vector<dbInstance>> instances = getDBInstances(ctx, region, clusterID);
  if (!instances) return instances.error();
  std::vector<std::string> out;
  for (const dbInstance& i : *instances) {
    if (i.available() && i.id != cluster->primaryID) out.push_back(i.address);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lib::sql::sqlx
