// Test support: runs a built statement on a libpq connection with its
// positional arguments, and the collection table layout the store creates.
// Used by the query translation tests that check SQL on the real server.
// Not thread-safe: one connection per caller.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "ambry/query/sql_text.h"
#include "ambry/query/statement.h"

namespace ambry {

// The first column of every row, or the server's refusal.
struct QueryRows {
  std::vector<std::string> values;
  std::string error;     // empty on success
  std::string sqlstate;  // of the refusal
};

inline QueryRows ExecWithArgs(PGconn* conn, const std::string& sql, const std::vector<Arg>& args) {
  QueryRows out;
  std::vector<std::string> texts(args.size());
  std::vector<const char*> values(args.size(), nullptr);
  for (size_t i = 0; i < args.size(); ++i) {
    auto t = ArgText(args[i]);
    if (!t) {
      out.error = "argument " + std::to_string(i + 1) + ": " + t.error().Message();
      return out;
    }
    if (t->has_value()) {
      texts[i] = std::move(**t);
      values[i] = texts[i].c_str();
    }
  }
  PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) out.values.emplace_back(PQgetvalue(r, i, 0));
  } else if (status != PGRES_COMMAND_OK) {
    out.error = PQresultErrorMessage(r);
    if (out.error.empty()) out.error = "status " + std::string(PQresStatus(status));
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    out.sqlstate = state ? state : "";
  }
  PQclear(r);
  return out;
}

// The server's refusal of "EXPLAIN <sql>", empty when it plans the statement.
inline std::string ExplainError(PGconn* conn, const Statement& s) {
  QueryRows rows = ExecWithArgs(conn, "EXPLAIN " + s.String(), s.Args);
  return rows.error.empty() ? std::string() : rows.error + " in: " + s.String();
}

// The collection table as the store creates it.
inline std::string CreateCollectionTableSql(std::string_view schema, std::string_view table) {
  return "CREATE TABLE " + QuoteIdentifier(schema) + "." + QuoteIdentifier(table) +
         " (_id bigserial, _user varchar(1024) DEFAULT 'nobody' NOT NULL, _key text, _doc jsonb, "
         "_version bigint DEFAULT 0, PRIMARY KEY(_user, _key));";
}

}  // namespace ambry
