/*
 * Loads a request body into a collection as COPY rows of owner, key and document text. An import
 * checks the tenant, reads the opening "[" or the header row, then passes ExecCopyFrom a callback
 * that makes one row per call. A JSON element or CSV line becomes a document, normalizing it
 * yields its owner and key, and the tenant's limits are checked before the row is handed over.
 * EndOfInput() ends the rows; another error from the callback fails the import, and the steps that
 * follow a commit are skipped.
 */
#include "ambry/record_import.h"

#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/db/tenant_db.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/document.h"
#include "ambry/record_writes.h"
#include "lib/json/value.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;
namespace sqlx = lib::sql::sqlx;
using errors::New;

constexpr std::string_view kParseJSONFailed = "Invalid Body. Failed to parse JSON";
constexpr std::string_view kParseCSVFailed = "Invalid Body. Failed to parse CSV.";

lib::Error invalidElement(const lib::Context& ctx, const lib::Error& cause) {
  logging::From(ctx).Error(cause, kParseJSONFailed);
  return New("InvalidJSON", "Failed to decode JSON object with error%s", cause.Message());
}

// The row checks every import makes: tenant storage, then the write budget
// for the row's bytes (which may wait for budget).
lib::Error checkRowLimits(const lib::Context& ctx, std::string_view tenant, size_t size) {
  // Storage comes first, so a tenant refused for it never waits for write budget.
  limiterStrategy& limiter = writeLimiter();
  if (lib::Error err = limiter.CheckIfStorageLimiterAllows(tenant, ctx)) return err;
  return limiter.CheckIfWriteLimiterAllowsOrWait(tenant, ctx, static_cast<int64_t>(size));
}

// Whether a cell can be a JSON value at all: most text cells are refused
// here without a parse.
bool mayBeJSON(std::string_view cell) {
  const size_t at = cell.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return false;
  const char c = cell[at];
  // The first character alone decides, so "true" and "text" both pass and the full parse tells
  // them apart; "abc" stops here.
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The size is summed before the strings are moved out. Owner, key and document must stay in this
// order to match the COPY columns.
lib::Result<sqlx::Args> makeRow(const lib::Context& ctx, std::string_view tenant, DocumentIdentity id,
                                const json::Value& document) {
  auto text = marshalDocument(document);
  if (!text) return text.error();
  if (lib::Error err = checkRowLimits(ctx, tenant, id.owner.size() + id.key.size() + text->size())) return err;
  sqlx::Args row;
  row.reserve(3);
  row.emplace_back(std::move(id.owner));
  row.emplace_back(std::move(id.key));
  row.emplace_back(std::move(*text));
  return row;
}

// After the commit the rows are stored: what fails now is logged, and the
// import is answered as done.
void finishImport(const lib::Context& ctx, const TenantDB& db, std::string_view collection, std::string_view table,
                  lib::http::BodyReader& body, bool updateLastModifiedTime) {
  // Reached only after a successful copy; a failed import leaves the body unclosed.
  if (lib::Error err = body.Close()) {
    logging::From(ctx).Error(err, "Failed to close the reader in copy.", "Collection", collection);
  }
  if (updateLastModifiedTime) updateLastModifiedTimeAfterWrite(ctx, db, collection, table);
}

}  // namespace

lib::Result<sqlx::Args> ReadNextJSON(const lib::Context& ctx, std::string_view defaultUser, JSONArrayStream& decoder,
                                     std::string_view tenant, bool importCollection) {
  auto element = decoder.Next();
  if (!element) {
    // Errors that already carry an ambry code pass unchanged; plain read and parse failures become
    // InvalidJSON.
    if (errors::AsAmbryError(element.error()) != nullptr) return element.error();
    return invalidElement(ctx, element.error());
  }
  if (!*element) return EndOfInput();
  auto document = json::Parse(**element);
  if (!document) return invalidElement(ctx, document.error());
  // The false is where this call differs from the CSV one: a JSON document without a key is stored
  // under the empty key, while a CSV row gets a generated key.
  auto id = normalizeDocument(defaultUser, *document, false, importCollection, cfg::Feature.KeepUserFieldFromDocument);
  // A refused document is reported as InvalidJSON with the original message inside; the CSV road
  // returns the original code.
  if (!id) {
    logging::From(ctx).Error(id.error(), "Invalid JSON Object");
    return New("InvalidJSON", "Invalid JSON Object with error:%s", id.error().Message());
  }
  return makeRow(ctx, tenant, std::move(*id), *document);
}

