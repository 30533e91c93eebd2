/*
 * Carries out the record writes as SQL statements on the tenant's writer handle. Each public write
 * first refuses a missing tenant, then builds its statement on the hashed table name, runs it, and
 * on success may update the collection's last modified time. Writes that carry document data also
 * pass checkWriteLimits before the handle is taken. Conditional updates and deletes share one
 * path: the caller's owner is put into the condition, the statement is narrowed to a single row,
 * and the keys of the returned rows become the result.
 */
#include "ambry/record_writes.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/commands.h"
#include "ambry/query/document.h"
#include "ambry/query/sql_text.h"
#include "ambry/query/statement.h"
#include "ambry/row_materialisation.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/sqlx/scan.h"

namespace ambry {

namespace {

namespace json = lib::json;
namespace logging = lib::observability::logging;
namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;
using errors::New;

constexpr std::string_view kCannotUpdate = "Cannot update '%s' for an existing document";

// Just null and {} count as empty; an empty array or string does not. DeleteRecords uses this test
// to choose between a delete and emptying the table, so widening it would make more queries wipe a
// collection.
bool isEmptyQuery(const json::Value& v) { return v.is_null() || (v.is_object() && v.as_object().empty()); }

// Appends the owner and key of every returned row; a failure empties both.
sqlx::QueryCallback collectKeys(WrittenKeys& out) {
  // The callback holds a reference to out, so out must outlive the query. It appends without
  // clearing first, so a caller whose query may run the callback twice has to reset the lists
  // itself, as InsertRecords does.
  return [&out](pg::Rows& rows) -> std::pair<int64_t, lib::Error> {
    int64_t n = 0;
    // The lists are cleared so that no caller sees half a result, but the count still tells how
    // many rows were read before the failure.
    auto fail = [&](lib::Error err) {
      out.owners.clear();
      out.keys.clear();
      return std::pair{n, std::move(err)};
    };
    while (rows.Next()) {
      std::string owner, key;
      if (lib::Error err = sqlx::ScanRow(rows, owner, key)) return fail(std::move(err));
      out.owners.push_back(std::move(owner));
      out.keys.push_back(std::move(key));
      ++n;
    }
    // Next returning false can mean the end of the rows or a broken read, so the error has to be
    // asked for before the lists are taken as complete.
    if (lib::Error err = rows.Err()) return fail(std::move(err));
    return std::pair{n, lib::Error()};
  };
}

// " WHERE ..." of a conditional write, limited to one record; the caller
// has built the mutation head.
lib::Error finishConditionalStatement(Statement& s, std::string_view ns, std::string_view table,
                                      const json::Value& condition, bool enableMVL, bool unfold) {
  // The filtering options are set before ParseWhere because they affect how it turns the condition
  // into SQL.
  s.EnableArrayPathFiltering(ns, table, unfold);
  if (enableMVL) s.setJsonContainmentOp();
  // Marks the end of the mutation head. It has to be taken before ParseWhere appends the
  // conditions, since the split in limitConditionalMutationToOne relies on it.
  const size_t head = s.Cmd.size();
  if (lib::Error err = s.ParseWhere(condition)) return err;
  limitConditionalMutationToOne(s, ns, table, head);
  // Must come after the rewrite: whatever follows head at that point is moved into the inner
  // SELECT, where a RETURNING clause is not valid SQL.
  s.ReturnKey();
  return {};
}

// The owner condition of a conditional write: the caller's owner replaces
// whatever owner the condition names.
void applyOwnerCondition(json::Value& condition, std::string_view user) {
  // Without a user the condition stays as given, so it may match records of any owner.
  if (user.empty()) return;
  if (!condition.is_object()) condition = json::Object{};
  // With user "b", a condition on owner "a" and x = 1 becomes owner "b" and x = 1. The callers
  // test for an empty condition before this step, because afterwards the added owner would make {}
  // look like a real condition.
  condition.Set(std::string(kColumnUser), json::Value(user));
}

lib::Result<WrittenKeys> runConditional(const lib::Context& ctx, std::string_view tenant,
                                        std::string_view collection, const std::string& table, const Statement& s,
                                        bool updateLastModifiedTime) {
  const TenantDBHandle db = DB(tenant, Write);
  WrittenKeys out;
  if (lib::Error err = db->QueryCallback(ctx, s, collectKeys(out))) return err;
  // When no record matched, nothing changed, so the collection keeps its old time.
  if (updateLastModifiedTime && !out.keys.empty()) updateLastModifiedTimeAfterWrite(ctx, *db, collection, table);
  return out;
}

}  // namespace

limiterStrategy& writeLimiter() {
  // A function-local static lives until the program ends, so the returned reference stays valid
  // after the call. The installed strategy is looked up anew on each call.
  static sTenantLimiter allowAll;
  const std::shared_ptr<limiterStrategy>& s = tenantLimiterStrategy();
  return s ? *s : allowAll;
}

lib::Error checkWriteLimits(const lib::Context& ctx, std::string_view tenant, std::string_view collection,
                            int64_t size) {
  limiterStrategy& limiter = writeLimiter();
  // The write check alone takes the size. A refusal here returns at once, so the two storage
  // checks are not run for a write that is already refused.
  if (lib::Error err = limiter.CheckIfWriteLimiterAllows(tenant, ctx, size)) return err;
  if (lib::Error err = limiter.CheckIfStorageLimiterAllows(tenant, ctx)) return err;
  return limiter.CheckIfCollectionLimiterAllows(tenant, collection, ctx);
}

void updateLastModifiedTimeAfterWrite(const lib::Context& ctx, const TenantDB& db, std::string_view collection,
                                      std::string_view table) {
  if (lib::Error err = db.Exec(ctx, NewUpdateLastModifiedTimeWithCurrentTime(collection, table))) {
    logging::From(ctx).Error(err, "Failed to update the collection's last modified time after a write",
                             "collection", collection);
  }
}

lib::Result<bool> execReturningUpdateCommand(const lib::Context& ctx, const TenantDB& db, const sqlx::Command& cmd) {
  WrittenKeys keys;
  // The keys are collected just to learn whether a row came back. A failure while reading the rows
  // is returned as an error, not as false.
  if (lib::Error err = db.ExecReturning(ctx, cmd, collectKeys(keys))) return err;
  return !keys.keys.empty();
}

void limitConditionalMutationToOne(Statement& statement, std::string_view ns, std::string_view table,
                                   size_t prefixLength) {
  // The views below point into this local string, so statement.Cmd can be cleared and rebuilt
  // while they are in use.
  std::string text = std::move(statement.Cmd);
  const std::string_view prefix = std::string_view(text).substr(0, prefixLength);
  // The min keeps substr from throwing when prefixLength is larger than the text; the suffix is
  // then empty.
  const std::string_view suffix = std::string_view(text).substr(std::min(prefixLength, text.size()));
  const std::string target = QuoteIdentifier(ns) + "." + QuoteIdentifier(table);
  std::string& out = statement.Cmd;
  out.clear();
  // The old conditions move into a SELECT that picks the row with the smallest key and locks it
  // with FOR UPDATE until the transaction ends. Arguments keep their numbers because the
  // conditions are moved as text and no new placeholder is added.
  out += lib::format::Sprintf("%s %s AS (SELECT %s AS %s, %s AS %s FROM %s%s ORDER BY %s ASC LIMIT 1 FOR UPDATE) ",
                              "WITH RECURSIVE", "candidate", kColumnUser, "candidate_user", kColumnKey,
                              "candidate_key", target, suffix, kColumnKey);
  // PostgreSQL joins a further table with USING in a DELETE but with FROM in an UPDATE. With head
  // H and conditions C, a delete becomes: WITH RECURSIVE candidate AS (SELECT ... C ORDER BY key
  // LIMIT 1 FOR UPDATE) H USING candidate WHERE owner and key equal the candidate's.
  const std::string_view joiner = statement.Operation == "delete" ? "USING" : "FROM";
  // Owner and key are both compared because different owners can have records with the same key.
  out += lib::format::Sprintf("%s %s %s WHERE %s = %s.%s AND %s = %s.%s", prefix, joiner, "candidate", kColumnUser,
                              "candidate", "candidate_user", kColumnKey, "candidate", "candidate_key");
}

lib::Error validateConditionalUpdateDocument(const json::Value& update) {
  if (isEmptyQuery(update)) return New("InvalidQuery", "Conditional update requires a non-empty update");
  // Names are tried in this order and the first hit is reported, so an update with both _key and
  // _id is refused for _id.
  for (std::string_view reserved : {"_id", "_doc", "_user", "_key"}) {
    if (update.Find(reserved) != nullptr) {
      return New("ReservedFieldNotAllowed", "Field '%s' is reserved and not allowed", reserved);
    }
  }
  return validateDocument(update);
}

lib::Error PutRecordWithVersion(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                std::string_view collection, std::optional<int64_t> version, std::string_view userID,
                                std::string_view recordID, std::string_view defaultUser, json::Value record,
                                bool updateLastModifiedTime) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  if (lib::Error err = CheckRecordID(userID, recordID)) return err;
  // Runs before marshalDocument because it yields the owner and key that the checks below compare
  // with the addressed record.
  auto id = normalizeDocument(defaultUser, record, false, false, cfg::Feature.KeepUserFieldFromDocument);
  if (!id) return id.error();
  if (id->owner != userID) return New("InvalidUser", kCannotUpdate, kColumnUser);
  // A document without a key is accepted, since recordID already names the record. A key that is
  // present must match it, so a replace cannot rename a record.
  if (!id->key.empty() && id->key != recordID) return New("InvalidKey", kCannotUpdate, kColumnKey);
  const std::string table = HashedCollectionName(collection);
  auto doc = marshalDocument(record);
  if (!doc) return doc.error();
  if (lib::Error err = checkWriteLimits(ctx, tenant, collection, static_cast<int64_t>(doc->size()))) return err;
  // This tests whether a version was given, not its value, so version 0 is still a version check.
  const sqlx::Command cmd = version ? NewUpdateWithVersion(ns, table, id->owner, recordID, *version, std::move(*doc))
                                    : NewUpdate(ns, table, id->owner, recordID, std::move(*doc));
  const TenantDBHandle db = DB(tenant, Write);
  auto updated = execReturningUpdateCommand(ctx, *db, cmd);
  if (!updated) return updated.error();
  // No returned row means nothing was replaced. With a version this covers both a stored record of
  // another version and a missing record, and the two are not told apart.
  if (!*updated) return version ? errors::ErrPreconditionFailed : errors::ErrObjectNotFound;
  if (updateLastModifiedTime) updateLastModifiedTimeAfterWrite(ctx, *db, collection, table);
  return {};
}

