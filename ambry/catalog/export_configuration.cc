/*
 * Reads and sets a collection's export field list and reports the commit time of its last
 * snapshot. Each call that takes a tenant first runs returnCollectionErrorIfNoTenant, then builds
 * its command from the logical collection name and the hashed table name. The two getters share
 * selectTexts, which hands the text of each row to a callback in order: one collects field names,
 * the other parses JSON and passes it to snapshotCommitTime. ConfigureExport runs a check on the
 * read pool whose answer is an input to the change it then makes on the write pool, and counts the
 * returned rows to tell success from a missing collection.
 */
#include "ambry/catalog/export_configuration.h"

#include <strings.h>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/metadata_commands.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;

// Every row's single text column, in order.
lib::Error selectTexts(const lib::Context& ctx, std::string_view tenant, const sqlx::Command& cmd,
                       const std::function<lib::Error(std::string)>& each) {
  return DB(tenant, Read)->Select(ctx, cmd, [&](pg::Rows& rows) {
    int64_t n = 0;
    while (rows.Next()) {
      ++n;
      // An optional lets a NULL column be scanned; the callback then gets an empty string for it.
      std::optional<std::string> text;
      if (lib::Error e = sqlx::ScanRow(rows, text)) return std::pair{n, e};
      if (lib::Error e = each(text.value_or(""))) return std::pair{n, e};
    }
    // Next() returns false both at the end and on a failure, so Err() has to tell a complete
    // result from a broken one.
    return std::pair{n, rows.Err()};
  });
}

}  // namespace

lib::Result<std::string> snapshotCommitTime(const lib::json::Value& description) {
  constexpr std::string_view kName = "Commit_Timestamp";
  if (description.is_null()) return std::string();
  if (!description.is_object()) return lib::errors::New("snapshot description is not an object");
  const lib::json::Value* time = description.Find(kName);
  if (time == nullptr) {
    for (const auto& [name, value] : description.as_object()) {
      // The lengths must agree first: strncasecmp looks at 16 characters at most, so a longer name
      // that merely starts with "commit_timestamp" would match, and a string_view has no
      // terminator to stop at.
      if (name.size() == kName.size() && ::strncasecmp(name.data(), kName.data(), kName.size()) == 0) {
        time = &value;
        break;
      }
    }
  }
  // A missing or null member counts as "no time", while a number or other non-text value is an
  // error.
  if (time == nullptr || time->is_null()) return std::string();
  if (!time->is_string()) return lib::errors::New("snapshot \"Commit_Timestamp\" is not a text");
  return std::string(time->as_string());
}

lib::Result<std::vector<std::string>> GetExportConfiguration(const lib::Context& ctx, std::string_view tenant,
                                                             std::string_view collection) {
  if (lib::Error e = returnCollectionErrorIfNoTenant(ctx, tenant)) return e;
  std::vector<std::string> fields;
  lib::Error e = selectTexts(ctx, tenant, NewSelectExportConfigurationFields(collection, HashedCollectionName(collection)),
                             [&](std::string f) {
                               fields.push_back(std::move(f));
                               return lib::Error();
                             });
  if (e) return e;
  return fields;
}

lib::Error ConfigureExport(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                           const std::vector<std::string>& fields) {
  if (lib::Error e = returnCollectionErrorIfNoTenant(ctx, tenant)) return e;
  const std::string table = HashedCollectionName(collection);
  bool exists = false;
  lib::Error e = DB(tenant, Read)->Select(ctx, NewSelectJsonbFieldExists(collection, table, "configuration"),
                                          [&](pg::Rows& rows) {
                                            int64_t n = 0;
                                            while (rows.Next()) {
                                              ++n;
                                              std::optional<bool> answer;
                                              if (lib::Error se = sqlx::ScanRow(rows, answer)) return std::pair{n, se};
                                              // Whether the answer is NULL decides, not its truth
                                              // value: a false answer also sets exists. With no
                                              // row at all it stays false.
                                              exists = exists || answer.has_value();
                                            }
                                            return std::pair{n, rows.Err()};
                                          });
  if (e) return e;
  int64_t changed = 0;
  // The changed rows come back as a result, so counting them shows whether the statement met a
  // catalog row.
  e = DB(tenant, Write)->ExecReturning(ctx, NewConfigureExportFields(collection, table, fields, exists),
                                       [&](pg::Rows& rows) {
                                         while (rows.Next()) ++changed;
                                         return std::pair{changed, rows.Err()};
                                       });
  if (e) return e;
  // Without a catalog row nothing was stored: success would be a lie.
  if (changed == 0) return errors::ErrNoSuchCollection;
  return lib::Error();
}

lib::Result<std::string> GetLatestSnapshotTime(const lib::Context& ctx, std::string_view tenant,
                                               std::string_view collection) {
  if (lib::Error e = returnCollectionErrorIfNoTenant(ctx, tenant)) return e;
  std::string latest;
  lib::Error e = selectTexts(ctx, tenant, NewSelectSnapshots(collection, HashedCollectionName(collection)),
                             [&](std::string raw) -> lib::Error {
                               auto parsed = lib::json::Parse(raw);
                               if (!parsed.ok()) return parsed.error();
                               auto time = snapshotCommitTime(*parsed);
                               if (!time.ok()) return time.error();
                               // Each row overwrites the one before, so the last wins, even with
                               // an empty time: "t1" followed by a snapshot without the member
                               // gives "". Every row is still parsed, so a malformed earlier one
                               // fails the call as well.
                               latest = std::move(*time);
                               return lib::Error();
                             });
  if (e) return e;
  return latest;
}

}  // namespace ambry
