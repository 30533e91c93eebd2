// Row materialisation: the result rows of a record query become Records.
// Columns map back to record members, the projection is applied (inclusion,
// exclusion, nested members), each record is sized and charged to the
// tenant's read limiter, and the byte budget and result limits cut the read.
// Documents are kept as the text PostgreSQL sent; only exclusion and nested
// projections look inside them. Also the owner and key reader of writes'
// RETURNING rows.
// Not thread-safe: one ParseRowsParameters per query (or cursor), used by
// the task that reads its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ambry/projections.h"
#include "ambry/query/statement.h"
#include "ambry/query_options.h"
#include "ambry/record.h"
#include "ambry/result_limits.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/pg/rows.h"

namespace ambry {

struct ParseRowsParameters {
  lib::Context ctx;
  std::string tenant;
  lib::sql::pg::Rows* rows = nullptr;  // set when the rows arrive
  projectionsParameters projections;
  AbbreviatedIdentifiers abbreviatedIdentifiers;  // alias -> field name
  int64_t batchSizeBytes = 0;                     // byte budget of one result; 0: none
  std::set<std::string> docColumns;               // projected document members
  int64_t maxRowsPerQuery = 0;
  int64_t maxSizePerResultMb = 0;
  std::shared_ptr<BatchConfigLimiter> batchConfigLimiter;
  bool isStructuredData = false;
  QueryResultMetadata* resultMetadata = nullptr;  // owned by the caller

  // For reads outside a transaction: when reading stops before the rows
  // end, the statement is cancelled on the server instead of being read to
  // its end. Rows past a row or size limit are then not counted here: the
  // read stops and sets restUncounted, and the caller counts them.
  bool cancelUnreadRows = false;
  bool restUncounted = false;

  // When set, each accepted record goes to sink as soon as its row is read
  // instead of into the returned list (which stays empty); the sink may move
  // from the record. A sink failure ends the read with that failure.
  std::function<lib::Error(Record&)> sink;

  // Notes a row left out by a limit; false when the query has no metadata.
  bool markLimitReached();
};

// The rows' records in row order. Every failure discards the records read.
lib::Result<std::vector<Record>> parseRows(ParseRowsParameters& p);

// Appends the (owner, key) text pair of each row, then reverses both lists
// so that the last row comes first. No row is ErrNoKeys; on any failure
// both lists are emptied.
lib::Error getKeysImproved(lib::sql::pg::Rows& rows, std::vector<std::string>& owners, std::vector<std::string>& keys);

}  // namespace ambry