lib::Result<WrittenKeys> InsertRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                       std::string_view collection, bool allowUpdates, std::string_view defaultUser,
                                       std::vector<json::Value> records, bool updateLastModifiedTime) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  // The two branches get their statement from different builders, so it starts empty and is filled
  // by exactly one of them before use.
  std::optional<Statement> statement;
  size_t size = 0;
  if (allowUpdates) {
    // The upsert builder returns the statement together with its byte count, while the insert path
    // gets the count from Values. Both end up in size for the limit check.
    auto upsert = NewUpsert(ns, table, defaultUser, records);
    if (!upsert) return upsert.error();
    statement.emplace(std::move(upsert->statement));
    size = upsert->bytes;
  } else {
    statement.emplace(NewInsert(ns, table));
    auto bytes = statement->Values(defaultUser, records);
    if (!bytes) return bytes.error();
    size = *bytes;
  }
  statement->ReturnKey();
  if (lib::Error err = checkWriteLimits(ctx, tenant, collection, static_cast<int64_t>(size))) return err;

  const TenantDBHandle db = DB(tenant, Write);
  WrittenKeys out;
  lib::Error err = db->queryCallbackWithDeadlockRetry(ctx, *statement, [&](pg::Rows& rows) {
    // A deadlock retry runs this callback again, so the lists start fresh each time; otherwise
    // keys read in a failed attempt would appear twice.
    out = WrittenKeys{};
    out.owners.reserve(records.size());
    out.keys.reserve(records.size());
    lib::Error e = getKeysImproved(rows, out.owners, out.keys);
    return std::pair{static_cast<int64_t>(out.keys.size()), std::move(e)};
  });
  if (err) return err;
  if (updateLastModifiedTime) updateLastModifiedTimeAfterWrite(ctx, *db, collection, table);
  return out;
}