lib::Result<sqlx::Args> ReadNextCSV(const lib::Context& ctx, const std::vector<std::string>& headers,
                                    std::string_view defaultUser, CSVReader& reader, bool importCollection,
                                    std::string_view tenant) {
  std::vector<std::string> cells;
  auto read = reader.Read(cells);
  // A row whose cell count differs from the header's is refused by the reader as well, so it ends
  // up here.
  if (!read) return New("InvalidFields", kParseCSVFailed);
  if (!*read) return EndOfInput();
  json::Value document = json::Object{};
  document.as_object().reserve(headers.size());
  for (size_t i = 0; i < headers.size() && i < cells.size(); ++i) {
    const std::string& name = headers[i];
    // These cells skip the JSON attempt: 7 would become a number, and a "_key" that is no text is
    // refused.
    if (isKeyColumn(name)) {
      document.Set(name, json::Value(std::move(cells[i])));
      continue;
    }
    if (mayBeJSON(cells[i])) {
      // A failed parse falls through to the text form below, so the cell must not be moved from
      // before that.
      if (auto value = json::Parse(cells[i])) {
        document.Set(name, std::move(*value));
        continue;
      }
    }
    document.Set(name, json::Value(std::move(cells[i])));
  }
  auto id = normalizeDocument(defaultUser, document, true, importCollection, cfg::Feature.KeepUserFieldFromDocument);
  if (!id) return id.error();
  return makeRow(ctx, tenant, std::move(*id), document);
}

lib::Error ImportRecordsJSON(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                             std::string_view collection, bool updateLastModifiedTime, std::string_view defaultUser,
                             lib::http::BodyReader& body) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  JSONArrayStream decoder(body);
  if (lib::Error err = decoder.Open()) {
    // A body that cannot be read or holds no token is InvalidFields; one that opens with something
    // other than "[" is InvalidJSON.
    if (decoder.readFailed() || err.Is(EndOfInput())) {
      logging::From(ctx).Error(err, kParseJSONFailed);
      return New("InvalidFields", "Invalid Body. Failed to parse JSON with error:%s", err.Message());
    }
    return invalidElement(ctx, err);
  }
  const TenantDBHandle db = DB(tenant, Write);
  lib::Error err =
      db->ExecCopyFrom(ctx, ns, table, [&]() { return ReadNextJSON(ctx, defaultUser, decoder, tenant, true); });
  if (err) return err;
  finishImport(ctx, *db, collection, table, body, updateLastModifiedTime);
  return {};
}

lib::Error ImportRecordsCSV(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                            std::string_view collection, bool updateLastModifiedTime, std::string_view defaultUser,
                            lib::http::BodyReader& body) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  CSVReader reader(body);
  std::vector<std::string> headers;
  auto header = reader.Read(headers);
  // A body without any row fails like a malformed header: the names are needed before the first
  // COPY row.
  if (!header || !*header) return New("InvalidFields", kParseCSVFailed);
  const TenantDBHandle db = DB(tenant, Write);
  lib::Error err = db->ExecCopyFrom(
      ctx, ns, table, [&]() { return ReadNextCSV(ctx, headers, defaultUser, reader, true, tenant); });
  if (err) return err;
  finishImport(ctx, *db, collection, table, body, updateLastModifiedTime);
  return {};
}

}  // namespace ambry
