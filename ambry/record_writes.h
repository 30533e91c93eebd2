// Record writes of the store: replace one record (with or without a version
// check), insert or upsert a list, update or delete the first record that
// matches a condition, delete one record by owner and key, delete by query or
// empty a collection. Every write runs on the tenant's writer handle after
// the tenant check and, for writes that add data, the tenant limiter.
// Thread-safe: calls share nothing but the tenant's pooled writer handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/limiter.h"
#include "ambry/db/tenant_db.h"
#include "ambry/query/statement.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

// Owners and keys of written records; index i of both lists is one record.
struct WrittenKeys {
  std::vector<std::string> owners;
  std::vector<std::string> keys;
};

// Replaces the record (userID, recordID). With a version only the record of
// that version is replaced (PreconditionFailed otherwise); without one a
// missing record is NotFound "Could not find object". Never creates one.
lib::Error PutRecordWithVersion(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                std::string_view collection, std::optional<int64_t> version, std::string_view userID,
                                std::string_view recordID, std::string_view defaultUser, lib::json::Value record,
                                bool updateLastModifiedTime);

// Inserts the records in one statement (upserts them with allowUpdates); of
// several documents with one owner and key the last one is written.
// Without allowUpdates a stored (owner, key) fails the whole list with
// KeyConflict.
lib::Result<WrittenKeys> InsertRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                       std::string_view collection, bool allowUpdates, std::string_view defaultUser,
                                       std::vector<lib::json::Value> records, bool updateLastModifiedTime);

// Merges update into the matching record with the smallest key (at most one
// record). A non-empty user replaces any owner condition of condition.
lib::Result<WrittenKeys> ConditionalUpdateRecords(const lib::Context& ctx, std::string_view tenant,
                                                  std::string_view ns, std::string_view collection,
                                                  lib::json::Value condition, std::string_view user,
                                                  const lib::json::Value& update, bool enableMVL,
                                                  bool useJsonpathToUnfoldArrays, bool updateLastModifiedTime);
// Deletes the matching record with the smallest key (at most one record).
lib::Result<WrittenKeys> ConditionalDeleteRecords(const lib::Context& ctx, std::string_view tenant,
                                                  std::string_view ns, std::string_view collection,
                                                  lib::json::Value condition, std::string_view user, bool enableMVL,
                                                  bool useJsonpathToUnfoldArrays, bool updateLastModifiedTime);

// Deletes one record; true when there was none.
lib::Result<bool> DeleteRecordByKeyImproved(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                            std::string_view collection, bool updateLastModifiedTime,
                                            std::string_view user, std::string_view key);

// Deletes the records matching query; an absent (null) or empty query
// empties the collection for all owners.
lib::Error DeleteRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                         std::string_view collection, const lib::json::Value& query, bool enableMVL,
                         bool useJsonpathToUnfoldArrays, bool updateLastModifiedTime);

// Steps shared with the imports.

// The installed tenant limiter strategy, or one that allows everything when
// none is installed.
limiterStrategy& writeLimiter();
// The limit checks before a write of size bytes: write rate, tenant storage,
// collection storage; the first refusal is returned.
lib::Error checkWriteLimits(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                            int64_t size);
// Sets the collection's last-modified time after a committed write. The
// write stands whatever happens here, so a failure is logged, not returned:
// answering it as failed would make a client retry meet its own write.
void updateLastModifiedTimeAfterWrite(const lib::Context& ctx, const TenantDB& db, std::string_view collection,
                                      std::string_view table);

// Internal steps, exposed for tests.

// True when the command returned at least one row.
lib::Result<bool> execReturningUpdateCommand(const lib::Context& ctx, const TenantDB& db,
                                             const lib::sql::sqlx::Command& cmd);
// Rewrites a conditional UPDATE or DELETE so that it changes only the
// matching record with the smallest key; prefixLength is the length of the
// mutation head before the conditions. The arguments keep their numbers.
void limitConditionalMutationToOne(Statement& statement, std::string_view ns, std::string_view table,
                                   size_t prefixLength);
lib::Error validateConditionalUpdateDocument(const lib::json::Value& update);

}  // namespace ambry
