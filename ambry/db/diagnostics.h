// Connection and pool diagnostics: log lines that show the state of the
// service's database pools and of the server's backend connections. Three
// sources: the connection-info logger (every 300 s), the pool snapshots
// ("startup", then every configured interval) and a throttled snapshot that
// dbError triggers when a call ended because its request was cancelled or
// timed out (at most one per 60 s for the whole process). All of them only
// read and log.
// Thread-safe: snapshots may run at once; the throttle has its own lock.
// The tasks belong to the runtime that starts them: its Stop ends and joins
// them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/db/pools.h"
#include "ambry/db/tenant_db.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/observability/logging/fields.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/db.h"

namespace ambry {

// Snapshot reasons.
inline constexpr std::string_view kReasonStartup = "startup";
inline constexpr std::string_view kReasonPeriodic = "periodic";
inline constexpr std::string_view kReasonDeadline = "db-context-deadline-exceeded";
inline constexpr std::string_view kReasonCanceled = "db-context-canceled";

inline constexpr std::chrono::seconds kConnectionInfoInterval{300};
inline constexpr std::chrono::seconds kDefaultPoolDiagnosticsInterval{60};
inline constexpr std::chrono::seconds kTriggeredSnapshotSpacing{60};

// Starts the background tasks that the feature switches ask for on rt (the
// program's runtime); once at start-up.
void DbConnectionInfoTicker(lib::runtime::Runtime& rt);

// Maybe starts one snapshot for a call that ended with its context
// (cancelled or timed out); returns at once. The throttle's clock and the
// snapshot task are those of ctx's runtime (lib::runtime::From).
void logDBPoolDiagnosticsForContextError(const lib::Context& ctx, const lib::Error& err);
// Forgets the last triggered snapshot (tests).
void resetDBPoolDiagnosticsThrottle();

// One snapshot: the pool statistics of every cached pool and the server's
// backend connections. The backend query ends with ctx (or after 10 s);
// the "time" field comes from ctx's runtime.
void logDBPoolDiagnostics(const lib::Context& ctx, std::string_view reason);
void logCachedDBPoolStats(const lib::observability::logging::Logger& log, std::string_view reason);
void logBackendDBConnections(const lib::Context& ctx, const lib::observability::logging::Logger& log,
                             std::string_view reason);
// One run of the connection-info logger; as logDBPoolDiagnostics for ctx.
void logDbConnections(const lib::Context& ctx);
// The tenants whose writer pools the connection-info logger shows. Start-up
// installs the catalog's ListTenantsV1 (the catalog sits above this layer);
// with none installed no tenant pool is shown.
using TenantLister = std::function<lib::Result<std::vector<std::string>>(const lib::Context& ctx)>;
void SetTenantLister(TenantLister lister);

// The backend connection query and the root pool it runs on (opened per
// run, closed by the caller).
lib::sql::sqlx::Command NewSelectDbConnections();
lib::sql::sqlx::DB OpenRootDB();
void logTenantDBPoolStats(const lib::observability::logging::Logger& log, std::string_view reason,
                          std::string_view clusterType, OperationType op, const TenantDBCache& cache);

// One "DB pool connection info" line: the fields, then the pool's
// statistics; nothing for an absent pool.
void logDBPoolStats(const lib::observability::logging::Logger& log, const lib::sql::pg::Pool* pool,
                    const lib::observability::logging::FieldsBuilder& fields);

}  // namespace ambry
