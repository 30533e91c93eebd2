/*
 * Builds the SQL texts and bound values for record reads, writes and cursors. Selects, inserts,
 * upserts, merges, deletes and truncates start as a Statement whose Cmd grows by appending, so the
 * order of the calls is the order of the SQL; ToCommand then converts its arguments to sqlx ones.
 * Commands of fixed shape, such as updates by key and COPY, skip the Statement and return a
 * finished Command. Schema, table and cursor names are written as quoted identifiers.
 */
#include "ambry/query/commands.h"

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_text.h"

namespace ambry {

namespace {

// An absent key gives null. A present key must hold exactly T, because std::get throws
// std::bad_variant_access on another alternative. The pointer refers into options and is valid
// while the entry exists.
template <class T>
const T* option(const SelectOptions& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return nullptr;
  return &std::get<T>(it->second);
}

bool flag(const SelectOptions& options, const std::string& key, bool absent) {
  const bool* v = option<bool>(options, key);
  return v ? *v : absent;
}

// The two names are quoted separately, so a dot inside a name stays part of it and cannot split
// the qualifier.
void appendQualified(std::string& out, std::string_view ns, std::string_view table) {
  AppendQuotedIdentifier(out, ns);
  out += '.';
  AppendQuotedIdentifier(out, table);
}

// "(_user, _key, _doc)": the columns an insert or upsert writes.
void appendInsertColumns(std::string& out) {
  out += '(';
  out += kColumnUser;
  out += ", ";
  out += kColumnKey;
  out += ", ";
  out += kColumnDoc;
  out += ')';
}

void writeDefaultColumns(Statement& s) {
  s.Cmd += kColumnDoc;
  s.Cmd += ',';
  s.Cmd += kColumnUser;
  s.Cmd += ',';
  s.Cmd += kColumnKey;
  s.Cmd += ',';
  s.Cmd += kColumnVersion;
}

void writeAlias(Statement& s, const std::string& field) {
  s.Cmd += " AS ";
  AppendQuotedIdentifier(s.Cmd, s.abbreviateColumnAlias(field));
}

// One projected field of a document table: the key columns bare, any other
// field as its JSON value aliased by its name.
lib::Error writeProjectedField(Statement& s, const std::string& field) {
  // A key column keeps its own name: it needs no JSON lookup and no alias, and it is not recorded
  // among the document columns.
  if (isKeyColumn(field)) {
    s.Cmd += field;
    return {};
  }
  if (lib::Error err = s.formatFieldAndType(field, RHSNone, false)) return err;
  s.addFieldToDocColumns(field);
  writeAlias(s, field);
  return {};
}

// Projected names are written into the text (as identifiers or literals):
// a NUL would cut the identifier short and select another column, or reach
// the driver, which refuses the whole text.
lib::Error refuseNul(const std::string& field) {
  if (!HasNul(field)) return {};
  return errors::New("InvalidQuery", "Invalid field identifier: %q", field);
}

lib::Error fillProjectionsWithRelationalData(Statement& s, const std::set<std::string>* fields) {
  if (fields == nullptr || fields->empty()) {
    s.Cmd += '*';
    return {};
  }
  bool first = true;
  for (const std::string& field : *fields) {
    if (lib::Error err = refuseNul(field)) return err;
    if (!first) s.Cmd += ',';
    first = false;
    AppendQuotedIdentifier(s.Cmd, field);
  }
  return {};
}

// jsonb_build_object('S1', (T)->'S1',...) over the sub-fields.
void appendBuildObject(std::string& out, const std::vector<std::string>& subFields, std::string_view target) {
  // Each name is written twice, as key and as lookup: for b with target T the text is 'b',
  // (T)->'b'. The parentheses let the target be an expression such as _doc->'a'.
  out += "jsonb_build_object(";
  bool first = true;
  for (const std::string& sub : subFields) {
    if (!first) out += ',';
    first = false;
    out += '\'';
    AppendSingleQuotesDoubled(out, sub);
    out += "', (";
    out += target;
    out += ")->'";
    AppendSingleQuotesDoubled(out, sub);
    out += '\'';
  }
  out += ')';
}

// The members S1..Sn of root R: objects reduced to those members, arrays
// element by element, any other value unchanged.
lib::Error writeFirstLevelNestedProjection(Statement& s, const std::string& root,
                                           const std::vector<std::string>& subFields) {
  if (subFields.empty()) return s.formatFieldAndType(root, RHSNone, false);
  std::string e;
  e += kColumnDoc;
  e += "->'";
  AppendSingleQuotesDoubled(e, root);
  e += '\'';
  std::string& out = s.Cmd;
  // jsonb_typeof picks the branch per row. For a member the object lacks, -> yields NULL and
  // jsonb_build_object writes it as null, which jsonb_strip_nulls then removes. A row without the
  // root falls to ELSE, because jsonb_typeof of NULL is NULL, and yields NULL.
  out += "(\nCASE jsonb_typeof(";
  out += e;
  out += ")\n\tWHEN 'object' THEN jsonb_strip_nulls(";
  appendBuildObject(out, subFields, e);
  // jsonb_agg over no rows is NULL, so COALESCE keeps an empty array an empty array.
  out += ")\n\tWHEN 'array' THEN (\n\t\tSELECT COALESCE(\n\t\t\tjsonb_agg(jsonb_strip_nulls(";
  appendBuildObject(out, subFields, "elem.value");
  out += ")),\n\t\t\t'[]'::jsonb\n\t\t)\n\t\tFROM jsonb_array_elements(";
  out += e;
  out += ") AS elem(value)\n\t)\n\tELSE ";
  out += e;
  out += "\nEND\n)";
  writeAlias(s, root);
  return {};
}

lib::Error fillFirstLevelProjectionFieldsOptimizationWithDataInDocs(Statement& s, const std::set<std::string>& fields) {
  std::vector<std::string> topLevel;
  std::map<std::string, std::vector<std::string>> roots;
  for (const std::string& field : fields) {
    if (lib::Error err = refuseNul(field)) return err;
    // Splits at the first dot: {a.b, a.c, d} gives root a with members b and c, and d as a plain
    // name. What follows the dot is looked up as one member name, so a field should have at most
    // one dot, as composeFirstLevelProjectionFieldsOptimization leaves it.
    size_t dot = field.find('.');
    if (dot == std::string::npos) {
      topLevel.push_back(field);
    } else {
      roots[field.substr(0, dot)].push_back(field.substr(dot + 1));
    }
  }
  // Nested roots are written before plain names, so the select list need not follow the order of
  // fields; both loops share this comma state.
  bool first = true;
  for (const auto& [root, subFields] : roots) {
    if (!first) s.Cmd += ',';
    first = false;
    if (lib::Error err = writeFirstLevelNestedProjection(s, root, subFields)) return err;
    s.addFieldToDocColumns(root);
  }
  for (const std::string& field : topLevel) {
    if (!first) s.Cmd += ',';
    first = false;
    if (lib::Error err = writeProjectedField(s, field)) return err;
  }
  return {};
}


// "UPDATE ns.table SET _doc = $3, _version = <versionSet> + 1 WHERE
// <versionMatch>_user = $1 AND _key = $2 RETURNING _user, _key".
std::string updateText(std::string_view ns, std::string_view table, std::string_view versionSet,
                       std::string_view versionMatch) {
  // A versioned update uses $4 in both version places: SET _version = $4 + 1 WHERE _version = $4
  // AND _user = $1. RETURNING gives back the key of an updated row, so an empty result means that
  // no row matched.
  std::string q = "UPDATE ";
  appendQualified(q, ns, table);
  q += " SET ";
  q += kColumnDoc;
  q += " = $3, ";
  q += kColumnVersion;
  q += " = ";
  q += versionSet;
  q += " + 1 WHERE ";
  q += versionMatch;
  q += kColumnUser;
  q += " = $1 AND ";
  q += kColumnKey;
  q += " = $2 RETURNING ";
  q += kColumnUser;
  q += ", ";
  q += kColumnKey;
  return q;
}

}  // namespace

lib::Error fillProjectionsWithDataInDocs(Statement& s, const std::set<std::string>* fields, bool firstLevel) {
  if (fields == nullptr || fields->empty()) {
    writeDefaultColumns(s);
    return {};
  }
  if (firstLevel) return fillFirstLevelProjectionFieldsOptimizationWithDataInDocs(s, *fields);
  bool first = true;
  for (const std::string& field : *fields) {
    if (!first) s.Cmd += ',';
    first = false;
    if (lib::Error err = writeProjectedField(s, field)) return err;
  }
  return {};
}

lib::Result<Statement> NewSelectExplain(std::string_view ns, std::string_view table, const SelectOptions& options) {
  // Leaving out explain yields an EXPLAIN statement; a caller that wants the rows has to set it to
  // false, as NewSelect does.
  const bool explain = flag(options, "explain", true);
  Statement s = newStatement(explain ? "selectExplain" : "select");
  s.setStructuredData(flag(options, "isStructuredData", false));
  if (explain) s.Cmd += "EXPLAIN ";
  s.Cmd += "SELECT ";
  const auto* projections = option<std::set<std::string>>(options, "projections");
  if (s.isStructuredData()) {
    if (lib::Error err = fillProjectionsWithRelationalData(s, projections)) return err;
  } else if (lib::Error err = fillProjectionsWithDataInDocs(
                 s, projections, flag(options, "firstLevelProjectionFieldsOptimizationEnabled", false))) {
    return err;
  }
  s.Cmd += " FROM ";
  appendQualified(s.Cmd, ns, table);
  if (const auto* order = option<std::vector<std::string>>(options, "order_by"); order && !order->empty()) {
    if (lib::Error err = s.ParseOrderBy(*order)) return err;
  }
  return s;
}

lib::Result<Statement> NewSelect(std::string_view ns, std::string_view table, SelectOptions* options) {
  SelectOptions local;
  // Null stands for no options. A given map is changed: explain is overwritten with false, and the
  // caller's options keep that value afterwards.
  if (options == nullptr) options = &local;
  (*options)["explain"] = false;
  return NewSelectExplain(ns, table, *options);
}

// The text stops after the column list, so the caller still has to append the rows. The list
// leaves out _version, which therefore takes the column's default.
Statement NewInsert(std::string_view ns, std::string_view table) {
  Statement s = newStatement("insert");
  s.Cmd += "INSERT INTO ";
  appendQualified(s.Cmd, ns, table);
  s.Cmd += ' ';
  appendInsertColumns(s.Cmd);
  return s;
}

lib::Result<Upsert> NewUpsert(std::string_view ns, std::string_view table, std::string_view defaultOwner,
                              std::span<lib::json::Value> documents) {
  Statement s = newStatement("upsert");
  s.Cmd += "INSERT INTO ";
  appendQualified(s.Cmd, ns, table);
  // The alias t names the stored row. In the conflict clause a bare _version would be ambiguous
  // between that row and EXCLUDED, the row that was to be inserted.
  s.Cmd += " as t ";
  appendInsertColumns(s.Cmd);
  lib::Result<size_t> bytes = cfg::Feature.SortUpsertRecordsByKey ? s.ValuesSortedByUserKey(defaultOwner, documents)
                                                                  : s.Values(defaultOwner, documents);
  if (!bytes.ok()) return bytes.error();
  // A conflict on owner and key turns the insert into a replacement: the new document is taken
  // over and a stored version 4 becomes 5.
  s.Cmd += " ON CONFLICT (";
  s.Cmd += kColumnUser;
  s.Cmd += ", ";
  s.Cmd += kColumnKey;
  s.Cmd += ") DO UPDATE SET ";
  s.Cmd += kColumnDoc;
  s.Cmd += "=EXCLUDED.";
  s.Cmd += kColumnDoc;
  s.Cmd += ", ";
  s.Cmd += kColumnVersion;
  s.Cmd += " = t.";
  s.Cmd += kColumnVersion;
  s.Cmd += " + 1";
  return Upsert{std::move(s), *bytes};
}

// The || operator merges at the top level: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, while a
// nested object is replaced whole. The text ends without WHERE, so the caller's condition has to
// follow, or every row would be updated.
Statement NewConditionalUpdate(std::string_view ns, std::string_view table, std::string document) {
  Statement s = newStatement("update");
  s.Cmd += "UPDATE ";
  appendQualified(s.Cmd, ns, table);
  s.Cmd += " SET ";
  s.Cmd += kColumnDoc;
  s.Cmd += " = ";
  s.Cmd += kColumnDoc;
  s.Cmd += " || $1::jsonb, ";
  // Like every other write, a merge makes a new version: a later replace
  // that still holds the old version must not overwrite it.
  s.Cmd += kColumnVersion;
  s.Cmd += " = ";
  s.Cmd += kColumnVersion;
  s.Cmd += " + 1";
  // The text already says $1, so the document must be the first argument added.
  s.appendArg(jsonParam(std::move(document)));
  return s;
}

// As it stands the text deletes all rows of the table; a condition has to be appended to narrow
// it.
Statement NewDelete(std::string_view ns, std::string_view table) {
  Statement s = newStatement("delete");
  s.Cmd += "DELETE FROM ";
  appendQualified(s.Cmd, ns, table);
  return s;
}

Statement NewTruncate(std::string_view ns, std::string_view table) {
  Statement s = newStatement("truncate");
  s.Cmd += "TRUNCATE ";
  appendQualified(s.Cmd, ns, table);
  return s;
}

// The explicit return type is needed because std::visit wants one result type for each
// alternative, and the JSON branch alone returns either bytes or text.
lib::sql::sqlx::Arg ToCommandArg(const Arg& arg) {
  namespace sqlx = lib::sql::sqlx;
  return std::visit(
      [](const auto& v) -> sqlx::Arg {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JsonParam>) {
          if (v.raw_bytes) return sqlx::Bytes{v.json};
          return v.json;
        } else if constexpr (std::is_same_v<T, ArrayParam>) {
          sqlx::TextArray a;
          a.values.assign(v.values.begin(), v.values.end());
          return a;
        } else {
          return v;
        }
      },
      arg);
}

