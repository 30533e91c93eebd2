// Server-side cursors: a record query read in pieces across several
// requests. A read-only transaction on the tenant's reader pool holds a
// PostgreSQL cursor declared for the query's SELECT; each Fetch returns the
// next records, bounded by a row count and, when the query has a batch
// size, by a byte budget. The transaction lives under a background context
// that carries the creating request's logger, so it outlives that request;
// it holds one reader connection until Close.
// Database failures are returned as the driver gives them (a recovery
// conflict must stay recognisable), not as service errors.
// Thread-safe: Fetch and Close may be called from any task; they serialise
// on the cursor's lock, and Close cancels a running FETCH before it waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/db/pools.h"
#include "ambry/query/statement.h"
#include "ambry/query_options.h"
#include "ambry/record.h"
#include "ambry/record_search.h"
#include "ambry/row_materialisation.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry {

// Receives the records of a Fetch in order as their rows arrive; the sink
// may move from the record. A failure stops the handing out.
using CursorSink = std::function<lib::Error(Record&)>;

class Cursor {
 public:
  Cursor(lib::Context txnCtx, TenantDBHandle db, std::string name, std::string collection,
         ParseRowsParameters parseRowsParams);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next records in the query's order; an empty list once the cursor
  // is exhausted. ctx gives the logger and the profiling marker; the
  // database work runs in the cursor's own transaction. After Close every
  // Fetch fails.
  lib::Result<std::vector<Record>> Fetch(const lib::Context& ctx, int64_t count);
  // Fetch handing each record to sink as its FETCH delivers it instead of
  // collecting them, so memory does not grow with the count or the budget;
  // gives the number handed out. When sink fails, the rest of that FETCH is
  // buffered for the next call (the cursor stays just past the records
  // handed out) and the sink's failure is returned. A database failure may
  // come after records were handed out.
  lib::Result<int64_t> FetchTo(const lib::Context& ctx, int64_t count, const CursorSink& sink);
  // Cancels a running FETCH, closes the cursor and commits. When CLOSE
  // fails the transaction is rolled back and the rollback's result given.
  lib::Error Close(const lib::Context& ctx);

  const std::string& name() const { return name_; }

 private:
  // One FETCH of n rows; each record goes to each as its row is read; read
  // counts them.
  lib::Error fetchRows(const lib::Context& ctx, int64_t n, const std::function<void(Record&)>& each,
                       int64_t& read);
  lib::Result<int64_t> take(const lib::Context& ctx, int64_t count, const CursorSink& sink);

  std::mutex mu_;  // serialises Fetch and Close
  const lib::Context txnCtx_;
  lib::Context fetchCtx_;
  lib::CancelFunc cancelFetch_;
  const TenantDBHandle db_;
  const std::string name_;
  const std::string collection_;
  int64_t fetchNumber_ = 0;                // guarded by mu_; counted in development mode only
  const ParseRowsParameters parseRowsParams_;
  std::vector<Record> bufferedRecords_;    // guarded by mu_; held back by the byte budget
  int64_t fetchLimit_ = 1;                 // guarded by mu_; rows of the next budgeted FETCH at most
  int64_t recordsRead_ = 0;                // guarded by mu_; records read so far, and
  int64_t bytesRead_ = 0;                  // their sizes: the average record
};

struct PreparedCursor {
  Statement statement;
  ParseRowsParameters parameters;
};

// The statement and row parameters of a cursor over the query the options
// describe; a non-empty owner restricts it to that owner's records.
lib::Result<PreparedCursor> PrepareCursor(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                          std::string_view collection, std::optional<std::string_view> owner,
                                          std::span<const QueryOption> options);

// Opens the transaction and declares the cursor named cursorId.
lib::Result<std::shared_ptr<Cursor>> CreateCursor(const lib::Context& ctx, std::string_view tenant,
                                                  std::string_view collection, std::string_view cursorId,
                                                  const Statement& statement, ParseRowsParameters parameters);

// A replica's recovery-conflict cancellation: SQLSTATE 57014 with the
// message "canceling statement due to conflict with recovery" (trimmed, any
// case).
bool IsPostgresRecoveryConflict(const lib::Error& err);

// Development mode: the recovery conflict that the environment asks to
// inject at this fetch of the collection's cursor, or none.
lib::Error testCursorRecoveryFault(std::string_view collection, int64_t fetchNumber);

// The rows the next FETCH under a byte budget asks for: at most the rows
// still wanted, at most limit (the cursor's: 1 for its first FETCH, grown
// after each up to 1000), and as many as the average record read so far
// (0: none yet) leaves room for in what is left of the budget, plus one.
int64_t nextFetchCount(int64_t remaining, int64_t limit, int64_t budgetLeft, int64_t average);

// The limit of the FETCH after one that was allowed limit rows.
int64_t grownFetchLimit(int64_t limit);

// The size a record counts for against the byte budget.
inline int64_t cursorRecordSize(const Record& r) { return static_cast<int64_t>(r.Size()); }

}  // namespace ambry
