/*
 * Runs one tenant's statements on its connection pool. Most operations end in dbError, which turns
 * their failures into service errors for the caller's context; ExecQuery and Close hand back the
 * pool's own result. Statement-based calls are turned into commands first and then take the same
 * path as commands. COPY loads open their own transaction on the pool, and the deadlock variants
 * repeat a select after a growing wait. Schema-version stamps depend on InitializeDBMigrations
 * having run, since it sets the directory and registers the steps that SetDBVersion uses.
 */
#include "ambry/db/tenant_db.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ambry/query/commands.h"
#include "ambry/db/diagnostics.h"
#include "ambry/errors/ambry_error.h"
#include "lib/sql/dbops/dbops.h"
#include "lib/sql/pg/errors.h"
#include "libx/osx/ensure_dir.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
namespace pg = lib::sql::pg;

// Set once by InitializeDBMigrations during start-up; read-only afterwards.
std::string versionDir;

// A success or a failure that did not come from PostgreSQL makes the cast give null and so counts
// as no deadlock, which is how the retry loop also leaves on success. 40P01 is PostgreSQL's
// deadlock_detected code.
bool isDeadlock(const lib::Error& err) {
  const auto* pgErr = dynamic_cast<const pg::PgError*>(err.failure());
  return pgErr != nullptr && pgErr->Code() == "40P01";
}

// Failure exit of execCopyFrom. The stream is ended before the rollback because a connection in
// the middle of a COPY cannot take another command. The caller gets the first failure back; a
// rollback that fails as well is only logged.
lib::Error execCopyFromCheckRollback(const lib::Context& ctx, std::optional<pg::CopyIn>& copy, pg::Tx& tx,
                                     const lib::Error& result) {
  if (!result) return result;
  const logging::Logger log = logging::From(ctx);
  // Abort ends the stream without loading; it reports nothing.
  if (copy) {
    copy->Abort();
    copy.reset();
  }
  // A transaction that has already ended, as a failed commit may leave it, is not rolled back
  // again.
  if (tx.Active()) {
    if (lib::Error err = tx.Rollback()) log.Error(err, "Error rolling back transaction");
  }
  return result;
}

}  // namespace

std::string_view String(OperationType op) {
  switch (op) {
    case Read:
      return "Read";
    case Write:
      return "Write";
  }
  return "";
}

// One shared error, built on first use. execCopyFrom matches callback errors against it to tell
// the end of the rows from a failed read, so import callbacks must return this very error when
// they run out.
const lib::Error& EndOfInput() {
  static const lib::Error kEOF = lib::errors::New("EOF");
  return kEOF;
}

lib::Context withQueryParameterCount(const lib::Context& ctx, const sqlx::Command* cmd) {
  if (cmd == nullptr) return ctx;
  return logging::NewContext(ctx, logging::From(ctx), "paramCount", static_cast<int64_t>(cmd->Args.size()));
}

lib::Error TenantDB::Exec(const lib::Context& ctx, const sqlx::Command& cmd) const {
  return dbError(ctx, db_.Exec(ctx, cmd));
}

lib::Error TenantDB::ExecReturning(const lib::Context& ctx, const sqlx::Command& cmd,
                                   const sqlx::QueryCallback& callback) const {
  return Select(ctx, cmd, callback);
}

// Only the query runs with the "paramCount" context; dbError gets the caller's own.
lib::Error TenantDB::Select(const lib::Context& ctx, const sqlx::Command& cmd,
                            const sqlx::QueryCallback& callback) const {
  return dbError(ctx, db_.Select(withQueryParameterCount(ctx, &cmd), cmd, callback));
}

lib::Error TenantDB::Commit(const lib::Context& ctx, const sqlx::CommandSet& set) const {
  return dbError(ctx, db_.Commit(ctx, set));
}

lib::Error TenantDB::Ping(const lib::Context& ctx) const { return dbError(ctx, db_.Ping(ctx)); }

lib::Error TenantDB::Query(const lib::Context& ctx, const Statement& statement) const {
  return Exec(ctx, ToCommand(statement));
}