lib::sql::sqlx::Command ToCommand(const Statement& statement) {
  lib::sql::sqlx::Command cmd(statement.Operation, statement.String());
  cmd.Args.reserve(statement.Args.size());
  // The order has to be kept, since placeholders refer to arguments by position.
  for (const Arg& a : statement.Args) cmd.Args.push_back(ToCommandArg(a));
  cmd.Truncate = true;
  return cmd;
}

lib::sql::sqlx::Command NewUpdate(std::string_view ns, std::string_view table, std::string_view owner,
                                  std::string_view key, std::string document) {
  // The arguments follow the placeholders of updateText: $1 owner, $2 key, $3 document. The empty
  // match drops the version test, so the row is replaced whatever its version.
  return lib::sql::sqlx::NewCommand("update", updateText(ns, table, kColumnVersion, ""), std::string(owner),
                                    std::string(key), ToCommandArg(jsonParam(std::move(document))));
}

lib::sql::sqlx::Command NewUpdateWithVersion(std::string_view ns, std::string_view table, std::string_view owner,
                                             std::string_view key, int64_t version, std::string document) {
  // With version 7 the row matches while it is still at 7 and moves to 8; if another write has
  // made it 8 first, no row matches and nothing is returned. The version is passed last because
  // its placeholder is $4.
  std::string match(kColumnVersion);
  match += " = $4 AND ";
  return lib::sql::sqlx::NewCommand("update", updateText(ns, table, "$4", match), std::string(owner), std::string(key),
                                    ToCommandArg(jsonParam(std::move(document))), version);
}

