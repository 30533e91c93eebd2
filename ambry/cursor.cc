/*
 * Reads a query's records in pieces through a PostgreSQL cursor that stays open in a read-only
 * transaction of its own. PrepareCursor builds the statement, CreateCursor begins the transaction
 * and declares the cursor, and Fetch collects what FetchTo hands out until Close ends the
 * transaction. Under the cursor's lock, take serves buffered records first and then has fetchRows
 * issue FETCH commands, whose rows pass through the same offer step. Records arriving after a
 * piece is complete are buffered, because the database cursor has already moved past them.
 */
#include "ambry/cursor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/cfg/config.h"
#include "ambry/lookup_profile.h"
#include "ambry/query/commands.h"
#include "lib/http/headers.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/pg/errors.h"

namespace ambry {

namespace {

namespace logging = lib::observability::logging;
namespace pg = lib::sql::pg;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRecoveryConflictMessage = "canceling statement due to conflict with recovery";
// Caps a FETCH under a byte budget only; without a budget the caller's count is asked for in one
// go.
constexpr int64_t kMaxFetchRows = 1000;
// Each budgeted FETCH may ask for this many times the rows of the one
// before: 1, 8, 64, 512, 1000. Rows past the budget are buffered, so a
// FETCH never asks for far more rows than the cursor has seen the size of.
constexpr int64_t kFetchGrowth = 8;

// The result is a view into the argument's storage, so it must not outlive that. The casts are
// needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lowerTrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return lib::http::LowerAscii(trim(v != nullptr ? v : ""));
}

// Faults already injected, keyed by mode, NUL and collection.
std::mutex injectedMu;
// The caller has to hold injectedMu for as long as it uses the returned reference, not just during
// the call.
std::set<std::string>& injectedCursorRecoveryFaults() {  // guarded by injectedMu
  static std::set<std::string> faults;
  return faults;
}

lib::Error recoveryConflict() {
  pg::PgErrorFields f;
  f.severity = "ERROR";
  f.code = "57014";
  f.message = std::string(kRecoveryConflictMessage);
  return lib::Error::Make<pg::PgError>(std::move(f));
}

}  // namespace

Cursor::Cursor(lib::Context txnCtx, TenantDBHandle db, std::string name, std::string collection,
               ParseRowsParameters parseRowsParams)
    : txnCtx_(std::move(txnCtx)),
      db_(std::move(db)),
      name_(std::move(name)),
      collection_(std::move(collection)),
      parseRowsParams_(std::move(parseRowsParams)) {
  // The fetch context is a child of the transaction's: cancelling it stops a FETCH but leaves
  // txnCtx_ usable for the CLOSE, commit or rollback that follows.
  auto [fetchCtx, cancel] = lib::WithCancel(txnCtx_);
  fetchCtx_ = std::move(fetchCtx);
  cancelFetch_ = std::move(cancel);
}

lib::Result<std::vector<Record>> Cursor::Fetch(const lib::Context& ctx, int64_t count) {
  std::vector<Record> records;
  lib::Result<int64_t> n = FetchTo(ctx, count, [&records](Record& r) {
    records.push_back(std::move(r));
    return lib::Error();
  });
  if (!n) return n.error();
  return records;
}

lib::Result<int64_t> Cursor::FetchTo(const lib::Context& ctx, int64_t count, const CursorSink& sink) {
  // The lock is held while the sink runs, and the mutex is not recursive, so a sink must not call
  // Fetch or Close on the same cursor.
  std::lock_guard lock(mu_);
  // Once closed, buffered records are not handed out either.
  if (lib::Error err = fetchCtx_.Err()) return err;
  // Calls with a count of 0 are numbered too. An injected fault returns before any row is read, so
  // the cursor's position and buffer stay as they were.
  if (cfg::DevMode) {
    ++fetchNumber_;
    if (lib::Error err = testCursorRecoveryFault(collection_, fetchNumber_)) return err;
  }
  // FETCH 0 would give the current row once more, and a negative count
  // reads backwards: neither is a next piece.
  if (count <= 0) return int64_t{0};
  const Clock::time_point start = Clock::now();
  lib::Result<int64_t> handed = take(ctx, count, sink);
  logExternalLookupProfile(ctx, "cursor_fetch_total", Clock::now() - start, "mode", "cursor", "cursor", name_);
  return handed;
}

