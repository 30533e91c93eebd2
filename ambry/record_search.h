// The read road of the record store: the search of a collection under a
// query document and its options (FindRecords), the read of one record by
// owner and key (GetRecord), and the preparation shared with cursors and
// field statistics (the SELECT with its WHERE clause, keyset resume, sort,
// LIMIT and OFFSET, and what row materialisation needs).
// Thread-safe: every call builds its own options, statement and parameters;
// a query document passed with Query is the caller's and not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/projections.h"
#include "ambry/query/statement.h"
#include "ambry/query_options.h"
#include "ambry/record.h"
#include "ambry/row_materialisation.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/stream_writer.h"
#include "lib/json/value.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

// More arguments than PostgreSQL's protocol can carry.
inline constexpr size_t kMaxQueryParameters = 65535;

// What a search gives: its records or, in debug mode, only the command it
// would have run.
struct FindResult {
  std::vector<Record> Records;
  std::optional<lib::sql::sqlx::Command> Command;

  // The answer's JSON list: the records, or the one command.
  lib::Error WriteJSON(lib::json::StreamWriter& w) const;
};

// Searches collection of namespace ns (usually "tenant") with the options
// applied in order. A non-empty owner restricts the records to that owner's
// (and the owner "nobody"'s when Shared is on). Reads the replica unless
// pinReadToWrite, or read-after-write consistency covers the collection.
lib::Result<FindResult> FindRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                    std::string_view collection, std::optional<std::string_view> owner,
                                    bool pinReadToWrite, std::span<const QueryOption> options);
inline lib::Result<FindResult> FindRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                           std::string_view collection, std::optional<std::string_view> owner,
                                           bool pinReadToWrite, std::initializer_list<QueryOption> options) {
  return FindRecords(ctx, tenant, ns, collection, owner, pinReadToWrite,
                     std::span<const QueryOption>(options.begin(), options.size()));
}

// Receives the records of a streamed search one at a time, as their rows
// arrive; a failure ends the search with it.
using RecordSink = std::function<lib::Error(const Record&)>;

// FindRecords handing each record to sink instead of collecting them: the
// result's Records stay empty (its Command is set in debug mode). Rows are
// read from the server as they come, so memory does not grow with the result.
lib::Result<FindResult> FindRecordsTo(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                      std::string_view collection, std::optional<std::string_view> owner,
                                      bool pinReadToWrite, std::span<const QueryOption> options,
                                      const RecordSink& sink);

// The record of owner and key: none or one.
lib::Result<std::vector<Record>> GetRecord(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                           std::string_view collection, std::string_view owner, std::string_view key,
                                           bool pinReadToWrite);

// The owner filter: a non-empty owner sets the query's "_user" member (the
// query made when absent) to the owner, or with Shared on and an owner other
// than "nobody" to {"$in": ["nobody", owner]}.
void applyUserFilter(QueryOptions& options, std::optional<std::string_view> owner);

struct PreparedQuery {
  Statement statement;
  ParseRowsParameters parameters;
};

// The statement of a search and the parameters to materialise its rows.
lib::Result<PreparedQuery> prepareQueryExecution(const lib::Context& ctx, std::string_view tenant,
                                                 std::string_view ns, std::string_view collection,
                                                 const QueryOptions& options);

// The table a read addresses: the catalog table "collections" itself for
// namespace "public" (plain columns), else the collection's hashed table.
struct LookupTable {
  std::string table;
  bool isStructuredData = false;
};
LookupTable getHashedCollectionForLookup(std::string_view ns, std::string_view collection);

lib::Result<Statement> buildSelectStatement(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                            std::string_view table, std::string_view collection,
                                            const projectionsParameters& projections,
                                            const std::set<std::string>& topLevel, const QueryOptions& options,
                                            bool isStructuredData);

// The "fields" of a batch query definition (an object of names and integer
// flags, or a list of names, "name:0", "name:1" and such objects) as
// "name:flag" texts.
lib::Result<std::vector<std::string>> ConvertFieldAPIFormatsToSingleFormat(const lib::json::Value& value);

}  // namespace ambry
