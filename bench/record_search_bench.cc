// 1,000 records of about 1 KB read through FindRecords and written as the
// API's JSON list through the streaming writer, against the baseline
// measured in the same run: a raw libpq loop on one connection that fetches
// the same rows and writes their text. FindRecords runs as a request does:
// pool, operation observer (log at info into a discarding writer), single-row
// streaming, row materialisation, limits. A raw loop in single-row mode
// splits the cost of streaming from the rest.
// Reads the server from AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD; makes
// (and drops) a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "ambry/query/sql_text.h"
#include "ambry/record_search.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"

namespace {

namespace logging = lib::observability::logging;
namespace pg = lib::sql::pg;
namespace sqlx = lib::sql::sqlx;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

constexpr int kRecords = 1000;
constexpr const char* kTenant = "bench";
constexpr const char* kCollection = "records";

pg::Settings settings(const std::string& dbname) {
  return {{"host", env("AMBRY_TEST_PG_HOST", "127.0.0.1")},
          {"port", env("AMBRY_TEST_PG_PORT", "5432")},
          {"user", env("AMBRY_TEST_PG_USER", "postgres")},
          {"password", env("AMBRY_TEST_PG_PASSWORD", "")},
          {"dbname", dbname}};
}

PGconn* connect(const std::string& dbname) {
  const pg::Settings s = settings(dbname);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : s) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 0);
}

bool run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// Every tenant handle opens a pool on the benchmark's database.
class BenchStrategy : public ambry::DBConnectionStrategy {
 public:
  explicit BenchStrategy(std::string dbname) : dbname_(std::move(dbname)) {}
  sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view) override {
    return sqlx::Database{std::string(database), nullptr, "", ""};
  }
  std::string GetTargetServerClusterID() override { return "bench"; }
  lib::Error initialize() override { return lib::Error(); }
  bool IsSingleTenant() override { return true; }
  sqlx::DB OpenAdminDBAsTenant(std::string_view, const sqlx::Database&) override { return open(); }
  sqlx::DB OpenDB(const sqlx::Database&) override { return open(); }
  ambry::TenantDB OpenMigratedTenantDB(ambry::OperationType, std::string_view tenant) override {
    return ambry::TenantDB(std::string(tenant), open());
  }
  sqlx::DB OpenTargetDB(const sqlx::Database&) override { return open(); }
  ambry::TenantDB OpenTenantDB(ambry::OperationType, std::string_view tenant) override {
    return ambry::TenantDB(std::string(tenant), open());
  }

 private:
  sqlx::DB open() const {
    return sqlx::FromSQLDB(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(settings(dbname_))));
  }
  std::string dbname_;
};

// About 1 KB of JSON per record.
std::string document(int i) {
  std::string doc = R"({"name": "record-)" + std::to_string(i) + R"(", "n": )" + std::to_string(i) +
                    R"(, "active": true, "tags": ["alpha", "beta", "gamma"], "address": {"city": "Springfield", )"
                    R"("street": "Evergreen Terrace", "number": 742}, "text": ")";
  while (doc.size() < 1000) doc += "lorem ipsum dolor sit amet ";
  doc += R"("})";
  return doc;
}

// The benchmark's database with one collection of kRecords records; dropped
// when the program ends.
struct Fixture {
  std::string dbname = "ambry_bench_" + std::to_string(getpid());
  std::string table = "tenant." + ambry::QuoteIdentifier(ambry::HashedCollectionName(kCollection));
  bool ok = false;