lib::Result<WrittenKeys> ConditionalUpdateRecords(const lib::Context& ctx, std::string_view tenant,
                                                  std::string_view ns, std::string_view collection,
                                                  json::Value condition, std::string_view user,
                                                  const json::Value& update, bool enableMVL,
                                                  bool useJsonpathToUnfoldArrays, bool updateLastModifiedTime) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  // Checked before applyOwnerCondition, so a call with a user but no condition is refused instead
  // of changing that user's first record.
  if (isEmptyQuery(condition)) return New("InvalidQuery", "Conditional update requires a non-empty condition");
  if (lib::Error err = validateConditionalUpdateDocument(update)) return err;
  auto doc = marshalDocument(update);
  if (!doc) return doc.error();
  // The size is that of the update text alone, not of the merged record, which is not known here.
  if (lib::Error err = checkWriteLimits(ctx, tenant, collection, static_cast<int64_t>(doc->size()))) return err;
  const std::string table = HashedCollectionName(collection);
  applyOwnerCondition(condition, user);
  Statement s = NewConditionalUpdate(ns, table, std::move(*doc));
  if (lib::Error err = finishConditionalStatement(s, ns, table, condition, enableMVL, useJsonpathToUnfoldArrays)) {
    return err;
  }
  return runConditional(ctx, tenant, collection, table, s, updateLastModifiedTime);
}