lib::Error Cursor::fetchRows(const lib::Context& ctx, int64_t n, const std::function<void(Record&)>& each,
                             int64_t& read) {
  ParseRowsParameters params = parseRowsParams_;
  // The budget is applied by take's offer, so this copy carries none; parseRowsParams_ keeps the
  // real value.
  params.batchSizeBytes = 0;
  params.sink = [&](Record& r) {
    ++read;
    ++recordsRead_;
    // The size is taken before the record is passed on, because the receiver may move its contents
    // away.
    bytesRead_ += cursorRecordSize(r);
    each(r);
    // Success is returned even when the piece is complete or the sink has failed. The FETCH has
    // moved the cursor past these rows, so stopping here would lose the remaining ones.
    return lib::Error();
  };
  const logging::Logger log = logging::From(ctx);
  // Only the logger comes from the caller's context. Cancellation comes from the cursor's, so a
  // request that ends does not break the transaction for later calls.
  const lib::Context fetchCtx = logging::NewContext(fetchCtx_, log);
  const Clock::time_point start = Clock::now();
  Clock::time_point arrived = start;
  lib::Error err =
      db_->db().Select(fetchCtx, NewFetchCursor(name_, n), [&](pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
        arrived = Clock::now();
        params.rows = &rows;
        auto parsed = parseRows(params);
        params.rows = nullptr;
        if (!parsed) return {0, parsed.error()};
        return {read, lib::Error()};
      });
  if (err) {
    log.Error(err, "Failed to fetch cursor", "cursor", name_);
    return err;
  }
  const Clock::time_point done = Clock::now();
  logExternalLookupProfile(ctx, "postgres_cursor_fetch_to_callback", arrived - start, "mode", "cursor", "cursor",
                           name_);
  logExternalLookupProfile(ctx, "row_materialization", done - arrived, "mode", "cursor", "cursor", name_, "rows", read);
  logExternalLookupProfile(ctx, "postgres_cursor_fetch_and_materialization_total", done - start, "mode", "cursor",
                           "cursor", name_, "rows", read);
  return {};
}

// The division rounds down, and the extra row gives the piece a record that can reach or cross the
// budget: 4000 bytes left at an average of 100 ask for 41 rows. An average of 0 skips the
// division. The floor of 1 rules out FETCH 0, which would repeat the current row.
int64_t nextFetchCount(int64_t remaining, int64_t limit, int64_t budgetLeft, int64_t average) {
  int64_t n = std::min({remaining, limit, kMaxFetchRows});
  if (average > 0) n = std::min(n, budgetLeft / average + 1);
  return std::max<int64_t>(n, 1);
}

int64_t grownFetchLimit(int64_t limit) { return std::min(limit * kFetchGrowth, kMaxFetchRows); }

lib::Result<int64_t> Cursor::take(const lib::Context& ctx, int64_t count, const CursorSink& sink) {
  const int64_t budget = parseRowsParams_.batchSizeBytes;  // 0: none
  int64_t taken = 0;
  int64_t total = 0;
  bool complete = false;  // the rest goes to the buffer
  lib::Error sinkErr;
  // Takes records in order until the count or the budget is reached; a
  // record larger than the whole budget still comes, alone.
  auto offer = [&](Record& r) {
    if (complete) {
      bufferedRecords_.push_back(std::move(r));
      return;
    }
    const int64_t size = cursorRecordSize(r);
    // With a budget of 1000 and 700 bytes taken, a record of 400 would make 1100 and is buffered.
    // As the first of a piece, a record of 1400 passes this test and completes the piece below.
    if (budget != 0 && taken != 0 && total + size > budget) {
      complete = true;
      bufferedRecords_.push_back(std::move(r));
      return;
    }
    ++taken;
    total += size;
    // The record the sink failed on is not buffered, since the sink may already have moved from
    // it; it counts as handed out.
    if (lib::Error err = sink(r)) {
      sinkErr = std::move(err);
      complete = true;
      return;
    }
    if (taken == count || (budget != 0 && total >= budget)) complete = true;
  };
  {
    // offer may push onto bufferedRecords_ during this loop, so the old records are walked from a
    // local vector. If any go back, the piece is complete and no FETCH follows, which keeps
    // buffered records ahead of newer rows.
    std::vector<Record> buffered = std::move(bufferedRecords_);
    bufferedRecords_.clear();
    for (Record& r : buffered) offer(r);
  }
  // Without a budget one FETCH reads the rest of the count.
  while (!complete && !sinkErr) {
    const int64_t average = recordsRead_ == 0 ? 0 : bytesRead_ / recordsRead_;
    const int64_t n = budget == 0 ? count - taken : nextFetchCount(count - taken, fetchLimit_, budget - total, average);
    // The limit grows after n is fixed and persists between calls, so a cursor's first budgeted
    // FETCH asks for one row and later pieces start from the larger limit.
    if (budget != 0) fetchLimit_ = grownFetchLimit(fetchLimit_);
    int64_t rows = 0;
    if (lib::Error err = fetchRows(ctx, n, offer, rows)) return err;
    // No rows means the cursor is exhausted. Under a budget, a FETCH that gives fewer rows than
    // asked for is not taken as the end; one more FETCH finds it.
    if (rows == 0 || budget == 0) break;
  }
  if (sinkErr) return sinkErr;
  return taken;
}

