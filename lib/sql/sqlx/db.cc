/*
 * Sends each plain statement to the transaction its context carries, or to the pool when there is
 * none, and runs it as a step inside observeOperation. The step returns a StepResult of rows
 * scanned, rows affected and error, and that error is what the caller gets. Values are handed out
 * through locals the step fills by reference, so they are read only after the observer has
 * returned without an error. Commit and CommitWithCallbacks instead open a transaction of their
 * own on the pool, and BeginTransactionWithOptions puts a new one into a derived context for later
 * calls to find.
 */
#include "lib/sql/sqlx/db.h"

#include "lib/observability/logging/context.h"
#include "lib/observability/metrics/registry.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/sqlx/stats.h"

namespace lib::sql::sqlx {

namespace logging = lib::observability::logging;

namespace {

// The carried transaction ("SQLDB_TX"); the key object is private to this
// file, so no other context value can collide with it.
using ctxValue = std::shared_ptr<pg::Tx>;
const ContextKey<ctxValue> ctxKey;

// Null means that ctx carries no transaction. The pointer is borrowed from the shared_ptr held by
// the context, so it must not be kept beyond the life of that context.
pg::Tx* getTx(const Context& ctx) {
  const ctxValue* tx = ctx.Value(ctxKey);
  return tx != nullptr ? tx->get() : nullptr;
}

// Wait pauses one second after each failed ping, the last one included, so giving up takes 30
// pings and 30 pauses, at least 30 seconds.
constexpr int kWaitPings = 30;

// Rolls back after a failure; a failed rollback is logged, never returned.
void rollback(const Context& ctx, pg::Tx& tx) {
  if (Error err = tx.Rollback()) logging::From(ctx).Error(err, "Transaction rollback error");
}

// Drains and closes rows on each path. An error gives up the values read so far, so the caller
// gets either the full list or an error.
Result<std::vector<std::string>> scanStrings(const Context& ctx, pg::Rows& rows) {
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string v;
    if (Error err = ScanRow(rows, v)) {
      (void)rows.Close();
      return err;
    }
    out.push_back(std::move(v));
  }
  // A failure that ended the iteration is the result, not a short list.
  Error iter = rows.Err();
  // The iteration error was read before this Close. A failed Close is only logged, because by then
  // the rows have been read and the list is complete or already known to have failed.
  if (Error err = rows.Close()) logging::From(ctx).Error(err, "Error closing result rows");
  if (iter) return iter;
  return out;
}

// Same order as scanStrings: read, take Err(), close, then decide. A value that doesn't scan as a
// 64-bit integer ends the loop and closes the rows at once.
Result<std::vector<int64_t>> scanInt64s(const Context& ctx, pg::Rows& rows) {
  std::vector<int64_t> out;
  while (rows.Next()) {
    int64_t v = 0;
    if (Error err = ScanRow(rows, v)) {
      (void)rows.Close();
      return err;
    }
    out.push_back(v);
  }
  Error iter = rows.Err();
  if (Error err = rows.Close()) logging::From(ctx).Error(err, "Error closing result rows");
  if (iter) return iter;
  return out;
}

}  // namespace

// Chooses where the statement runs: exec, query and queryRow must all make the same getTx check,
// or a read would miss rows written earlier in the same transaction.
Result<int64_t> DB::exec(const Context& ctx, const Command& cmd) const {
  if (pg::Tx* tx = getTx(ctx)) return tx->Exec(ctx, cmd.Query, cmd.Params());
  return pool_->Exec(ctx, cmd.Query, cmd.Params());
}

Result<pg::Rows> DB::query(const Context& ctx, const Command& cmd, bool single_row) const {
  pg::QueryOptions options;
  // With single_row the rows arrive one at a time, so a successful call doesn't yet mean that the
  // whole query succeeded; the reader has to check Err() after the last row.
  options.single_row = single_row;
  if (pg::Tx* tx = getTx(ctx)) return tx->Query(ctx, cmd.Query, cmd.Params(), options);
  return pool_->Query(ctx, cmd.Query, cmd.Params(), options);
}

Result<pg::Row> DB::queryRow(const Context& ctx, const Command& cmd) const {
  if (pg::Tx* tx = getTx(ctx)) return tx->QueryRow(ctx, cmd.Query, cmd.Params());
  return pool_->QueryRow(ctx, cmd.Query, cmd.Params());
}

