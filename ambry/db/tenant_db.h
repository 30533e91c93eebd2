// TenantDB: one tenant's database handle (one connection pool), the only way
// the query engine and the tenant catalog reach a tenant's database. Its
// methods run statements, queries with a row callback, transactions, COPY
// loads, pings and schema-version stamps, and hand every failure to dbError
// so that callers see service errors only. Only the connection strategy
// makes handles; the pool cache keeps them and callers never close them.
// Also the schema-version set-up run once at start-up
// (InitializeDBMigrations).
// Thread-safe: any number of tasks may use one handle at once, each
// operation borrowing a connection from the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ambry/db/db_error.h"
#include "ambry/query/statement.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/rows.h"
#include "lib/sql/pg/tx.h"
#include "lib/sql/sqlx/command.h"
#include "lib/sql/sqlx/db.h"

namespace ambry {

// Chooses a tenant's reader (replica) or writer (primary) pool.
enum OperationType : int { Read = 0, Write = 1 };
// "Read", "Write"; any other value gives "".
std::string_view String(OperationType op);

// The latest schema version of a tenant database.
inline constexpr int64_t kLatestDBVersion = 7;

// The next row of a COPY load (owner, key, document), or the EndOfInput()
// error when no row is left.
using ImportCallback = std::function<lib::Result<lib::sql::sqlx::Args>()>;
const lib::Error& EndOfInput();

// ctx with "paramCount" (the command's number of arguments) on its logger.
lib::Context withQueryParameterCount(const lib::Context& ctx, const lib::sql::sqlx::Command* cmd);

class TenantDB {
 public:
  // The deadlock-retry waits run on the clock of db's runtime.
  TenantDB(std::string tenant, lib::sql::sqlx::DB db) : tenant_(std::move(tenant)), db_(std::move(db)) {}

  const std::string& tenant() const { return tenant_; }
  const lib::sql::sqlx::DB& db() const { return db_; }

  // All failures below are mapped by dbError with the caller's context.
  // Exec, ExecReturning, Select and SelectOne run in the transaction that
  // ctx carries, when it carries one.
  lib::Error Exec(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd) const;
  lib::Error ExecReturning(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd,
                           const lib::sql::sqlx::QueryCallback& callback) const;
  lib::Error Select(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd,
                    const lib::sql::sqlx::QueryCallback& callback) const;
  // No row gives ErrNotFound.
  template <class... D>
  lib::Error SelectOne(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd, D&... dest) const;
  lib::Error Commit(const lib::Context& ctx, const lib::sql::sqlx::CommandSet& set) const;
  // Loads the rows through COPY in one transaction: all of them or none.
  lib::Error ExecCopyFrom(const lib::Context& ctx, std::string_view ns, std::string_view collection,
                          const ImportCallback& callback) const;
  lib::Error Ping(const lib::Context& ctx) const;

  lib::Error Query(const lib::Context& ctx, const Statement& statement) const;
  lib::Error QueryCallback(const lib::Context& ctx, const Statement& statement,
                           const lib::sql::sqlx::QueryCallback& callback) const;
  lib::Error queryCallbackWithDeadlockRetry(const lib::Context& ctx, const Statement& statement,
                                            const lib::sql::sqlx::QueryCallback& callback) const;
  // Select, run again (up to 3 more times) after a PostgreSQL deadlock.
  lib::Error selectWithDeadlockRetry(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd,
                                     const lib::sql::sqlx::QueryCallback& callback) const;

  // A plain query on the pool: not observed, not mapped, outside any
  // carried transaction. The caller reads and closes the rows.
  lib::Result<lib::sql::pg::Rows> ExecQuery(const lib::Context& ctx, const Statement& statement) const;

  // The database's schema version (the version table is made on demand).
  lib::Result<int64_t> EnsureDBVersion(const lib::Context& ctx) const;
  lib::Error SetLatestDBVersion(const lib::Context& ctx) const { return SetDBVersion(ctx, kLatestDBVersion); }
  // Records the schema steps up to version.
  lib::Error SetDBVersion(const lib::Context& ctx, int64_t version) const;

  // Closes the pool; not mapped.
  lib::Error Close() const;
  // The "DB pool connection info" line of this pool.
  void Stats(const lib::observability::logging::Logger& log) const;

 private:
  std::string tenant_;
  lib::sql::sqlx::DB db_;
};

// Deadlock retries: at most 3 (4 runs), waits of 25 ms x (attempt + 1) plus
// a jitter below 25 ms.
inline constexpr int kMaxDeadlockRetries = 3;
inline constexpr std::chrono::milliseconds kDeadlockRetryBaseDelay{25};
// The wait before retry attempt+1; jitter from the wall-clock nanoseconds.
std::chrono::nanoseconds deadlockRetryDelay(int attempt, std::chrono::system_clock::time_point now);
// Waits the retry delay on rt, or less when ctx ends first (its end reason).
lib::Error sleepBeforePostgresDeadlockRetry(const lib::Context& ctx, int attempt, const lib::runtime::Runtime& rt);

lib::Error execCopyFrom(const lib::Context& ctx, lib::sql::pg::Tx& tx, const lib::sql::sqlx::Command& cmd,
                        const ImportCallback& callback);

// Start-up: installs the migration runner's logger, makes the private
// schema-version directory and registers the seven schema versions.
lib::Error InitializeDBMigrations(const lib::Context& ctx);
// The directory the runner is pointed at; set by InitializeDBMigrations
// (start-up only), read without locks afterwards.
const std::string& dbVersionDir();
// Where the schema-version directory lives: a per-user directory under the
// runtime directory or, without one, under the temporary directory.
std::string privateDBVersionDirPath();

template <class... D>
lib::Error TenantDB::SelectOne(const lib::Context& ctx, const lib::sql::sqlx::Command& cmd, D&... dest) const {
  return dbError(ctx, db_.SelectOne(withQueryParameterCount(ctx, &cmd), cmd, dest...));
}

}  // namespace ambry
