// The backup export through the REST API in process (router, request cycle,
// per-operation chain, exportCollectionCursor pages of 50,000 records with
// the client's marker) against a bare Cursor::Fetch loop in the same run;
// both write the same 1,000,000 records of about 1 KB as JSON into a
// discarding writer. One page of N records through the cursor export and
// through exportCollection compares the two roads on the same rows; each
// case reports the resident set before it ran and the process's peak (run
// one case per process for a peak of its own).
// Reads the server from AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD; makes
// (and drops) a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ambry/handlers/frame.h"
#include "ambry/handlers/middleware.h"
#include "ambry/handlers/export_handlers.h"
#include "ambry/cursor.h"
#include "ambry/record_search.h"
#include "bench/bench_api.h"
#include "bench/bench_database.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/middleware.h"
#include "lib/observability/logging/panic.h"
#include "lib/observability/metrics/http_metrics.h"
#include "lib/observability/tracing/http_server.h"
#include "lib/observability/tracing/request_context.h"
#include "restapi/api/documents.h"
#include "restapi/operations/ambry_api.h"
#include "restapi/operations/route_table.h"

namespace {

namespace logging = lib::observability::logging;

constexpr int kRecords = 1000000;
constexpr int kPage = 50000;
constexpr const char* kTenant = "bench";
constexpr const char* kCollection = "records";

bench::Database& fixture() {
  static bench::Database f(kTenant, kCollection, [](PGconn* c, const std::string& table) {
    // The same document as document() with the number spliced in, made by
    // the server.
    const std::string doc = bench::document(0);
    const std::string pre = doc.substr(0, doc.find("record-") + 7);
    const std::string mid = doc.substr(doc.find("record-") + 8, doc.find("\"n\": ") + 5 - (doc.find("record-") + 8));
    const std::string post = doc.substr(doc.find("\"n\": ") + 6);
    return bench::run(c, "INSERT INTO " + table + " (_user, _key, _doc) SELECT 'nobody', 'key' || lpad(i::text, 7, '0'), (" +
                             "'" + pre + "' || i || '" + mid + "' || i || '" + post + "')::jsonb FROM generate_series(0, " +
                             std::to_string(kRecords - 1) + ") AS i");
  });
  return f;
}

using bench::DiscardResponse;
using bench::DiscardSink;
using bench::DiscardWriter;
using bench::PassAll;

namespace ops = restapi::operations;
namespace h = ambry::handlers;

// The router with the chain of every operation, built once.
struct Road {
  ambry::handlers::Services services;
  ambry::handlers::ExportServices exports;
  std::shared_ptr<PassAll> auth = std::make_shared<PassAll>();
  std::unique_ptr<ops::AmbryAPI> api;
  lib::http::HandlerFunc handler;
  logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());

  Road() {
    services.auth = auth;
    auto doc = ops::AnalyzedDocument::Load(std::string(restapi::api::SwaggerJSON()),
                                           std::string(restapi::api::FlatSwaggerJSON()));
    api = std::make_unique<ops::AmbryAPI>(*doc);
    install<ops::ExportCollectionCursor>([this](ops::ExportCollectionCursorParams p) {
      return h::ExportCollectionCursorHandler(services, exports, std::move(p));
    });
    install<ops::ExportCollection>(
        [this](ops::ExportCollectionParams p) { return h::ExportCollectionHandler(services, std::move(p)); });
    for (size_t i = 0; i < ops::RouteTable().size(); ++i) api->HandlerSlot(i) = chain(api->HandlerSlot(i));
    handler = lib::observability::tracing::NewRequestContextHandler(api->Serve(nullptr));
  }
  template <class Op>
  void install(std::function<ops::ResponderPtr(typename Op::Params)> fn) {
    auto handler = std::make_shared<ops::OperationHandlerFunc<typename Op::Params>>(std::move(fn));
    api->HandlerSlot(ops::RouteIndex(Op::Info().type_name)) = Op(api->Context(), std::move(handler)).HTTPHandler();
  }
  lib::http::HandlerFunc chain(lib::http::HandlerFunc op) {
    lib::http::HandlerFunc x = h::gzipEncodingHandler{std::move(op)};
    x = h::invalidRequestHandler{std::move(x)};
    x = auth->CreateAuthStrategy(std::move(x));
    x = h::cacheControlHandler{std::move(x)};
    x = h::debugRequestHandler{std::move(x)};
    x = lib::observability::metrics::NewHTTPAccessHandler(std::move(x));
    x = h::refererLoggerHandler{std::move(x)};
    x = logging::NewHTTPAccessHandler(std::move(x));
    x = lib::observability::tracing::NewTracingHandler(std::move(x));
    x = logging::NewPanicHandler(std::move(x));
    x = logging::NewRequestLoggerHandler(logger, std::move(x));
    return h::operationHandler{std::move(x)};
  }
  // Serves one GET; false on an answer other than 200.
  bool get(const std::string& target, DiscardResponse& w) {
    lib::http::Request r = lib::http::MakeRequest("GET", target);
    w.Reset();
    handler(w, r);
    return w.status() == 200;
  }
};

