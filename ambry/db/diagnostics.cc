/*
 * Logs how database connections are being used, from two sides: the counters of the pools cached
 * in this process, and the session counts PostgreSQL reports over a short-lived root connection.
 * DbConnectionInfoTicker schedules this at startup and on a timer, and dbError triggers it when a
 * call was cancelled or timed out. Triggered snapshots share one mutex-guarded timestamp that
 * spaces them out, and run as runtime tasks so that the failing call does not wait. A separately
 * switched report reads the same session counts and then the stats of the tenants named by an
 * installed lister.
 */
#include "ambry/db/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/db/pools.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
using lib::runtime::SteadyTime;

// Held just to test and set the timestamp, not while a snapshot runs.
std::mutex dbPoolDiagnosticsMu;
// When the last triggered snapshot started; empty: never.
std::optional<SteadyTime> dbPoolDiagnosticsLastFailureLog;  // guarded by dbPoolDiagnosticsMu

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // secs is 0 and frac is -1; borrowing a second gives -1 and 999999999, which prints as
  // 23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A frac of 120000000 becomes ".120000000" and is trimmed to ".12". Whole seconds get no
  // fraction at all, and a non-zero frac has a digit that stops the trimming before the dot.
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// The local time as date, time of day with fractional seconds, zone offset
// and zone name.
std::string localTimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[32];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  char frac[16];
  // All nine digits are kept here, unlike in rfc3339Nano: half a second prints as ".500000000".
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns % 1000000000));
  return std::string(date) + frac + " " + zone;
}

// The static is created on first use. Since the slot is atomic, a lister can be replaced while a
// report is running, and that report keeps the one it loaded.
std::atomic<std::shared_ptr<const TenantLister>>& tenantListerSlot() {
  static std::atomic<std::shared_ptr<const TenantLister>> slot;
  return slot;
}

}  // namespace

// Lets the next context error start a snapshot at once, however recent the last one was.
void resetDBPoolDiagnosticsThrottle() {
  std::lock_guard lock(dbPoolDiagnosticsMu);
  dbPoolDiagnosticsLastFailureLog.reset();
}

// The two switches are independent: either report can run alone, and the "disabled" line appears
// only when both are off.
void DbConnectionInfoTicker(lib::runtime::Runtime& rt) {
  const logging::Logger log = logging::globalLogger();
  if (cfg::Feature.LogDBConnectionInfo) {
    rt.StartPeriodic("db connection info", kConnectionInfoInterval, logDbConnections);
  }
  if (!cfg::Feature.LogDBConnectionInfo && !cfg::Feature.DBPoolDiagnosticsEnabled) {
    log.Info("DB connection diagnostics are disabled");
    return;
  }
  if (!cfg::Feature.DBPoolDiagnosticsEnabled) return;
  std::chrono::nanoseconds interval = std::chrono::seconds(cfg::Feature.DBPoolDiagnosticsIntervalSeconds);
  // Zero or a negative number of seconds is replaced by the default, with a warning that shows the
  // configured value.
  if (cfg::Feature.DBPoolDiagnosticsIntervalSeconds <= 0) {
    log.Warn("Invalid DB pool diagnostics interval; using default", "configuredSeconds",
             cfg::Feature.DBPoolDiagnosticsIntervalSeconds, "default", kDefaultPoolDiagnosticsInterval);
    interval = kDefaultPoolDiagnosticsInterval;
  }
  rt.Start("db pool diagnostics startup", [](const lib::Context& ctx) { logDBPoolDiagnostics(ctx, kReasonStartup); });
  rt.StartPeriodic("db pool diagnostics", interval,
                   [](const lib::Context& ctx) { logDBPoolDiagnostics(ctx, kReasonPeriodic); });
}

