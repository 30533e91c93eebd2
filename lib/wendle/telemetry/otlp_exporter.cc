/*
 * Sends spans and metric sums to a collector as OTLP protobuf messages over TLS gRPC, with one
 * blocking call for each export. Both exporter classes share the helpers that copy attributes,
 * fill the resource, set the call's deadline and header, and turn a gRPC status into an error. The
 * plain factories build one exporter for a fixed endpoint. The reconfigurable ones hand such a
 * factory to the core as its creator, so that a new channel and stub are made whenever the
 * endpoint or the authorization value changes.
 */
#include "lib/wendle/telemetry/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "lib/errors/error.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace lib::wendle::telemetry {

namespace {

namespace otlp_trace = opentelemetry::proto::collector::trace::v1;
namespace otlp_metrics = opentelemetry::proto::collector::metrics::v1;
namespace common = opentelemetry::proto::common::v1;
namespace resource = opentelemetry::proto::resource::v1;

// Counted from prepare, so it covers connecting as well as the call itself.
constexpr auto kExportTimeout = std::chrono::seconds(10);

// Appends to out without clearing it. Each value is sent as a string, so code=200 arrives as the
// text "200" and not as an integer.
void fillAttributes(const Attributes& attrs, google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  for (const auto& [k, v] : attrs) {
    common::KeyValue* kv = out->Add();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
}

// A null resource adds no attributes; the message that the caller obtained through
// mutable_resource stays present but empty.
void fillResource(const std::shared_ptr<const Resource>& r, resource::Resource* out) {
  if (r) fillAttributes(r->attributes, out->mutable_attributes());
}

// gRPC connects lazily, so an unreachable endpoint is not noticed here but shows up as the error
// of a later export. With empty root certificates gRPC falls back to its default roots. No client
// certificate is configured.
std::shared_ptr<grpc::Channel> channel(const std::string& endpoint, const TransportCredentials& credentials) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = credentials.RootCertificates;
  return grpc::CreateChannel(endpoint, grpc::SslCredentials(ssl));
}

// OK becomes the empty error, which tests false. Other statuses keep their numeric gRPC code, so
// an expired deadline (DEADLINE_EXCEEDED, 4) gives a text that starts with "rpc error: code = 4".
// The reconfigurable wrappers start a new configuration on such an error.
lib::Error fromStatus(const grpc::Status& s) {
  if (s.ok()) return {};
  return lib::errors::Errorf("rpc error: code = %d desc = %s", static_cast<int>(s.error_code()), s.error_message());
}

// Must run before the call starts, since gRPC reads the deadline and the metadata at that point.
void prepare(grpc::ClientContext& call, const std::string& authorization) {
  call.set_deadline(std::chrono::system_clock::now() + kExportTimeout);
  // An empty value sends no header at all. gRPC requires metadata keys in lower case.
  if (!authorization.empty()) call.AddMetadata("authorization", authorization);
}

// Concurrent exports share only the stub and the authorization string, both const after
// construction; the request, call context and response are locals of each export.
class OTLPTraceExporter final : public SpanExporter {
 public:
  // The stub holds a reference to the channel, so the exporter needs no channel field of its own.
  OTLPTraceExporter(std::shared_ptr<grpc::Channel> ch, std::string authorization)
      : stub_(otlp_trace::TraceService::NewStub(ch)), authorization_(std::move(authorization)) {}

  lib::Error ExportSpans(const lib::Context&, const std::vector<SpanData>& spans) override {
    // Succeeds without a network call, and makes the front() calls below valid.
    if (spans.empty()) return {};
    otlp_trace::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    fillResource(spans.front().resource, rs->mutable_resource());
    if (spans.front().resource) rs->set_schema_url(spans.front().resource->SchemaURL);
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(spans.front().scope);
    for (const SpanData& d : spans) {
      auto* s = ss->add_spans();
      // The IDs travel as raw bytes, not as hex text.
      s->set_trace_id(d.context.traceID.data(), d.context.traceID.size());
      s->set_span_id(d.context.spanID.data(), d.context.spanID.size());
      // A default SpanID stands for no parent. OTLP marks a root span by an empty parent ID, so
      // the field is left unset instead of being filled with zero bytes.
      if (d.parentSpanID != SpanID{}) s->set_parent_span_id(d.parentSpanID.data(), d.parentSpanID.size());
      s->set_name(d.name);
      s->set_start_time_unix_nano(static_cast<uint64_t>(d.startUnixNanos));
      s->set_end_time_unix_nano(static_cast<uint64_t>(d.endUnixNanos));
      fillAttributes(d.attributes, s->mutable_attributes());
    }
    // A ClientContext serves a single call, so it cannot be kept in a field and reused.
    grpc::ClientContext call;
    prepare(call, authorization_);
    otlp_trace::ExportTraceServiceResponse resp;
    return fromStatus(stub_->Export(&call, req, &resp));
  }
  // Nothing is buffered here: each export has finished its call by the time it returns, and the
  // stub is released with the exporter.
  lib::Error Shutdown(const lib::Context&) override { return {}; }