lib::Result<WrittenKeys> ConditionalDeleteRecords(const lib::Context& ctx, std::string_view tenant,
                                                  std::string_view ns, std::string_view collection,
                                                  json::Value condition, std::string_view user, bool enableMVL,
                                                  bool useJsonpathToUnfoldArrays, bool updateLastModifiedTime) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  // A delete adds no data, so it goes on without checkWriteLimits; the empty test must still come
  // before the owner is added.
  if (isEmptyQuery(condition)) return New("InvalidQuery", "Conditional delete requires a non-empty condition");
  const std::string table = HashedCollectionName(collection);
  applyOwnerCondition(condition, user);
  Statement s = NewDelete(ns, table);
  if (lib::Error err = finishConditionalStatement(s, ns, table, condition, enableMVL, useJsonpathToUnfoldArrays)) {
    return err;
  }
  return runConditional(ctx, tenant, collection, table, s, updateLastModifiedTime);
}

lib::Result<bool> DeleteRecordByKeyImproved(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                                            std::string_view collection, bool updateLastModifiedTime,
                                            std::string_view user, std::string_view key) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  Statement s = NewDelete(ns, table);
  // Owner and key identify the row exactly, so this path needs neither ParseWhere nor the rewrite
  // to one row.
  if (lib::Error err = s.WhereKey(user, key)) return err;
  s.ReturnKey();
  const TenantDBHandle db = DB(tenant, Write);
  int64_t deleted = 0;
  // Rows are counted without being scanned, as the returned key is already known to the caller.
  lib::Error err = db->QueryCallback(ctx, s, [&deleted](pg::Rows& rows) {
    while (rows.Next()) ++deleted;
    return std::pair{deleted, rows.Err()};
  });
  if (err) return err;
  if (updateLastModifiedTime) updateLastModifiedTimeAfterWrite(ctx, *db, collection, table);
  // The result is true when nothing was deleted, the opposite sense of execReturningUpdateCommand,
  // where true means a row was found.
  return deleted == 0;
}

lib::Error DeleteRecords(const lib::Context& ctx, std::string_view tenant, std::string_view ns,
                         std::string_view collection, const json::Value& query, bool enableMVL,
                         bool useJsonpathToUnfoldArrays, bool updateLastModifiedTime) {
  if (lib::Error err = returnCollectionErrorIfNoTenant(ctx, tenant)) return err;
  const std::string table = HashedCollectionName(collection);
  std::optional<Statement> s;
  // No owner is added here, so an empty query clears the records of all owners. The truncate
  // branch also skips ReturnKey, as TRUNCATE has no RETURNING clause.
  if (isEmptyQuery(query)) {
    s.emplace(NewTruncate(ns, table));
  } else {
    s.emplace(NewDelete(ns, table));
    s->EnableArrayPathFiltering(ns, table, useJsonpathToUnfoldArrays);
    if (enableMVL) s->setJsonContainmentOp();
    // A query that cannot be parsed returns here, before the writer handle is taken, so nothing is
    // deleted. Unlike the conditional delete, the statement is not narrowed and removes every
    // match.
    if (lib::Error err = s->ParseWhere(query)) return err;
    s->ReturnKey();
  }
  const TenantDBHandle db = DB(tenant, Write);
  if (lib::Error err = db->Query(ctx, *s)) return err;
  if (updateLastModifiedTime) updateLastModifiedTimeAfterWrite(ctx, *db, collection, table);
  return {};
}

}  // namespace ambry