lib::Error TenantDB::QueryCallback(const lib::Context& ctx, const Statement& statement,
                                   const sqlx::QueryCallback& callback) const {
  return Select(ctx, ToCommand(statement), callback);
}

lib::Error TenantDB::queryCallbackWithDeadlockRetry(const lib::Context& ctx, const Statement& statement,
                                                    const sqlx::QueryCallback& callback) const {
  return selectWithDeadlockRetry(ctx, ToCommand(statement), callback);
}

// Runs the command at most four times, attempts 0 to 3. A success, a failure other than a
// deadlock, or the fourth deadlock leaves the loop. Deadlocks before that are logged as warnings
// and not passed to dbError, so the caller sees one mapped error. The callback may be called again
// on a later run, so it should not keep results from an earlier one.
lib::Error TenantDB::selectWithDeadlockRetry(const lib::Context& ctx, const sqlx::Command& cmd,
                                             const sqlx::QueryCallback& callback) const {
  const lib::Context counted = withQueryParameterCount(ctx, &cmd);
  for (int attempt = 0;; ++attempt) {
    lib::Error err = db_.Select(counted, cmd, callback);
    if (!isDeadlock(err) || attempt == kMaxDeadlockRetries) return dbError(ctx, err);
    logging::From(ctx).Warn("PostgreSQL deadlock detected, retrying command", "error", err, "operation", cmd.Operation,
                            "retry", attempt + 1, "maxRetry", kMaxDeadlockRetries);
    // When the context ends during the wait, its end reason is returned in place of the deadlock
    // and no further run starts.
    if (lib::Error wait = sleepBeforePostgresDeadlockRetry(ctx, attempt, db_.Runtime())) return dbError(ctx, wait);
  }
}

lib::Result<pg::Rows> TenantDB::ExecQuery(const lib::Context& ctx, const Statement& statement) const {
  const sqlx::Command cmd = ToCommand(statement);
  return db_.SQLDB()->Query(ctx, cmd.Query, cmd.Params());
}

lib::Result<int64_t> TenantDB::EnsureDBVersion(const lib::Context& ctx) const {
  auto version = lib::sql::dbops::EnsureDBVersion(db_);
  if (!version) return dbError(ctx, version.error());
  return *version;
}

// Needs InitializeDBMigrations first: until then versionDir is empty and no steps are registered.
lib::Error TenantDB::SetDBVersion(const lib::Context& ctx, int64_t version) const {
  auto cmd = lib::sql::dbops::NewMigrationCommand(lib::sql::dbops::CommandType(lib::sql::dbops::kUpTo), versionDir,
                                                  std::to_string(version));
  return dbError(ctx, cmd.Run(ctx, db_));
}

lib::Error TenantDB::Close() const { return db_.SQLDB()->Close(); }

void TenantDB::Stats(const logging::Logger& log) const {
  logging::FieldsBuilder fields;
  fields.AddFields("poolKind", "tenant", "tenant", tenant_);
  logDBPoolStats(log, db_.SQLDB().get(), fields);
}

// Begins its own transaction on the pool, so the load does not join one that ctx may carry. A
// failed begin is logged here with the command, and the caller gets ErrServer instead of the
// cause.
lib::Error TenantDB::ExecCopyFrom(const lib::Context& ctx, std::string_view ns, std::string_view collection,
                                  const ImportCallback& callback) const {
  const sqlx::Command cmd = NewCopyFrom(ns, collection);
  auto tx = db_.SQLDB()->Begin(ctx);
  if (!tx) {
    logging::From(ctx).Error(tx.error(), "Error starting transaction", "command", cmd);
    return errors::ErrServer;
  }
  return dbError(ctx, execCopyFrom(ctx, *tx, cmd, callback));
}