 private:
  const std::unique_ptr<otlp_trace::TraceService::Stub> stub_;
  const std::string authorization_;
};

// Sends every metric as a monotonic cumulative sum with integer points. Like the trace exporter it
// keeps no state between calls, so the running totals must come from the caller.
class OTLPMetricExporter final : public MetricExporter {
 public:
  OTLPMetricExporter(std::shared_ptr<grpc::Channel> ch, std::string authorization)
      : stub_(otlp_metrics::MetricsService::NewStub(ch)), authorization_(std::move(authorization)) {}

  // Must agree with the aggregation temporality that Export writes into each sum.
  telemetry::Temporality Temporality(InstrumentKind) const override { return telemetry::Temporality::kCumulative; }
  telemetry::Aggregation Aggregation(InstrumentKind) const override { return telemetry::Aggregation::kDefault; }
  // Mirrors the nesting of the input: scopes, then metrics, then points. There is no early return
  // for empty input, so a collection without scopes still sends a request with just the resource.
  lib::Error Export(const lib::Context&, const ResourceMetrics& metrics) override {
    otlp_metrics::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    fillResource(metrics.resource, rm->mutable_resource());
    if (metrics.resource) rm->set_schema_url(metrics.resource->SchemaURL);
    for (const ScopeMetrics& scope : metrics.scopes) {
      auto* sm = rm->add_scope_metrics();
      sm->mutable_scope()->set_name(scope.scope);
      for (const Metric& m : scope.metrics) {
        auto* out = sm->add_metrics();
        out->set_name(m.name);
        out->set_description(m.description);
        out->set_unit(m.unit);
        // Selects the sum variant of the metric's data. A monotonic sum promises the collector
        // that its values do not fall, so a metric that can go down must not take this path.
        auto* sum = out->mutable_sum();
        sum->set_is_monotonic(true);
        sum->set_aggregation_temporality(opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const DataPoint& p : m.points) {
          auto* dp = sum->add_data_points();
          fillAttributes(p.attributes, dp->mutable_attributes());
          // The times belong to the metric, so all its points carry the same start and end.
          dp->set_start_time_unix_nano(static_cast<uint64_t>(m.startUnixNanos));
          dp->set_time_unix_nano(static_cast<uint64_t>(m.timeUnixNanos));
          dp->set_as_int(p.value);
        }
      }
    }
    grpc::ClientContext call;
    prepare(call, authorization_);
    otlp_metrics::ExportMetricsServiceResponse resp;
    return fromStatus(stub_->Export(&call, req, &resp));
  }
  lib::Error ForceFlush(const lib::Context&) override { return {}; }
  lib::Error Shutdown(const lib::Context&) override { return {}; }

 private:
  const std::unique_ptr<otlp_metrics::MetricsService::Stub> stub_;
  const std::string authorization_;
};

}  // namespace

// Does not contact the collector, so a success here says nothing about whether the endpoint can be
// reached.
lib::Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::string& endpoint,
                                                                const std::string& authorization,
                                                                const TransportCredentials& credentials) {
  return std::shared_ptr<SpanExporter>(
      std::make_shared<OTLPTraceExporter>(channel(endpoint, credentials), authorization));
}

lib::Result<std::shared_ptr<MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint,
                                                                   const std::string& authorization,
                                                                   const TransportCredentials& credentials) {
  return std::shared_ptr<MetricExporter>(
      std::make_shared<OTLPMetricExporter>(channel(endpoint, credentials), authorization));
}

std::shared_ptr<reconfigurableMetricsExporter> NewReconfigurableMetricsExporter(
    lib::runtime::Runtime& rt, const lib::Context& ctx, ServicePortProvider endpoints, AuthTokenProvider tokens,
    TransportCredentials credentials) {
  // Holds the credentials by copy, because the core calls it from its background tasks after this
  // function has returned.
  auto creator = [credentials](const lib::Context&, const std::string& endpoint, const std::string& authorization) {
    return NewOTLPMetricExporter(endpoint, authorization, credentials);
  };
  return std::make_shared<reconfigurableMetricsExporter>(reconfigurableExporter<MetricExporter>::newReconfigurableExporter(
      rt, ctx, std::move(endpoints), std::move(tokens), std::make_shared<noopMetricsExporter>(), creator));
}

// Takes the same path as the metrics variant: spans go to the no-op exporter until the first
// configuration has switched to a real one.
std::shared_ptr<reconfigurableTraceExporter> NewReconfigurableTraceExporter(lib::runtime::Runtime& rt,
                                                                            const lib::Context& ctx,
                                                                            ServicePortProvider endpoints,
                                                                            AuthTokenProvider tokens,
                                                                            TransportCredentials credentials) {
  auto creator = [credentials](const lib::Context&, const std::string& endpoint, const std::string& authorization) {
    return NewOTLPTraceExporter(endpoint, authorization, credentials);
  };
  return std::make_shared<reconfigurableTraceExporter>(reconfigurableExporter<SpanExporter>::newReconfigurableExporter(
      rt, ctx, std::move(endpoints), std::move(tokens), std::make_shared<noopTraceExporter>(), creator));
}

}  // namespace lib::wendle::telemetry
