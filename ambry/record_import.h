// Record import: bulk loading of a request body into one collection, as a
// JSON array of documents or as CSV text with a header row. The body is
// streamed: rows are read, checked and sent one at a time through one COPY
// in one transaction, so an import stores all of its rows or none.
// With importCollection (always set on this road) a document's own "_user"
// names its owner, whatever the request's owner is: export and restore of a
// collection with several owners depend on it, so the caller must allow the
// request to write for any owner.
// Thread-safe: each call uses only its own body and the tenant's pooled
// writer handle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ambry/csv_reader.h"
#include "ambry/json_array_stream.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/request.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

// Imports a JSON array of documents. Numbers keep their exact text. A body
// that is not one complete array (cut short, a stray "}", a scalar, text
// after the closing "]") is InvalidJSON and stores nothing.
lib::Error ImportRecordsJSON(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                             std::string_view collection, bool updateLastModifiedTime, std::string_view defaultUser,
                             lib::http::BodyReader& body);
// Imports CSV rows; the header row names the members. A cell that is one
// complete JSON value is stored as that value, any other cell (and every
// "_user" and "_key" cell) as text. A document without a key gets one.
lib::Error ImportRecordsCSV(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                            std::string_view collection, bool updateLastModifiedTime, std::string_view defaultUser,
                            lib::http::BodyReader& body);

// The next COPY row (owner, key, document) of a JSON import, or EndOfInput()
// after the closing "]".
lib::Result<lib::sql::sqlx::Args> ReadNextJSON(const lib::Context& ctx, std::string_view defaultUser,
                                               JSONArrayStream& decoder, std::string_view tenant,
                                               bool importCollection);
// The next COPY row of a CSV import, or EndOfInput() after the last row.
lib::Result<lib::sql::sqlx::Args> ReadNextCSV(const lib::Context& ctx, const std::vector<std::string>& headers,
                                              std::string_view defaultUser, CSVReader& reader, bool importCollection,
                                              std::string_view tenant);

}  // namespace ambry