// The rows are not part of the text: they follow on the copy stream, their fields in the column
// order given here.
lib::sql::sqlx::Command NewCopyFrom(std::string_view schema, std::string_view table) {
  std::string q = "COPY ";
  appendQualified(q, schema, table);
  q += " (";
  AppendQuotedIdentifier(q, kColumnUser);
  q += ", ";
  AppendQuotedIdentifier(q, kColumnKey);
  q += ", ";
  AppendQuotedIdentifier(q, kColumnDoc);
  q += ") FROM STDIN";
  return lib::sql::sqlx::NewCommand("copyStatement", std::move(q));
}

// Without WITH HOLD a PostgreSQL cursor lives in its transaction, so declaring, fetching and
// closing belong in one. The bound values go along with DECLARE, since the placeholders stand
// inside its query, and later fetches need none.
lib::sql::sqlx::Command NewDeclareCursor(std::string_view cursor, const Statement& statement) {
  std::string q = "DECLARE ";
  AppendQuotedIdentifier(q, cursor);
  q += " CURSOR FOR ";
  q += statement.Cmd;
  lib::sql::sqlx::Command args = ToCommand(statement);
  return lib::sql::sqlx::Command("declareCursor", std::move(q), std::move(args.Args));
}

lib::sql::sqlx::Command NewFetchCursor(std::string_view cursor, int64_t count) {
  // The count is written as digits because FETCH takes no placeholder there; a negative count
  // makes PostgreSQL fetch backwards.
  std::string q = "FETCH " + std::to_string(count) + " FROM ";
  AppendQuotedIdentifier(q, cursor);
  return lib::sql::sqlx::NewCommand("fetchCursor", std::move(q));
}

lib::sql::sqlx::Command NewCloseCursor(std::string_view cursor) {
  // Quoting keeps the case of the name, so it must be spelled exactly as it was given to
  // NewDeclareCursor.
  std::string q = "CLOSE ";
  AppendQuotedIdentifier(q, cursor);
  return lib::sql::sqlx::NewCommand("closeCursor", std::move(q));
}

}  // namespace ambry