// Streamed, so that a failure after the first rows ends the iteration (and
// is reported) instead of arriving as a whole.
Result<std::vector<std::string>> DB::queryStrings(const Context& ctx, const Command& cmd) const {
  Result<pg::Rows> rows = query(ctx, cmd, true);
  if (!rows) return rows.error();
  return scanStrings(ctx, *rows);
}

Result<std::vector<int64_t>> DB::queryInt64s(const Context& ctx, const Command& cmd) const {
  Result<pg::Rows> rows = query(ctx, cmd, true);
  if (!rows) return rows.error();
  return scanInt64s(ctx, *rows);
}

Result<int64_t> DB::execCount(const Context& ctx, std::string_view sqlxOperation, const Command& cmd,
                              int64_t expect) const {
  int64_t count = 0;
  Error err = observeOperation(ctx, sqlxOperation, &cmd, [&](const Context& c) {
    Result<int64_t> n = exec(c, cmd);
    // On failure the affected count stays -1, which leaves rowsAffected out of the logged line; a
    // real count of 0 is logged as 0.
    if (!n) return StepResult{-1, -1, n.error()};
    count = *n;
    // Only a count of zero is refused: with expectOne, an update of three rows passes. The
    // statement has already run at this point, and the error doesn't undo it.
    if (expect == expectOne && count == 0) return StepResult{-1, count, pg::ErrNoRows()};
    return StepResult{-1, count, Error()};
  });
  if (err) return err;
  return count;
}

Error DB::Exec(const Context& ctx, const Command& cmd) const {
  return execCount(ctx, "exec", cmd, expectZeroOrMore).error();
}

Result<int64_t> DB::ExecCount(const Context& ctx, const Command& cmd) const {
  return execCount(ctx, "execCount", cmd, expectZeroOrMore);
}

Error DB::ExecOne(const Context& ctx, const Command& cmd) const {
  return execCount(ctx, "execOne", cmd, expectOne).error();
}

Result<std::vector<int64_t>> DB::ExecReturningID(const Context& ctx, const Command& cmd) const {
  std::vector<int64_t> ids;
  Error err = observeOperation(ctx, "execReturningId", &cmd, [&](const Context& c) {
    Result<std::vector<int64_t>> r = queryInt64s(c, cmd);
    if (!r) return StepResult{0, -1, r.error()};
    // The ids are moved out first and counted afterwards, so the size must be read from ids and no
    // longer from *r.
    ids = std::move(*r);
    return StepResult{static_cast<int64_t>(ids.size()), -1, Error()};
  });
  if (err) return err;
  return ids;
}

Result<std::vector<std::string>> DB::SelectColumn(const Context& ctx, const Command& cmd) const {
  std::vector<std::string> values;
  Error err = observeOperation(ctx, "selectColumn", &cmd, [&](const Context& c) {
    Result<std::vector<std::string>> r = queryStrings(c, cmd);
    if (!r) return StepResult{0, -1, r.error()};
    values = std::move(*r);
    return StepResult{static_cast<int64_t>(values.size()), -1, Error()};
  });
  if (err) return err;
  return values;
}

Row DB::SelectOneRow(const Context& ctx, const Command& cmd) const {
  // Row has no default constructor, hence the optional; the step fills it on success and failure
  // alike, which is what makes the dereference below valid.
  std::optional<Row> row;
  (void)observeOperation(ctx, "selectOneRow", &cmd, [&](const Context& c) {
    row.emplace(queryRow(c, cmd));
    // The default result reports success even if the query failed. The error stays inside the Row
    // until Scan or Err is called.
    return StepResult{};
  });
  return std::move(*row);
}

Error DB::Select(const Context& ctx, const Command& cmd, const QueryCallback& callback) const {
  return observeOperation(ctx, "select", &cmd, [&](const Context& c) {
    Result<pg::Rows> rows = query(c, cmd, true);
    if (!rows) return StepResult{0, -1, rows.error()};
    // The callback's count is reported even when it fails. Its own error comes first, then the one
    // that ended the iteration; a Close error is only logged, and only if neither of those
    // occurred.
    auto [scanned, err] = callback(*rows);
    if (!err) err = rows->Err();
    Error close = rows->Close();
    if (close && !err) logging::From(c).Info("Error closing rows", "error", close);
    return StepResult{scanned, -1, std::move(err)};
  });
}

