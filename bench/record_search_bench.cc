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

#include <algorithm>
#include <memory>
#include <string>

#include "ambry/record_search.h"
#include "bench/bench_database.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"

namespace {

namespace logging = lib::observability::logging;

constexpr int kRecords = 1000;
constexpr const char* kTenant = "bench";
constexpr const char* kCollection = "records";

bench::Database& fixture() {
  static bench::Database f(kTenant, kCollection, [](PGconn* c, const std::string& table) {
    return bench::insertRecords(c, table, kRecords, [](int i) { return "user" + std::to_string(i % 10); });
  });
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
  PGconn* c = bench::connect(fixture().dbname);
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