// Can be called with any error. It returns without effect when the feature is off, when neither a
// deadline nor a cancellation is involved, or when the last trigger was too recent.
void logDBPoolDiagnosticsForContextError(const lib::Context& ctx, const lib::Error& err) {
  if (!cfg::Feature.DBPoolDiagnosticsEnabled) return;
  const lib::Error ended = ctx.Err();
  const bool deadline =
      (ended && ended.failure() == lib::DeadlineExceeded().failure()) || errors::IsDeadlineExceeded(err);
  // Only the error's outermost failure is compared here, so a wrapped cancellation on a live
  // context does not count.
  const bool canceled =
      (ended && ended.failure() == lib::Canceled().failure()) || (err && err.failure() == lib::Canceled().failure());
  if (!deadline && !canceled) return;
  lib::runtime::Runtime& rt = lib::runtime::From(ctx);
  {
    // Testing and setting under one lock means that of several calls failing together, one starts
    // a snapshot and the rest return.
    std::lock_guard lock(dbPoolDiagnosticsMu);
    const SteadyTime now = rt.Now();
    // Suppressed calls leave the timestamp alone, so a steady stream of failures still yields a
    // snapshot once each spacing has passed.
    if (dbPoolDiagnosticsLastFailureLog && now - *dbPoolDiagnosticsLastFailureLog < kTriggeredSnapshotSpacing) {
      return;
    }
    dbPoolDiagnosticsLastFailureLog = now;
  }
  // When both apply, the deadline is the reason reported.
  const std::string_view reason = deadline ? kReasonDeadline : kReasonCanceled;
  // The task uses its own context, because the caller's may already have ended and would stop the
  // query. The lambda holds a view, so the reason text must outlive the task.
  rt.Start("db pool diagnostics", [reason](const lib::Context& task) { logDBPoolDiagnostics(task, reason); });
}

// The pool counters are logged before the server is queried, so they appear even when the database
// cannot answer. The ten-second limit covers the query step.
void logDBPoolDiagnostics(const lib::Context& ctx, std::string_view reason) {
  const logging::Logger log = logging::globalLogger();
  auto [bounded, cancel] = lib::WithTimeout(logging::NewContext(ctx, log), std::chrono::seconds(10));
  log.Info("DB pool diagnostics snapshot", "reason", reason, "time",
           rfc3339Nano(lib::runtime::From(ctx).WallNow()));
  logCachedDBPoolStats(log, reason);
  logBackendDBConnections(bounded, log, reason);
  cancel();
}

void logDBPoolStats(const logging::Logger& log, const lib::sql::pg::Pool* pool, const logging::FieldsBuilder& fields) {
  if (pool == nullptr) return;
  const lib::sql::pg::PoolStats s = pool->Stats();
  log.Info("DB pool connection info", fields, "MaxOpenConnections", s.MaxOpenConnections, "OpenConnections",
           s.OpenConnections, "InUse", s.InUse, "Idle", s.Idle, "WaitCount", s.WaitCount, "WaitDuration",
           s.WaitDuration, "MaxIdleClosed", s.MaxIdleClosed, "MaxIdleTimeClosed", s.MaxIdleTimeClosed,
           "MaxLifetimeClosed", s.MaxLifetimeClosed);
}

// Ordinals 1 to 4 are the grouping columns and 5 is the count, so the largest groups come first.
// logBackendDBConnections scans by position and logDbConnections by column name, so changing the
// order or the names affects one or the other.
lib::sql::sqlx::Command NewSelectDbConnections() {
  return lib::sql::sqlx::NewCommand("selectDbConnection",
                                    "select usename, datname, state, wait_event_type, count(*) from pg_stat_activity "
                                    "group by 1,2,3,4 order by 5 desc,1,2,3,4;");
}

// The caller owns the handle and has to close its pool, as both users below do.
lib::sql::sqlx::DB OpenRootDB() {
  return open(lib::sql::sqlx::Database{"postgres", nullptr, cfg::Db.RootUser, cfg::Db.RootPassword});
}

void logTenantDBPoolStats(const logging::Logger& log, std::string_view reason, std::string_view clusterType,
                          OperationType op, const TenantDBCache& cache) {
  for (const auto& [tenant, handle] : cache.Snapshot()) {
    logging::FieldsBuilder fields;
    fields.AddFields("reason", reason, "poolKind", "tenant", "clusterType", clusterType, "operation", String(op),
                     "tenant", tenant);
    logDBPoolStats(log, handle->db().SQLDB().get(), fields);
  }
}

