// Command builders: the SQL text of every read, write and cursor command that
// runs against one collection table (columns _id, _user, _key, _doc,
// _version). Schema, table and cursor names are written as quoted
// identifiers. Builders either start a Statement that later steps extend
// (WHERE, ORDER BY, LIMIT, RETURNING) or return a finished Command.
// Used by the record search, cursors, record writes, import and the tenant
// database operations.
// Thread-safe: builders keep no state; a Statement belongs to its caller.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambry/query/statement.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/sql/sqlx/command.h"

namespace ambry {

// A value of the SELECT options map: a flag, a set of field names or a list
// of sort specifications. Reading a key as another kind than its own is a
// programming error (std::bad_variant_access).
using SelectOption = std::variant<bool, std::set<std::string>, std::vector<std::string>>;
// Keys: "explain" (flag, default on), "projections" (field names),
// "order_by" (sort specifications "field" or "field:-1", written by
// Statement::ParseOrderBy, so fields go through the field writer and only
// ASC or DESC follows them; no SQL text is taken),
// "firstLevelProjectionFieldsOptimizationEnabled" (flag),
// "isStructuredData" (flag).
using SelectOptions = std::map<std::string, SelectOption>;

// The column list of a document table: the default columns without fields,
// else each field (the key columns bare, others as aliased JSON values,
// recorded in the statement's document columns); firstLevel: nested fields
// are reduced to their listed members in SQL.
lib::Error fillProjectionsWithDataInDocs(Statement& s, const std::set<std::string>* fields, bool firstLevel);

// "SELECT <columns> FROM ns.table"; sets "explain" off in options (creating
// the map when none is given). Operation "select".
lib::Result<Statement> NewSelect(std::string_view ns, std::string_view table, SelectOptions* options = nullptr);
// As NewSelect, "EXPLAIN " in front unless "explain" is off
// (operation "selectExplain"). A sort entry ParseOrderBy refuses
// gives its error.
lib::Result<Statement> NewSelectExplain(std::string_view ns, std::string_view table, const SelectOptions& options);

// "INSERT INTO ns.table (_user, _key, _doc)"; the caller writes VALUES.
Statement NewInsert(std::string_view ns, std::string_view table);
// INSERT ... VALUES ... ON CONFLICT DO UPDATE, bumping _version; also the
// byte count of the rows written.
struct Upsert {
  Statement statement;
  size_t bytes = 0;
};
lib::Result<Upsert> NewUpsert(std::string_view ns, std::string_view table, std::string_view defaultOwner,
                              std::span<lib::json::Value> documents);
// $1 owner, $2 key, $3 document; bumps _version, returns _user, _key.
lib::sql::sqlx::Command NewUpdate(std::string_view ns, std::string_view table, std::string_view owner,
                                  std::string_view key, std::string document);
// As NewUpdate, matching only a row whose _version is $4 (set to $4 + 1).
lib::sql::sqlx::Command NewUpdateWithVersion(std::string_view ns, std::string_view table, std::string_view owner,
                                             std::string_view key, int64_t version, std::string document);
// "UPDATE ns.table SET _doc = _doc || $1::jsonb, _version = _version + 1";
// the WHERE clause continues at $2.
Statement NewConditionalUpdate(std::string_view ns, std::string_view table, std::string document);
Statement NewDelete(std::string_view ns, std::string_view table);
Statement NewTruncate(std::string_view ns, std::string_view table);
// COPY schema.table ("_user", "_key", "_doc") FROM STDIN.
lib::sql::sqlx::Command NewCopyFrom(std::string_view schema, std::string_view table);

// "DECLARE cursor CURSOR FOR <statement text>" with the statement's arguments.
lib::sql::sqlx::Command NewDeclareCursor(std::string_view cursor, const Statement& statement);
lib::sql::sqlx::Command NewFetchCursor(std::string_view cursor, int64_t count);
lib::sql::sqlx::Command NewCloseCursor(std::string_view cursor);

// The statement as a command: its operation, its text (behind the WITH
// clause of its common table expressions) and its arguments, with the
// logged form cut to the byte budget. Documents go as text or as bytes, as
// jsonParam chose; text lists as text[].
lib::sql::sqlx::Command ToCommand(const Statement& statement);
lib::sql::sqlx::Arg ToCommandArg(const Arg& arg);

}  // namespace ambry
