/*
 * Runs a TLS gRPC server that answers OTLP trace and metric exports and keeps a summary of each
 * request. An Export handler reduces the message to a Request and hands it to State::record, which
 * stores it and decides under one mutex whether the call fails. The test's threads set failures,
 * copy the list or wait on it through the same mutex. The server refers to the two service objects
 * inside State, so it has to be stopped before State is destroyed.
 */
#include "testing/collector/collector.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace ambry::testing {

namespace {

namespace otlp_trace = opentelemetry::proto::collector::trace::v1;
namespace otlp_metrics = opentelemetry::proto::collector::metrics::v1;
namespace common = opentelemetry::proto::common::v1;

// Keeps the order sent; a value that isn't a string comes out empty, since string_value() returns
// the default for other kinds.
std::vector<std::pair<std::string, std::string>> attrs(
    const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : kvs) out.emplace_back(kv.key(), kv.value().string_value());
  return out;
}

}  // namespace

struct Collector::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int failNext = 0;                // guarded by mu
  std::vector<Request> requests;   // guarded by mu
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  // Records req; true when the call is to fail.
  bool record(Request req, grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    // Metadata values are not null-terminated, so the copy takes pointer and length.
    if (it != ctx->client_metadata().end()) req.authorization.assign(it->second.data(), it->second.size());
    std::lock_guard lock(mu);
    // Counting down and appending share one critical section, so after FailNext(2) the next two
    // entries of requests are the failed ones, whichever service they came from.
    if (failNext > 0) {
      --failNext;
      req.failed = true;
    }
    const bool failed = req.failed;
    requests.push_back(std::move(req));
    cv.notify_all();
    return failed;
  }

  class Traces final : public otlp_trace::TraceService::Service {
   public:
    explicit Traces(State& s) : s_(s) {}
    grpc::Status Export(grpc::ServerContext* ctx, const otlp_trace::ExportTraceServiceRequest* req,
                        otlp_trace::ExportTraceServiceResponse*) override {
      Request r;
      r.kind = "traces";
      for (const auto& rs : req->resource_spans()) {
        r.resource = attrs(rs.resource().attributes());
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& span : ss.spans()) r.names.push_back(span.name());
        }
      }
      if (s_.record(std::move(r), ctx)) return {grpc::StatusCode::UNAVAILABLE, "collector unavailable"};
      return grpc::Status::OK;
    }

   private:
    State& s_;
  };

  class Metrics final : public otlp_metrics::MetricsService::Service {
   public:
    explicit Metrics(State& s) : s_(s) {}
    grpc::Status Export(grpc::ServerContext* ctx, const otlp_metrics::ExportMetricsServiceRequest* req,
                        otlp_metrics::ExportMetricsServiceResponse*) override {
      Request r;
      r.kind = "metrics";
      for (const auto& rm : req->resource_metrics()) {
        r.resource = attrs(rm.resource().attributes());
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            r.names.push_back(m.name());
            // For a metric that isn't a sum, sum() is an empty default, so only the name is
            // recorded.
            for (const auto& p : m.sum().data_points()) {
              // A point of metric m with attributes a=1 and b=2 gets the key "m{a=1,b=2}", one
              // without attributes "m{}". A later point with the same key replaces the earlier
              // value.
              std::string key = m.name() + "{";
              bool first = true;
              for (const auto& [k, v] : attrs(p.attributes())) {
                key += (first ? "" : ",") + k + "=" + v;
                first = false;
              }
              r.sums[key + "}"] = p.as_int();
            }
          }
        }
      }
      if (s_.record(std::move(r), ctx)) return {grpc::StatusCode::UNAVAILABLE, "collector unavailable"};
      return grpc::Status::OK;
    }

   private:
    State& s_;
  };

  Traces traces{*this};
  Metrics metrics{*this};
};

Collector::Collector(const std::string& certChainPem, const std::string& keyPem) : state_(std::make_unique<State>()) {
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({keyPem, certChainPem});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port through the pointer.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &state_->port);
  builder.RegisterService(&state_->traces);
  builder.RegisterService(&state_->metrics);
  state_->server = builder.BuildAndStart();
  EXPECT_TRUE(state_->server != nullptr && state_->port > 0) << "the collector did not start";
}

Collector::~Collector() { Stop(); }

int Collector::port() const { return state_->port; }

// Replaces the remaining count rather than adding to it, so 0 cancels pending failures.
void Collector::FailNext(int n) {
  std::lock_guard lock(state_->mu);
  state_->failNext = n;
}

std::vector<Collector::Request> Collector::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool Collector::WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  // pred runs with mu held, so it must not call Requests() or FailNext(). It is tested before the
  // first wait, and again at the deadline for the final result.
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->requests); });
}

void Collector::Stop() {
  if (state_->server) {
    // Calls still running after one second are cancelled. Resetting the pointer below makes a
    // later Stop, such as the destructor's, do nothing.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    state_->server->Wait();
    state_->server.reset();
  }
}

}  // namespace ambry::testing
