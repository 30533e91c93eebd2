// The record road through the REST API in process (router, request cycle,
// per-operation chain, handler, store) against the bare store call in the
// same run; both end with the same bytes, the records written as JSON into
// a discarding writer. GET of one record by key against GetRecord, and a
// query of 1,000 records of about 1 KB against FindRecords.
// Reads the server from AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD; makes
// (and drops) a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ambry/handlers/frame.h"
#include "ambry/handlers/middleware.h"
#include "ambry/handlers/record_read_handlers.h"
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
#include "restapi/operations/json_producer.h"
#include "restapi/operations/route_table.h"

namespace {

namespace logging = lib::observability::logging;

// The rows put into the table, the row count BM_Query1000_Store insists on and the items credited
// to each query iteration, so all three change together.
constexpr int kRecords = 1000;
constexpr const char* kTenant = "bench";
constexpr const char* kCollection = "records";

// The database is made on the first call and lives until the process exits. Each benchmark here
// calls this before anything else and skips itself when ok is false.
bench::Database& fixture() {
  static bench::Database f(kTenant, kCollection, [](PGconn* c, const std::string& table) {
    // The lambda gives "nobody" for every index, the same name that the store benchmarks pass to
    // GetRecord and FindRecords.
    return bench::insertRecords(c, table, kRecords, [](int) { return std::string("nobody"); });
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
  // The two installed handlers reach this member through the captured this on every request, so it
  // must live as long as they do.
  ambry::handlers::Services services;
  std::shared_ptr<PassAll> auth = std::make_shared<PassAll>();
  std::unique_ptr<ops::AmbryAPI> api;
  lib::http::HandlerFunc handler;
  // Log lines are still built and handed over, so their cost stays in the measured road, but they
  // end in a discarding writer.
  logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());

  // The order counts: the API object has to exist before slots can be filled, and the slots are
  // filled before they are wrapped and served.
  Road() {
    services.auth = auth;
    auto doc = ops::AnalyzedDocument::Load(std::string(restapi::api::SwaggerJSON()),
                                           std::string(restapi::api::FlatSwaggerJSON()));
    api = std::make_unique<ops::AmbryAPI>(*doc);
    // Both lambdas capture this, so a Road must not be copied or moved once built; road() keeps
    // the one instance in a static.
    install<ops::GetRecordByKey>([this](ops::GetRecordByKeyParams p) { return h::GetRecordByKeyHandler(services, std::move(p)); });
    install<ops::QueryRecordsV1>([this](ops::QueryRecordsV1Params p) { return h::QueryRecordsV1Handler(services, std::move(p)); });
    // Wraps the slots in place, including those of operations not installed above. An install
    // after this loop would replace a wrapped slot with a bare handler and drop the chain from the
    // measurement.
    for (size_t i = 0; i < ops::RouteTable().size(); ++i) api->HandlerSlot(i) = chain(api->HandlerSlot(i));
    // This wrapper sits around the router itself, so it runs before a route is chosen, while the
    // handlers added by chain belong to the single operations.
    handler = lib::observability::tracing::NewRequestContextHandler(api->Serve(nullptr));
  }
  // Finds the slot through the operation's type name in the route table and overwrites it with a
  // handler bound to this API's context.
  template <class Op>
  void install(std::function<ops::ResponderPtr(typename Op::Params)> fn) {
    auto handler = std::make_shared<ops::OperationHandlerFunc<typename Op::Params>>(std::move(fn));
    api->HandlerSlot(ops::RouteIndex(Op::Info().type_name)) = Op(api->Context(), std::move(handler)).HTTPHandler();
  }
  // Each step wraps the one before, so a request meets them in reverse order: operationHandler
  // first, then request logger, panic, tracing, access log, referer, metrics, debug, cache
  // control, authentication, invalid request, gzip and last the operation. Moving a line changes
  // what runs around what.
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
    // The request is made anew for each call, so building it is part of the time measured by the
    // API benchmarks.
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

void BM_GetByKey_API(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  DiscardResponse w;
  // Gives "/bench/ambry/v1beta1/collections/records/records/key7": the first "records" is the
  // collection's name, the second belongs to the route.
  const std::string target = std::string("/") + kTenant + "/ambry/v1beta1/collections/" + kCollection + "/records/key7";
  for (auto _ : state) {
    if (!road().get(target, w)) return state.SkipWithError("not 200");
  }
  // The mean size of one answer. It relies on bytes adding up over all iterations although get()
  // resets the response before each: 3 answers of 1,200 bytes make 3,600 / 3 = 1,200.
  state.counters["answer_bytes"] = static_cast<double>(w.bytes) / static_cast<double>(state.iterations());
}
// Wall time is used because the wait for the database server does not show up in this process's
// CPU time.
BENCHMARK(BM_GetByKey_API)->UseRealTime();

// The handler alone (no router, cycle or chain): what the frame and the
// streamed answer add to the store call.
void BM_GetByKey_HandlerOnly(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  const logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());
  lib::http::Request r = lib::http::MakeRequest("GET", "/");
  // No chain runs here, so the context with its logger and request id is set up by hand.
  r.context = logging::NewContext(lib::Context(), logger, "requestId", "bench");
  ops::JSONProducer producer;
  DiscardResponse w;
  for (auto _ : state) {
    // The parameters are moved into the handler, so each iteration needs a new set. Only the
    // request is shared, by pointer, and it outlives the loop.
    ops::GetRecordByKeyParams p;
    p.HTTPRequest = &r;
    p.Tenant = kTenant;
    p.Collection = kCollection;
    p.Key = "key7";
    ops::ResponderPtr answer = h::GetRecordByKeyHandler(road().services, std::move(p));
    w.Reset();
    // The answer is written inside the timed loop, and the status is looked at only afterwards,
    // once the responder has written it.
    answer->WriteResponse(w, producer);
    if (w.status() != 200) return state.SkipWithError("not 200");
  }
  state.counters["answer_bytes"] = static_cast<double>(w.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetByKey_HandlerOnly)->UseRealTime();

void BM_GetByKey_Store(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  const logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());
  const lib::Context ctx = logging::NewContext(lib::Context(), logger, "requestId", "bench");
  DiscardSink sink;
  for (auto _ : state) {
    auto found = ambry::GetRecord(ctx, kTenant, "tenant", kCollection, "nobody", "key7", false);
    // A failed call and a result of any size but one both end the benchmark, so a miss is never
    // timed as a read.
    if (!found || found->size() != 1) return state.SkipWithError("no record");
    lib::json::StreamWriter w(sink);
    // An error converts to true, so Flush runs only after a successful write. Without it, text
    // still held in the writer would be left out of the work and of sink.bytes.
    if (found->front().WriteJSON(w) || w.Flush()) return state.SkipWithError("write failed");
  }
  state.counters["answer_bytes"] = static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetByKey_Store)->UseRealTime();

void BM_Query1000_API(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  DiscardResponse w;
  const std::string target = std::string("/") + kTenant + "/ambry/v1beta1/collections/" + kCollection + "/query";
  for (auto _ : state) {
    if (!road().get(target, w)) return state.SkipWithError("not 200");
  }
  // Lets the report show records per second: 20 iterations count as 20,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.counters["answer_bytes"] = static_cast<double>(w.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Query1000_API)->UseRealTime();

void BM_Query1000_Store(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no database");
  const logging::Logger logger = logging::NewWithOutput("ambry", std::make_shared<DiscardWriter>());
  const lib::Context ctx = logging::NewContext(lib::Context(), logger, "requestId", "bench");
  DiscardSink sink;
  for (auto _ : state) {
    // Both limits lie well above the expected result, 1,000 rows of about 1 KB, so that they do
    // not cut it short.
    auto found = ambry::FindRecords(ctx, kTenant, "tenant", kCollection, std::string_view("nobody"), false,
                                    {ambry::MaxRowsPerQuery(50000), ambry::MaxSizePerResultMb(50)});
    // The exact count guards the comparison: a shorter result would make the store look faster
    // than the API road.
    if (!found || found->Records.size() != kRecords) return state.SkipWithError("wrong records");
    lib::json::StreamWriter w(sink);
    if (found->WriteJSON(w) || w.Flush()) return state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.counters["answer_bytes"] = static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Query1000_Store)->UseRealTime();

}  // namespace