Road& road() {
  static Road r;
  return r;
}

// A "VmRSS:" or "VmHWM:" figure of the process, in MiB.
double residentMiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// Notes the resident set before the loop; report() adds it and the peak.
struct Memory {
  double idle = residentMiB("VmRSS:");
  void report(benchmark::State& state) const {
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_peak_MiB"] = residentMiB("VmHWM:");
  }
};

// Keeps the last "_key" text of an answer (the client's marker).
class MarkerResponse : public DiscardResponse {
 public:
  lib::Error Write(std::string_view data) override {
    tail_.append(data);
    if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
    return DiscardResponse::Write(data);
  }
  // The last key, or empty for an answer without records.
  std::string LastKey() const {
    const size_t at = tail_.rfind("\"_key\":\"");
    if (at == std::string::npos) return "";
    const size_t from = at + 8;
    return tail_.substr(from, tail_.find('"', from) - from);
  }
  void ResetTail() { tail_.clear(); }

 private:
  std::string tail_;
};

void BM_CursorExport_API(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  MarkerResponse w;
  const std::string base = std::string("/") + kTenant + "/ambry/v1beta1/internal/collections/" + kCollection +
                           "/cursor_export?cursorId=bench&count=" + std::to_string(kPage);
  int64_t pages = 0;
  (void)road();
  const Memory memory;
  for (auto _ : state) {
    std::string marker;
    for (;;) {
      w.ResetTail();
      if (!road().get(base + marker, w)) return state.SkipWithError("not 200");
      ++pages;
      const std::string key = w.LastKey();
      if (key.empty()) break;
      marker = "&lastUser=nobody&lastKey=" + key;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(w.bytes) / static_cast<double>(state.iterations());
  memory.report(state);
}
BENCHMARK(BM_CursorExport_API)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One page of N records from the start, through a new cursor that is then
// closed, with a budget (64 MB) larger than the page.
void BM_CursorPage_API(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  const int64_t n = state.range(0);
  const std::string base = std::string("/") + kTenant + "/ambry/v1beta1/internal/collections/" + kCollection +
                           "/cursor_export?cursorId=page";
  DiscardResponse w;
  (void)road();
  const Memory memory;
  for (auto _ : state) {
    if (!road().get(base + "&batchSize=64&count=" + std::to_string(n), w)) return state.SkipWithError("not 200");
    if (!road().get(base + "&close=true", w)) return state.SkipWithError("close failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["answer_bytes"] = static_cast<double>(w.bytes) / static_cast<double>(state.iterations());
  memory.report(state);
}
BENCHMARK(BM_CursorPage_API)->Arg(1000)->Arg(10000)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same page through exportCollection: the same rows, count and budget.
void BM_ExportPage_API(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  const int64_t n = state.range(0);
  const std::string target = std::string("/") + kTenant + "/ambry/v1beta1/internal/collections/" + kCollection +
                             "/export?batchsize=64&count=" + std::to_string(n);
  DiscardResponse w;
  (void)road();
  const Memory memory;
  for (auto _ : state) {
    if (!road().get(target, w)) return state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["answer_bytes"] = static_cast<double>(w.bytes) / static_cast<double>(state.iterations());
  memory.report(state);
}
BENCHMARK(BM_ExportPage_API)->Arg(1000)->Arg(10000)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CursorFetch_Store(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  const logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());
  const lib::Context ctx = logging::NewContext(lib::Context(), logger, "requestId", "bench");
  DiscardSink sink;
  for (auto _ : state) {
    const std::vector<ambry::QueryOption> options = {ambry::OrderBy({"_user", "_key"}), ambry::BatchSize(16)};
    auto prepared = ambry::PrepareCursor(ctx, kTenant, "tenant", kCollection, std::nullopt, options);
    if (!prepared) return state.SkipWithError("prepare failed");
    auto cursor = ambry::CreateCursor(ctx, kTenant, kCollection, "bench", prepared->statement, prepared->parameters);
    if (!cursor) return state.SkipWithError("declare failed");
    int64_t n = 0;
    for (;;) {
      auto records = (*cursor)->Fetch(ctx, kPage);
      if (!records) return state.SkipWithError("fetch failed");
      if (records->empty()) break;
      n += static_cast<int64_t>(records->size());
      lib::json::StreamWriter w(sink);
      if (ambry::WriteRecordsJSON(w, *records) || w.Flush()) return state.SkipWithError("write failed");
    }
    (void)(*cursor)->Close(ctx);
    if (n != kRecords) return state.SkipWithError("wrong records");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.counters["answer_bytes"] = static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CursorFetch_Store)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