  Fixture() {
    PGconn* admin = connect("postgres");
    if (PQstatus(admin) != CONNECTION_OK || !run(admin, "CREATE DATABASE " + dbname)) {
      std::fprintf(stderr, "%s", PQerrorMessage(admin));
      PQfinish(admin);
      return;
    }
    PQfinish(admin);
    PGconn* c = connect(dbname);
    ok = run(c, "CREATE SCHEMA tenant") &&
         run(c, ambry::NewCreateTable("tenant", ambry::HashedCollectionName(kCollection)).Query);
    for (int i = 0; ok && i < kRecords; ++i) {
      const std::string doc = document(i);
      const std::string owner = "user" + std::to_string(i % 10);
      const std::string key = "key" + std::to_string(i);
      const char* params[] = {owner.c_str(), key.c_str(), doc.c_str()};
      PGresult* r = PQexecParams(c, ("INSERT INTO " + table + " (_user, _key, _doc) VALUES ($1, $2, $3)").c_str(),
                                 3, nullptr, params, nullptr, nullptr, 0);
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    ok = ok && run(c, "VACUUM ANALYZE " + table);
    PQfinish(c);
    ambry::setConnectionStrategyInstance(std::make_shared<BenchStrategy>(dbname));
    // A cached handle is how a served tenant is known to exist.
    (void)ambry::DB(kTenant, ambry::Read);
  }
  ~Fixture() {
    ambry::closeTenantDBPool(lib::Context(), kTenant);
    PGconn* admin = connect("postgres");
    run(admin, "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
    PQfinish(admin);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Stands for the response writer: takes the bytes and keeps none.
class DiscardSink : public lib::json::Sink {
 public:
  lib::Error Write(std::string_view data) override {
    bytes += data.size();
    benchmark::DoNotOptimize(data.data());
    return lib::Error();
  }
  size_t bytes = 0;
};

class DiscardWriter : public logging::Writer {
 public:
  lib::Error Write(std::string_view) override { return lib::Error(); }
};

void report(benchmark::State& state, const DiscardSink& sink) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
  state.counters["answer_bytes"] = static_cast<double>(sink.bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_FindRecordsStreamed(benchmark::State& state) {
  if (!fixture().ok) {
    state.SkipWithError("no database");
    return;
  }
  const logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());
  const lib::Context ctx = logging::NewContext(lib::Context(), logger, "requestId", "bench");
  DiscardSink sink;
  for (auto _ : state) {
    auto found = ambry::FindRecords(ctx, kTenant, "tenant", kCollection, std::nullopt, false,
                                    {ambry::MaxRowsPerQuery(50000), ambry::MaxSizePerResultMb(50)});
    if (!found) {
      state.SkipWithError(found.error().Message().c_str());
      break;
    }
    if (found->Records.size() != kRecords) state.SkipWithError("wrong number of records");
    lib::json::StreamWriter w(sink);
    if (found->WriteJSON(w) || w.Flush()) state.SkipWithError("write failed");
  }
  report(state, sink);
}
BENCHMARK(BM_FindRecordsStreamed)->UseRealTime();

// The baseline: the same rows, their text written as the same list.
void rawLoop(benchmark::State& state, bool singleRow) {
  if (!fixture().ok) {
    state.SkipWithError("no database");
    return;
  }
  PGconn* c = connect(fixture().dbname);
  const std::string sql = "SELECT _doc,_user,_key,_version FROM " + fixture().table;
  DiscardSink sink;
  std::string out;
  out.reserve(lib::json::StreamWriter::kBufferSize);
  auto emit = [&](const PGresult* r, int row, bool first) {
    if (out.size() + 2048 > lib::json::StreamWriter::kBufferSize) {
      (void)sink.Write(out);
      out.clear();
    }
    if (!first) out += ',';
    std::string_view doc(PQgetvalue(r, row, 0), static_cast<size_t>(PQgetlength(r, row, 0)));
    out.append(doc.substr(0, doc.size() - 1));
    out += ",\"_user\":\"";
    out += PQgetvalue(r, row, 1);
    out += "\",\"_key\":\"";
    out += PQgetvalue(r, row, 2);
    out += "\"}";
  };
  for (auto _ : state) {
    out = "[";
    int n = 0;
    if (!singleRow) {
      PGresult* r = PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      for (int i = 0; i < PQntuples(r); ++i) emit(r, i, n++ == 0);
      PQclear(r);
    } else {
      PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      PQsetSingleRowMode(c);
      while (PGresult* r = PQgetResult(c)) {
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) emit(r, 0, n++ == 0);
        PQclear(r);
      }
    }
    out += ']';
    (void)sink.Write(out);
    if (n != kRecords) state.SkipWithError("wrong number of rows");
  }
  PQfinish(c);
  report(state, sink);
}

void BM_RawLibpq(benchmark::State& state) { rawLoop(state, false); }
void BM_RawLibpqSingleRow(benchmark::State& state) { rawLoop(state, true); }
BENCHMARK(BM_RawLibpq)->UseRealTime();
BENCHMARK(BM_RawLibpqSingleRow)->UseRealTime();

}  // namespace