// Expects a transaction already begun and takes over ending it: committed once all rows are
// loaded, otherwise passed to the rollback helper.
lib::Error execCopyFrom(const lib::Context& ctx, pg::Tx& tx, const sqlx::Command& cmd, const ImportCallback& callback) {
  std::optional<pg::CopyIn> copy;
  // Captures copy by reference, so it sees the stream even though that is opened later; before
  // then there is nothing to abort.
  auto finish = [&](lib::Error result) { return execCopyFromCheckRollback(ctx, copy, tx, result); };
  auto started = tx.Copy(ctx, cmd.Query);
  if (!started) return finish(started.error());
  copy.emplace(std::move(*started));
  while (true) {
    lib::Result<sqlx::Args> row = callback();
    if (!row) {
      if (!row.error().Is(EndOfInput())) return finish(row.error());
      // The stream must be finished before the commit. It is then dropped whatever the outcome, so
      // that finish does not abort a stream that has already ended.
      auto loaded = copy->Finish();
      copy.reset();
      if (!loaded) return finish(loaded.error());
      if (lib::Error err = tx.Commit()) {
        logging::From(ctx).Error(err, "Error committing transaction", "command", cmd);
        return finish(errors::ErrServer);
      }
      return {};
    }
    pg::Params params;
    params.reserve(row->size());
    for (const sqlx::Arg& a : *row) params.push_back(a.Param());
    if (lib::Error err = copy->AddRow(params)) return finish(err);
  }
}

// Linear wait plus jitter. For attempt 1 at 25,000,000,007 ns the base is 50 ms and the remainder
// by 25,000,000 is 7, giving 50 ms and 7 ns.
std::chrono::nanoseconds deadlockRetryDelay(int attempt, std::chrono::system_clock::time_point now) {
  const auto base = std::chrono::nanoseconds(kDeadlockRetryBaseDelay) * (attempt + 1);
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t span = std::chrono::nanoseconds(kDeadlockRetryBaseDelay).count();
  // The second modulo keeps the jitter from going negative for times before the epoch: -1 becomes
  // 24,999,999.
  return base + std::chrono::nanoseconds(((since % span) + span) % span);
}

lib::Error sleepBeforePostgresDeadlockRetry(const lib::Context& ctx, int attempt, const lib::runtime::Runtime& rt) {
  return rt.Sleep(ctx, deadlockRetryDelay(attempt, rt.WallNow()));
}

const std::string& dbVersionDir() { return versionDir; }

// The effective user id in the name keeps users apart in a shared temporary directory. With
// XDG_RUNTIME_DIR=/run/user/1000 and user 1000 the result is /run/user/1000/ambry_dbversion-1000.
// A relative or empty value is ignored.
std::string privateDBVersionDirPath() {
  const std::string name = "ambry_dbversion-" + std::to_string(geteuid());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return (std::filesystem::path(runtime) / name).string();
  // The error_code overload reports a missing temporary directory without throwing.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / name).string();
}

lib::Error InitializeDBMigrations(const lib::Context& ctx) {
  const logging::Logger log = logging::From(ctx);
  lib::sql::dbops::SetLogger(log.SetCallstackSkip(1));
  const std::string path = privateDBVersionDirPath();
  auto dir = libx::osx::EnsureDir(path);
  if (!dir) {
    log.Error(dir.error(), "Error creating db versioning directory", "path", path);
    return dir.error();
  }
  // Set only after the directory exists, so a failed set-up leaves the earlier value in place.
  versionDir = *dir;
  // The steps only give the version table numbers to record.
  static std::once_flag registered;
  lib::Error failed;
  // Steps are registered once per process, so calling the set-up again does not add them twice.
  // The loop goes on after a failure and keeps the first error.
  std::call_once(registered, [&failed] {
    for (int64_t v = 1; v <= kLatestDBVersion; ++v) {
      std::string name = std::to_string(v);
      // Pads the version to five digits, so 1 becomes "00001_ambry.cc". The subtraction is
      // unsigned and holds only while versions have at most five digits.
      name.insert(0, 5 - name.size(), '0');
      name += "_ambry.cc";
      if (lib::Error err = lib::sql::dbops::AddMigration(name, nullptr, nullptr); err && !failed) failed = err;
    }
  });
  if (failed) return failed;
  log.Info("Latest DB version", "version", kLatestDBVersion);
  return {};
}

}  // namespace ambry
