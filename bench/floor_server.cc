// The least a read by key costs in the service's design, for bench/get-by-key
// (FLOOR=1): the HTTPS server core, whose workers each keep one libpq
// connection (from the PG* environment) with one prepared statement, `--sql`,
// run with the last path segment as $1. The answer is the first column of
// its one row. No routing, authentication, logging, metrics or JSON: what is
// left is TLS, the hand-off to a worker and PostgreSQL's round trip.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_server.h"
#include "lib/http/server/server.h"

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// The calling worker's connection with the statement prepared; null (and a
// line on stderr) when it cannot be made.
PGconn* workerConn(const std::string& sql) {
  thread_local ConnPtr conn;
  if (conn && PQstatus(conn.get()) == CONNECTION_OK) return conn.get();
  conn.reset(PQconnectdb(""));
  if (PQstatus(conn.get()) == CONNECTION_OK) {
    ResultPtr prepared(PQprepare(conn.get(), "read", sql.c_str(), 1, nullptr));
    if (PQresultStatus(prepared.get()) == PGRES_COMMAND_OK) return conn.get();
  }
  std::fprintf(stderr, "floor_server: %s", PQerrorMessage(conn.get()));
  conn.reset();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  lib::http::server::Settings s;
  std::string sql;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (bench::ServerOption(a, next, s)) continue;
    if (a == "--sql") sql = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (sql.empty()) {
    std::fprintf(stderr, "--sql is required\n");
    return 2;
  }

  const sigset_t set = bench::BlockStopSignals();
  lib::http::server::Server server(s, [&sql](lib::http::ResponseWriter& w, lib::http::Request& r) {
    PGconn* conn = workerConn(sql);
    if (conn == nullptr) {
      w.WriteHeader(503);
      return;
    }
    const std::string_view path = r.Path();
    const std::string key(path.substr(path.rfind('/') + 1));
    const char* values[] = {key.c_str()};
    ResultPtr res(PQexecPrepared(conn, "read", 1, values, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
      w.WriteHeader(500);
      return;
    }
    if (PQntuples(res.get()) != 1) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(std::string_view(PQgetvalue(res.get(), 0, 0), static_cast<size_t>(PQgetlength(res.get(), 0, 0))));
  });
  return bench::ServeUntilSignal(server, set);
}
