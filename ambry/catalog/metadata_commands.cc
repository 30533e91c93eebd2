/*
 * Builds named SQL commands that measure collection tables, read or change rows of "collections",
 * and list collections by name prefix. Builders that address a table put its quoted name into the
 * text, since a table name cannot be a bound parameter, while those that work on "collections"
 * rows bind their values as $1, $2 and so on. Nothing is executed here: the caller runs the
 * returned command. Table names take two forms, a plain quoted identifier after FROM and the same
 * text escaped again inside a string literal for the size functions.
 */
#include "ambry/catalog/metadata_commands.h"

#include "ambry/query/sql_text.h"
#include "lib/format/format.h"
#include "lib/json/value.h"

namespace ambry {

namespace sqlx = lib::sql::sqlx;
using lib::format::Sprintf;

// The double quotes built into the argument keep mixed-case names intact: pg_table_size reads its
// text as a relation name and would fold an unquoted MyIdx to myidx.
const std::string selectIndexes = sqlx::CanonQ(
    "SELECT indexname, pg_table_size('\"' || schemaname || '\".\"' || indexname || '\"')\n"
    "FROM pg_indexes WHERE schemaname=$1 AND tablename=$2");

// NOT applies to the whole LIKE ANY test, so a database is dropped when it matches at least one
// pattern: with {a%,b%}, a1 and b1 go and c1 stays. An empty array excludes nothing.
const std::string selectDatabaseSizes = sqlx::CanonQ(
    "SELECT pg_database.datname as \"db_name\", pg_database_size(pg_database.datname) as \"db_size\"\n"
    "FROM pg_database\n"
    "WHERE pg_database.datistemplate=false AND NOT pg_database.datname LIKE ANY($1)");

namespace {

// "ns"."table" as the body of a string literal: the quoted name with its
// single quotes doubled, so no name can end the literal.
std::string qualifiedInLiteral(std::string_view ns, std::string_view table) {
  // Identifier quoting comes first and literal escaping second, because the server undoes them in
  // the reverse order. For tenant and it's the result is "tenant"."it''s"; the literal parser
  // turns that into "tenant"."it's", which is then read as a relation name.
  std::string out;
  AppendSingleQuotesDoubled(out, QuoteIdentifier(ns) + "." + QuoteIdentifier(table));
  return out;
}

// The leading space matters because this is appended straight after a select list. It takes up $1
// and $2, so a further parameter in the select list has to be $3.
const char* const kRowOfCollection = " FROM collections WHERE name = $1 AND object_name = $2";

}  // namespace

// Argument 1 is the literal form and is used twice; arguments 2 and 3 are the identifiers for
// FROM. The count is exact, so its cost grows with the table.
sqlx::Command NewSelectTableStats(std::string_view ns, std::string_view table) {
  return sqlx::NewCommand(
      "selectTableStats",
      Sprintf("SELECT pg_table_size('%[1]s'), pg_indexes_size('%[1]s'), count(*) FROM %[2]s.%[3]s",
              qualifiedInLiteral(ns, table), QuoteIdentifier(ns), QuoteIdentifier(table)));
}

// PostgreSQL keeps reltuples at -1 for a table that was never vacuumed or analyzed, so 1234 is
// returned as it is, while -1 falls to the ELSE arm and its full count. The regclass cast makes a
// missing table an error, not an empty result.
sqlx::Command NewSelectEstimatedTableStats(std::string_view ns, std::string_view table) {
  return sqlx::NewCommand("selectEstimatedTableStats",
                          Sprintf("SELECT\n"
                                  "\tpg_table_size('%[1]s'),\n"
                                  "\tpg_indexes_size('%[1]s'),\n"
                                  "\tCASE\n"
                                  "\t\tWHEN c.reltuples >= 0\n"
                                  "\t\tTHEN round(c.reltuples)::bigint\n"
                                  "\t\tELSE (SELECT count(*) FROM %[2]s.%[3]s)\n"
                                  "\tEND\n"
                                  "FROM pg_class AS c\n"
                                  "WHERE c.oid = '%[1]s'::regclass",
                                  qualifiedInLiteral(ns, table), QuoteIdentifier(ns), QuoteIdentifier(table)));
}

// xmin is the transaction that wrote the row version, so the newest commit time over all rows is
// the last insert or update still visible. Sorting the text works because its fields have fixed
// width and run from year to microsecond. NULLS LAST is needed since DESC puts nulls first, and
// rows without a recorded commit time would win. The server must have track_commit_timestamp on.
sqlx::Command NewSelectCommitTime(std::string_view ns, std::string_view table) {
  return sqlx::NewCommand("selectCommitTime",
                          Sprintf("SELECT to_char(pg_xact_commit_timestamp(xmin), 'YYYY/MM/DD HH24:MI:SS.US') AS "
                                  "modified_ts FROM %[1]s.%[2]s ORDER BY modified_ts DESC NULLS LAST LIMIT 1",
                                  QuoteIdentifier(ns), QuoteIdentifier(table)));
}

// Counts the main data of the table alone, without indexes or TOAST, so it can be smaller than the
// pg_table_size figure of the statistics commands.
sqlx::Command NewTableSizeCheck(std::string_view ns, std::string_view table) {
  return sqlx::NewCommand("tableSizeCheck",
                          Sprintf("SELECT pg_relation_size('%s')", qualifiedInLiteral(ns, table)));
}

sqlx::Command NewSelectLastModifiedTime(std::string_view collection, std::string_view table) {
  return sqlx::NewCommand(
      "selectLastModifiedTime",
      std::string("SELECT to_char(last_modified_time, 'YYYY/MM/DD HH24:MI:SS.US') AS modified_ts") + kRowOfCollection,
      collection, table);
}

// commitTime has the format NewSelectCommitTime returns, so that result can be bound here
// unchanged. A pair that names no row updates nothing and raises no error.
sqlx::Command NewUpdateLastModifiedTimeWithCommitTime(std::string_view collection, std::string_view table,
                                                      std::string_view commitTime) {
  return sqlx::NewCommand(
      "updateLastModifiedTimeWithCommitTime",
      "UPDATE collections SET last_modified_time = $3::timestamp WHERE name = $1 AND object_name = $2", collection,
      table, commitTime);
}

// Yields one row per field, as plain text without JSON quotes. A missing step on the path gives
// NULL, which expands to no rows; a value that is not an array is an error.
sqlx::Command NewSelectExportConfigurationFields(std::string_view collection, std::string_view table) {
  return sqlx::NewCommand(
      "selectExportConfigurationFields",
      std::string("SELECT jsonb_array_elements_text(_doc->'export_s3'->'configuration'->'fields')") + kRowOfCollection,
      collection, table);
}

sqlx::Command NewSelectSnapshots(std::string_view collection, std::string_view table) {
  return sqlx::NewCommand("selectSnapshots",
                          std::string("SELECT jsonb_array_elements(_doc->'export_s3'->'snapshots')") + kRowOfCollection,
                          collection, table);
}

// Tests for a key directly under export_s3, not deeper. Without an export_s3 member the answer is
// NULL instead of false, and without the collection's row there is no answer row.
sqlx::Command NewSelectJsonbFieldExists(std::string_view collection, std::string_view table, std::string_view field) {
  return sqlx::NewCommand("selectJsonbFieldExists", std::string("SELECT _doc->'export_s3' ? $3") + kRowOfCollection,
                          collection, table, field);
}

sqlx::Command NewConfigureExportFields(std::string_view collection, std::string_view table,
                                       const std::vector<std::string>& fields, bool exportConfigurationExists) {
  lib::json::Array names;
  names.reserve(fields.size());
  for (const std::string& f : fields) names.emplace_back(f);
  // The list travels as one JSON parameter, such as ["a","b"], or [] when there are no fields.
  std::string list = lib::json::Serialize(lib::json::Value(std::move(names)));
  // jsonb_set can add the last step of its path but not the one before, so the first statement
  // needs an existing export_s3. Its CASE guards against a missing configuration: NULL would make
  // the whole jsonb_set NULL. In the merge the right side wins, so {"a":1,"fields":["x"]} with
  // ["y"] becomes {"a":1,"fields":["y"]}.
  const char* query =
      exportConfigurationExists
          ? "UPDATE collections SET _doc = jsonb_set(_doc, '{export_s3,configuration}', CASE WHEN "
            "jsonb_typeof(_doc->'export_s3'->'configuration') = 'object' THEN _doc->'export_s3'->'configuration' "
            "ELSE '{}'::jsonb END || jsonb_build_object('fields', $3::jsonb)) WHERE name = $1 AND object_name = $2 "
            "RETURNING name"
          : "UPDATE collections SET _doc = jsonb_build_object('export_s3', jsonb_build_object('configuration', "
            "jsonb_build_object('fields', $3::jsonb), 'snapshots', '[]'::jsonb)) WHERE name = $1 AND object_name = $2 "
            "RETURNING name";
  return sqlx::NewCommand("configureExportFields", query, collection, table, std::move(list));
}

// Backslash is LIKE's default escape, so each wildcard in the prefix is made literal before the
// final % is added: s_1 becomes s\_1%. Unescaped, the underscore would match any character and
// list unrelated collections. An empty prefix gives %, which matches every name.
sqlx::Command NewListCollectionsByNamePrefix(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (const char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return sqlx::NewCommand("listCollectionsByNamePrefix", "SELECT name FROM collections WHERE name LIKE $1",
                          std::move(pattern));
}

}  // namespace ambry
