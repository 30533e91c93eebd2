// DB: the handle over one connection pool. Runs commands on it, each call
// inside the operation observer (span, "Database operation" line, latency
// histogram). A transaction begun here is carried in the returned context:
// later calls given that context (or one derived from it) run on it.
// Pool, driver and callback errors are returned unchanged.
// Thread-safe: a DB and its pool may be used by any number of tasks at once;
// a carried transaction belongs to one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/command.h"
#include "lib/sql/sqlx/observe.h"
#include "lib/sql/sqlx/scan.h"

namespace lib::sql::sqlx {

// Reads the rows of a query; returns how many it scanned and an error. The
// library closes the rows afterwards.
using QueryCallback = std::function<std::pair<int64_t, Error>(pg::Rows& rows)>;

// How many affected rows an exec expects at least.
inline constexpr int64_t expectZeroOrMore = 0;
inline constexpr int64_t expectOne = 1;

// The single-row result of SelectOneRow: Scan reports the query's error, or
// the pool's no-rows error.
class Row {
 public:
  explicit Row(Result<pg::Row> row) : row_(std::move(row)) {}
  template <class... D>
  Error Scan(D&... dest) const {
    if (!row_) return row_.error();
    return ScanRow(*row_, dest...);
  }
  Error Err() const { return row_.error(); }

 private:
  Result<pg::Row> row_;
};

class DB {
 public:
  // rt: the clock of Wait's pauses; it must outlive the handle.
  explicit DB(std::shared_ptr<pg::Pool> pool, const runtime::Runtime& rt = runtime::Default())
      : pool_(std::move(pool)), runtime_(&rt) {}

  Error Exec(const Context& ctx, const Command& cmd) const;
  Result<int64_t> ExecCount(const Context& ctx, const Command& cmd) const;
  // Zero affected rows is pg::ErrNoRows().
  Error ExecOne(const Context& ctx, const Command& cmd) const;
  // The single column of each row as a 64-bit integer.
  Result<std::vector<int64_t>> ExecReturningID(const Context& ctx, const Command& cmd) const;
  // The single column of each row as text.
  Result<std::vector<std::string>> SelectColumn(const Context& ctx, const Command& cmd) const;
  // Scans the first row into the destinations; no row is pg::ErrNoRows().
  template <class... D>
  Error SelectOne(const Context& ctx, const Command& cmd, D&... dest) const {
    return observeOperation(ctx, "selectOne", &cmd, [&](const Context& c) {
      Result<pg::Row> row = queryRow(c, cmd);
      Error err = row ? ScanRow(*row, dest...) : row.error();
      return StepResult{err.Is(pg::ErrNoRows()) ? 0 : 1, -1, std::move(err)};
    });
  }
  // The observed call never fails; the handle's Scan reports the outcome.
  Row SelectOneRow(const Context& ctx, const Command& cmd) const;
  Error Select(const Context& ctx, const Command& cmd, const QueryCallback& callback) const;

  // Runs the set's statements in order in one new transaction on a fresh
  // background context (the caller's cancellation and deadline do not reach
  // it; a transaction carried in ctx is not used). The first failure rolls
  // it back and is returned.
  Error Commit(const Context& ctx, const CommandSet& set) const;
  // Runs the statements as queries in one new transaction under ctx; the
  // rows of statement i go to callbacks[i].
  Error CommitWithCallbacks(const Context& ctx, const CommandSet& set,
                            const std::vector<QueryCallback>& callbacks) const;

  Error Ping(const Context& ctx) const;
  // Pings up to 30 times, 1 s apart, until one succeeds; a pause cut short
  // by ctx returns ctx's error.
  Error Wait(const Context& ctx) const;

  // A context derived from ctx that carries a new transaction (bound to
  // ctx: it is rolled back when ctx ends); on failure the error.
  Result<Context> BeginTransaction(const Context& ctx) const;
  Result<Context> BeginTransactionWithOptions(const Context& ctx, std::optional<pg::TxOptions> options) const;
  // End the transaction ctx carries; the context keeps the ended
  // transaction, and statements run with it fail with pg::ErrTxDone().
  Error CommitTransaction(const Context& ctx) const;
  Error RollbackTransaction(const Context& ctx) const;

  // The pool, for what this layer does not cover (close, COPY, statistics).
  const std::shared_ptr<pg::Pool>& SQLDB() const { return pool_; }
  // Registers the pool's statistics collector in the default registry.
  void MustRegisterSqlStats(std::string_view dbName, std::string_view ns) const;

 private:
  Result<int64_t> execCount(const Context& ctx, std::string_view sqlxOperation, const Command& cmd,
                            int64_t expect) const;
  Result<int64_t> exec(const Context& ctx, const Command& cmd) const;
  Result<pg::Rows> query(const Context& ctx, const Command& cmd, bool single_row = false) const;
  Result<pg::Row> queryRow(const Context& ctx, const Command& cmd) const;
  Result<std::vector<std::string>> queryStrings(const Context& ctx, const Command& cmd) const;
  Result<std::vector<int64_t>> queryInt64s(const Context& ctx, const Command& cmd) const;

  std::shared_ptr<pg::Pool> pool_;
  const runtime::Runtime* runtime_;
};

// A DB over an existing pool.
DB FromSQLDB(std::shared_ptr<pg::Pool> pool);

}  // namespace lib::sql::sqlx