Error DB::Commit(const Context& ctx, const CommandSet& set) const {
  return observeOperation(ctx, "commit", &set, [&](const Context& c) {
    // The caller's cancellation and deadline must not cut a set in half.
    const Context bg = c.WithoutCancel();
    // Begin goes to the pool directly, so the set gets its own transaction even if ctx carries
    // one, and the outcome of that other transaction doesn't affect it.
    Result<pg::Tx> tx = pool_->Begin(bg);
    if (!tx) return StepResult{-1, -1, tx.error()};
    for (const auto& cmd : set.Commands) {
      Result<int64_t> r = tx->Exec(bg, cmd->Query, cmd->Params());
      if (!r) {
        rollback(bg, *tx);
        return StepResult{-1, -1, r.error()};
      }
    }
    return StepResult{-1, -1, tx->Commit()};
  });
}

Error DB::CommitWithCallbacks(const Context& ctx, const CommandSet& set,
                              const std::vector<QueryCallback>& callbacks) const {
  // Totals the counts of the callbacks that succeeded: results of 2 and 1 log 3 rows scanned. The
  // count from a failing callback is not added.
  int64_t sum = 0;
  return observeOperation(ctx, "commit", &set, [&](const Context& c) {
    Result<pg::Tx> tx = pool_->Begin(c);
    if (!tx) return StepResult{-1, -1, tx.error()};
    for (size_t i = 0; i < set.Commands.size(); ++i) {
      const Command& cmd = *set.Commands[i];
      pg::QueryOptions options;
      // Only rows that a callback will read are streamed. Statements past the end of callbacks
      // still run, and their rows are closed unread before the next statement starts on the same
      // transaction.
      options.single_row = i < callbacks.size();
      Result<pg::Rows> rows = tx->Query(c, cmd.Query, cmd.Params(), options);
      if (!rows) {
        rollback(c, *tx);
        return StepResult{sum, -1, rows.error()};
      }
      if (i < callbacks.size()) {
        auto [n, err] = callbacks[i](*rows);
        // A failure that ended the iteration counts as the callback's.
        if (!err) err = rows->Err();
        if (err) {
          (void)rows->Close();
          rollback(c, *tx);
          return StepResult{sum, -1, std::move(err)};
        }
        sum += n;
      }
      (void)rows->Close();
    }
    return StepResult{sum, -1, tx->Commit()};
  });
}

Error DB::Ping(const Context& ctx) const {
  // The command has no statement text; it gives the observer an operation name to log.
  const Command cmd("ping", "");
  return observeOperation(ctx, "ping", &cmd, [&](const Context& c) { return StepResult{-1, -1, pool_->Ping(c)}; });
}

Error DB::Wait(const Context& ctx) const {
  for (int i = 0; i < kWaitPings; ++i) {
    // Ping returns an empty error on success, so the negation is the success case. A ping that
    // fails because ctx has ended is not told apart here; the Sleep that follows returns the error
    // of ctx.
    if (!Ping(ctx)) return Error();
    if (Error err = runtime_->Sleep(ctx, std::chrono::seconds(1))) return err;
  }
  return errors::New("exhausted retries waiting for database");
}

Result<Context> DB::BeginTransaction(const Context& ctx) const { return BeginTransactionWithOptions(ctx, std::nullopt); }

Result<Context> DB::BeginTransactionWithOptions(const Context& ctx, std::optional<pg::TxOptions> options) const {
  Result<pg::Tx> tx = pool_->Begin(ctx, options.value_or(pg::TxOptions{}));
  if (!tx) return tx.error();
  // Contexts derived from the result share this one Tx through the shared_ptr. Beginning again
  // with a context that already carries a transaction opens an independent one on the pool, not a
  // nested one.
  return ctx.WithValue(ctxKey, std::make_shared<pg::Tx>(std::move(*tx)));
}

// Ends the Tx itself, so each context that shares it sees it as ended, whichever of them was
// passed in.
Error DB::CommitTransaction(const Context& ctx) const {
  pg::Tx* tx = getTx(ctx);
  if (tx == nullptr) return errors::New("No transaction found to commit");
  return tx->Commit();
}

Error DB::RollbackTransaction(const Context& ctx) const {
  pg::Tx* tx = getTx(ctx);
  if (tx == nullptr) return errors::New("No transaction found to rollback");
  return tx->Rollback();
}

void DB::MustRegisterSqlStats(std::string_view dbName, std::string_view ns) const {
  // Registering the same dbName and ns twice throws std::logic_error, so call this once per pair.
  observability::metrics::DefaultRegistry().MustRegister(NewSqlStatsCollector(dbName, ns, pool_));
}

DB FromSQLDB(std::shared_ptr<pg::Pool> pool) { return DB(std::move(pool)); }

}  // namespace lib::sql::sqlx
