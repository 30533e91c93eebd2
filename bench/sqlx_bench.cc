// One-row SelectOne through DB (pool, observer with the tracer off and the
// log at info, scanning) against the baseline measured in the same run: raw
// PQexecParams of the same statement on one libpq connection. The pool's own
// QueryRow is measured too, to split the cost between pool and observer.
// Reads the server from AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD and
// connects to the database "postgres".
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/db.h"

namespace {

namespace logging = lib::observability::logging;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct Server {
  std::string host = env("AMBRY_TEST_PG_HOST", "127.0.0.1");
  std::string port = env("AMBRY_TEST_PG_PORT", "5432");
  std::string user = env("AMBRY_TEST_PG_USER", "postgres");
  std::string password = env("AMBRY_TEST_PG_PASSWORD", "");
};

constexpr const char* kQuery = "SELECT $1::int8, $2::text";

// Formats every line like the real output and drops it.
class DiscardWriter : public logging::Writer {
 public:
  lib::Error Write(std::string_view data) override {
    bytes_ += data.size();
    return lib::Error();
  }
  size_t bytes_ = 0;
};

void BM_RawPQexecParams(benchmark::State& state) {
  const Server s;
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), s.password.c_str(), "postgres", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  for (auto _ : state) {
    const std::string id = "42";
    const std::string name = "record-name";
    const char* params[] = {id.c_str(), name.c_str()};
    PGresult* res = PQexecParams(conn, kQuery, 2, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      state.SkipWithError(PQresultErrorMessage(res));
      PQclear(res);
      break;
    }
    int64_t got_id = std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10);
    std::string got_name = PQgetvalue(res, 0, 1);
    benchmark::DoNotOptimize(got_id);
    benchmark::DoNotOptimize(got_name);
    PQclear(res);
  }
  PQfinish(conn);
}
BENCHMARK(BM_RawPQexecParams)->UseRealTime();

void BM_SqlxSelectOne(benchmark::State& state) {
  const Server s;
  lib::sql::pg::Settings settings = {{"host", s.host},         {"port", s.port},         {"user", s.user},
                           {"password", s.password}, {"dbname", "postgres"}};
  lib::sql::sqlx::DB db(lib::sql::pg::Pool::Open(std::make_shared<lib::sql::pg::SettingsConnector>(settings)));
  auto writer = std::make_shared<DiscardWriter>();
  const logging::Logger logger = logging::NewWithOutput("ambry", writer);
  const lib::Context ctx = logging::NewContext(lib::Context(), logger, "requestId", "bench");
  if (lib::Error err = db.Ping(ctx)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    const lib::sql::sqlx::Command cmd = lib::sql::sqlx::NewCommand("benchSelect", kQuery, 42, "record-name");
    int64_t got_id = 0;
    std::string got_name;
    if (lib::Error err = db.SelectOne(ctx, cmd, got_id, got_name)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got_id);
    benchmark::DoNotOptimize(got_name);
  }
  state.counters["log_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(writer->bytes_) / static_cast<double>(state.iterations()));
  (void)db.SQLDB()->Close();
}
BENCHMARK(BM_SqlxSelectOne)->UseRealTime();

// The pool alone, without the observer and scanning: splits the layer's cost.
void BM_PoolQueryRow(benchmark::State& state) {
  const Server s;
  lib::sql::pg::Settings settings = {{"host", s.host},         {"port", s.port},         {"user", s.user},
                                     {"password", s.password}, {"dbname", "postgres"}};
  auto pool = lib::sql::pg::Pool::Open(std::make_shared<lib::sql::pg::SettingsConnector>(settings));
  for (auto _ : state) {
    auto row = pool->QueryRow(lib::Context(), kQuery, {std::string("42"), std::string("record-name")});
    if (!row) {
      state.SkipWithError(row.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Text(1));
  }
  (void)pool->Close();
}
BENCHMARK(BM_PoolQueryRow)->UseRealTime();

}  // namespace
