// The pool under concurrency: 16 threads run a one-row statement, and the
// baseline of the same run is 16 threads, each on its own raw libpq
// connection. Measured against it: the driver alone (a Conn per thread),
// Pool::QueryRow, and DB::SelectOne with the observer and the log at info,
// written to a pipe that another thread drains, or formatted and dropped
// (which splits the pipe's cost from the observer's). Every variant opens
// its 16 connections before timing starts; "dials" counts the connections
// the pool opened while timed (0: no churn).
// Reads the server from AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD and
// connects to the database "postgres".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/db.h"

namespace {

namespace logging = lib::observability::logging;
namespace pg = lib::sql::pg;

constexpr int kThreads = 16;
constexpr const char* kQuery = "SELECT $1::int8, $2::text";

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

pg::Settings serverSettings() {
  return {{"host", env("AMBRY_TEST_PG_HOST", "127.0.0.1")},
          {"port", env("AMBRY_TEST_PG_PORT", "5432")},
          {"user", env("AMBRY_TEST_PG_USER", "postgres")},
          {"password", env("AMBRY_TEST_PG_PASSWORD", "")},
          {"dbname", "postgres"}};
}

class CountingConnector : public pg::Connector {
 public:
  explicit CountingConnector(pg::Settings s) : inner_(std::move(s)) {}
  lib::Result<pg::Conn> Connect(const lib::Context& ctx) override {
    ++dials;
    return inner_.Connect(ctx);
  }
  std::atomic<int64_t> dials{0};

 private:
  pg::SettingsConnector inner_;
};

// Writes each line to a pipe, as the standard output does when the service's
// log is piped to a collector; a thread drains the other end.
class PipeWriter : public logging::Writer {
 public:
  PipeWriter() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    drain_ = std::thread([fd = fds_[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~PipeWriter() override {
    ::close(fds_[1]);
    drain_.join();
    ::close(fds_[0]);
  }
  lib::Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fds_[1], data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::errors::New("write to pipe failed");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread drain_;
};

// Opens n connections at once so that timing starts with a warm pool.
lib::Error warm(pg::Pool& pool, int n) {
  std::vector<pg::Lease> leases;
  for (int i = 0; i < n; ++i) {
    lib::Result<pg::Lease> l = pool.Acquire(lib::Context());
    if (!l) return l.error();
    leases.push_back(std::move(*l));
  }
  return {};
}

void BM_Raw(benchmark::State& state) {
  const pg::Settings s = serverSettings();
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : s) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  if (!ok) state.SkipWithError(PQerrorMessage(conn));
  for (auto _ : state) {
    if (!ok) break;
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
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
}
BENCHMARK(BM_Raw)->Threads(kThreads)->UseRealTime();

// The driver alone: each thread on its own Conn, no pool.
void BM_ConnQueryRow(benchmark::State& state) {
  lib::Result<pg::Conn> conn = pg::Dial(lib::Context(), serverSettings());
  if (!conn) state.SkipWithError(conn.error().Message().c_str());
  for (auto _ : state) {
    if (!conn) break;
    auto row = conn->QueryRow(lib::Context(), kQuery, {std::string("42"), std::string("record-name")});
    if (!row) {
      state.SkipWithError(row.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Text(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnQueryRow)->Threads(kThreads)->UseRealTime();

// Shared by the threads of one run; set up and torn down by thread 0 outside
// the timed loop (the loop's start and end are barriers for all threads).
std::shared_ptr<CountingConnector> g_connector;
std::shared_ptr<pg::Pool> g_pool;
std::unique_ptr<lib::sql::sqlx::DB> g_db;
std::shared_ptr<PipeWriter> g_pipe;
lib::Context g_ctx;
int64_t g_dials_before = 0;
std::atomic<bool> g_failed{false};

// Formats every line like the real output and drops it: splits the cost of
// the pipe from that of the observer.
class DiscardWriter : public logging::Writer {
 public:
  lib::Error Write(std::string_view) override { return {}; }
};

enum class Log { kNone, kPipe, kDiscard };

void setUp(benchmark::State& state, Log log) {
  g_failed = false;
  g_connector = std::make_shared<CountingConnector>(serverSettings());
  g_pool = pg::Pool::Open(g_connector);
  g_ctx = lib::Context();
  if (log != Log::kNone) {
    g_db = std::make_unique<lib::sql::sqlx::DB>(g_pool);
    std::shared_ptr<logging::Writer> out;
    if (log == Log::kPipe) {
      g_pipe = std::make_shared<PipeWriter>();
      out = g_pipe;
    } else {
      out = std::make_shared<DiscardWriter>();
    }
    // The pipe is written as the service writes its standard output: through
    // the output's queue and writer thread.
    logging::OutputOptions options;
    if (log == Log::kPipe) options.queue_bytes = logging::kDefaultQueueBytes;
    g_ctx = logging::NewContext(lib::Context(), logging::NewWithOutput("ambry", out, options), "requestId", "bench");
  }
  if (lib::Error err = warm(*g_pool, kThreads)) {
    state.SkipWithError(err.Message().c_str());
    g_failed = true;
  }
  g_dials_before = g_connector->dials;
}

void tearDown(benchmark::State& state) {
  state.counters["dials"] = static_cast<double>(g_connector->dials - g_dials_before);
  (void)g_pool->Close();
  g_db.reset();
  g_pool.reset();
  g_ctx = lib::Context();
  g_pipe.reset();
  g_connector.reset();
}

void BM_PoolQueryRow(benchmark::State& state) {
  if (state.thread_index() == 0) setUp(state, Log::kNone);
  for (auto _ : state) {
    if (g_failed) break;
    auto row = g_pool->QueryRow(lib::Context(), kQuery, {std::string("42"), std::string("record-name")});
    if (!row) {
      state.SkipWithError(row.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Text(1));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tearDown(state);
}
BENCHMARK(BM_PoolQueryRow)->Threads(kThreads)->UseRealTime();

void selectOne(benchmark::State& state, Log log) {
  if (state.thread_index() == 0) setUp(state, log);
  for (auto _ : state) {
    if (g_failed) break;
    const lib::sql::sqlx::Command cmd = lib::sql::sqlx::NewCommand("benchSelect", kQuery, 42, "record-name");
    int64_t got_id = 0;
    std::string got_name;
    if (lib::Error err = g_db->SelectOne(g_ctx, cmd, got_id, got_name)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got_id);
    benchmark::DoNotOptimize(got_name);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tearDown(state);
}

void BM_SqlxSelectOnePipeLog(benchmark::State& state) { selectOne(state, Log::kPipe); }
BENCHMARK(BM_SqlxSelectOnePipeLog)->Threads(kThreads)->UseRealTime();

void BM_SqlxSelectOneDiscardLog(benchmark::State& state) { selectOne(state, Log::kDiscard); }
BENCHMARK(BM_SqlxSelectOneDiscardLog)->Threads(kThreads)->UseRealTime();

}  // namespace