// A missing admin or service-state handle is skipped. The tenant lines are told apart by
// clusterType and operation.
void logCachedDBPoolStats(const logging::Logger& log, std::string_view reason) {
  logging::FieldsBuilder admin;
  admin.AddFields("reason", reason, "poolKind", "admin");
  if (auto db = adminDB()) logDBPoolStats(log, db->SQLDB().get(), admin);
  logging::FieldsBuilder state;
  state.AddFields("reason", reason, "poolKind", "service-state");
  if (auto db = serviceStateDB()) logDBPoolStats(log, db->SQLDB().get(), state);
  logTenantDBPoolStats(log, reason, "source", Read, tenantDBReadPool());
  logTenantDBPoolStats(log, reason, "source", Write, tenantDBWritePool());
  logTenantDBPoolStats(log, reason, "target", Read, tenantTargetDBReadPool());
  logTenantDBPoolStats(log, reason, "target", Write, tenantTargetDBWritePool());
}

void logBackendDBConnections(const lib::Context& ctx, const logging::Logger& log, std::string_view reason) {
  lib::sql::sqlx::DB root = OpenRootDB();
  const lib::sql::sqlx::Command cmd = NewSelectDbConnections();
  lib::Error err = root.Select(ctx, cmd, [&](lib::sql::pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
    int64_t n = 0;
    while (rows.Next()) {
      // These columns can be NULL, for example for background processes without a database, and
      // are then logged as empty text.
      std::optional<std::string> user, datname, state, waitEventType;
      int64_t count = 0;
      if (lib::Error scan = lib::sql::sqlx::ScanRow(rows, user, datname, state, waitEventType, count)) {
        return {n, scan};
      }
      log.Info("DB backend connection information", "reason", reason, "user", user.value_or(""), "datname",
               datname.value_or(""), "state", state.value_or(""), "waitEventType", waitEventType.value_or(""),
               "connCount", count);
      ++n;
    }
    // Next also returns false when reading fails; Err tells that apart from the normal end.
    return {n, rows.Err()};
  });
  if (err) log.Error(err, "Error getting DB backend connection diagnostics", "reason", reason);
  (void)root.SQLDB()->Close();
}

void logDbConnections(const lib::Context& task) {
  const logging::Logger log = logging::globalLogger();
  const lib::Context ctx = logging::NewContext(task, log);
  log.Info("Ticker started", "time", localTimeText(lib::runtime::From(task).WallNow()));
  lib::sql::sqlx::DB root = OpenRootDB();
  lib::Error err = root.Select(ctx, NewSelectDbConnections(), [&](lib::sql::pg::Rows& rows) {
    const int columns = rows.ColumnCount();
    while (rows.Next()) {
      std::string datname, state;
      int64_t connCount = 0;
      for (int col = 0; col < columns; ++col) {
        const std::string_view name = rows.ColumnName(col);
        // A NULL gets its own line, and the variable keeps its empty or zero default for the
        // summary line.
        if (rows.IsNull(col)) {
          log.Info("Value nil for", "col", name);
          continue;
        }
        if (name == "count") {
          if (lib::sql::sqlx::ScanColumn(rows, col, connCount)) return std::pair<int64_t, lib::Error>{0, {}};
        } else if (name == "state") {
          state = rows.Text(col);
        } else if (name == "datname") {
          datname = rows.Text(col);
        }
      }
      log.Info("Connection information from db", "datname", datname, "state", state, "connCount", connCount);
    }
    return std::pair<int64_t, lib::Error>{0, {}};
  });
  if (err) log.Error(err, "Error getting connection info");
  std::shared_ptr<const TenantLister> lister = tenantListerSlot().load();
  // With no lister installed the list is empty, so no tenant is visited and no error is logged.
  auto tenants = lister && *lister ? (*lister)(ctx) : lib::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!tenants) {
    log.Error(tenants.error(), "Error getting tenant list");
  } else {
    for (const std::string& tenant : *tenants) DB(tenant, Write)->Stats(log);
  }
  (void)root.SQLDB()->Close();
}

// An empty function clears the slot, and later reports then skip the tenant part.
void SetTenantLister(TenantLister lister) {
  tenantListerSlot().store(lister ? std::make_shared<const TenantLister>(std::move(lister)) : nullptr);
}

}  // namespace ambry