lib::Error Cursor::Close(const lib::Context& ctx) {
  // A running FETCH ends now and gives the lock up.
  cancelFetch_();
  std::lock_guard lock(mu_);
  const logging::Logger log = logging::From(ctx);
  // fetchCtx_ is cancelled by now, so CLOSE has to run under the transaction's context.
  const lib::Context closeCtx = logging::NewContext(txnCtx_, log);
  if (lib::Error err = db_->db().Exec(closeCtx, NewCloseCursor(name_))) {
    log.Error(err, "Failed to close cursor", "cursor", name_);
    lib::Error rollback = db_->db().RollbackTransaction(txnCtx_);
    if (rollback) log.Error(rollback, "Failed to rollback transaction when closing cursor", "cursor", name_);
    return rollback;
  }
  if (lib::Error err = db_->db().CommitTransaction(txnCtx_)) {
    log.Error(err, "Failed to commit transaction when closing cursor", "cursor", name_);
    return err;
  }
  return {};
}

lib::Result<PreparedCursor> PrepareCursor(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                          std::string_view collection, std::optional<std::string_view> owner,
                                          std::span<const QueryOption> options) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  QueryOptions applied = apply(options);
  // The owner filter goes onto the finished options before the statement is built from them, so
  // the statement takes it into account.
  applyUserFilter(applied, owner);
  auto prepared = prepareQueryExecution(ctx, tenant, ns, collection, applied);
  if (!prepared) return prepared.error();
  return PreparedCursor{std::move(prepared->statement), std::move(prepared->parameters)};
}

lib::Result<std::shared_ptr<Cursor>> CreateCursor(const lib::Context& ctx, std::string_view tenant,
                                                  std::string_view collection, std::string_view cursorId,
                                                  const Statement& statement, ParseRowsParameters parameters) {
  const logging::Logger log = logging::From(ctx);
  const lib::Context background = logging::NewContext(lib::Context::Background(), log);
  const TenantDBHandle db = DB(tenant, Read);
  const Clock::time_point start = Clock::now();
  pg::TxOptions options;
  options.read_only = true;
  auto txnCtx = db->db().BeginTransactionWithOptions(background, options);
  if (!txnCtx) return txnCtx.error();
  // The transaction is already open here, so a failed DECLARE must roll it back or its connection
  // would stay in use. The caller gets the DECLARE failure; a rollback failure is only logged.
  if (lib::Error err = db->db().Exec(*txnCtx, NewDeclareCursor(cursorId, statement))) {
    log.Error(err, "Failed to create cursor", "cursor", cursorId, "collection", collection);
    if (lib::Error rollback = db->db().RollbackTransaction(*txnCtx)) {
      log.Error(rollback, "Failed to rollback transaction when creating cursor");
    }
    return err;
  }
  logExternalLookupProfile(ctx, "postgres_cursor_declare", Clock::now() - start, "mode", "cursor");
  // The caller's result metadata does not outlive its request; the cursor does.
  parameters.resultMetadata = nullptr;
  parameters.rows = nullptr;
  return std::make_shared<Cursor>(std::move(*txnCtx), db, std::string(cursorId), std::string(collection),
                                  std::move(parameters));
}

bool IsPostgresRecoveryConflict(const lib::Error& err) {
  if (!err) return false;
  const pg::PgError* pgErr = err.As<pg::PgError>();
  // The code alone does not decide: PostgreSQL also gives 57014 when a statement is cancelled on
  // request, so the message has to match as well.
  return pgErr != nullptr && pgErr->Code() == "57014" &&
         lib::http::EqualFold(trim(pgErr->ServerMessage()), kRecoveryConflictMessage);
}

lib::Error testCursorRecoveryFault(std::string_view collection, int64_t fetchNumber) {
  const std::string mode = lowerTrimmedEnv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_FAULT_MODE");
  if (mode.empty() || mode == "off") return {};
  const char* only = std::getenv("AMBRYSERVICE_TEST_INPUTLOOKUP_CURSOR_RECOVERY_COLLECTION");
  const std::string_view onlyCollection = trim(only != nullptr ? only : "");
  if (!onlyCollection.empty() && onlyCollection != collection) return {};
  if (mode == "always") return recoveryConflict();
  if ((mode == "first_fetch" && fetchNumber == 1) || (mode == "prefetch" && fetchNumber == 2)) {
    // The NUL keeps mode and collection apart in the key. insert reports true only for a new key,
    // so these two modes fault once per collection in a process, while "always" returned earlier
    // without being recorded.
    std::string key = mode;
    key.push_back('\0');
    key.append(collection);
    std::lock_guard lock(injectedMu);
    if (injectedCursorRecoveryFaults().insert(std::move(key)).second) return recoveryConflict();
  }
  return {};
}

}  // namespace ambry
