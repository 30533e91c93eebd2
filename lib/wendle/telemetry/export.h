// The telemetry data the sidecar exports and the exporter interfaces the
// tracing and metrics pieces hand it to: resources, finished spans, metric
// points, span and metric exporters, and the exporters that drop
// everything.
// Thread-safe: data records are values; exporters allow concurrent calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace lib::wendle::telemetry {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Resource {
  std::string SchemaURL;
  Attributes attributes;  // unique keys, in insertion order
};

// base's attributes overlaid by winner's; winner's schema URL unless it has
// none. Two different non-empty schema URLs do not merge (an error; base
// then stands).
lib::Error Merge(const Resource& base, const Resource& winner, Resource& out);

// The resource OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values
// percent-decoded) and OTEL_SERVICE_NAME describe; a malformed pair is an
// error and the other pairs stand.
lib::Error resourceFromEnvironment(Resource& out);

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID traceID{};
  SpanID spanID{};
  bool sampled = false;
  bool remote = false;
  bool Valid() const;
};

struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parentSpanID{};  // zero for a root span
  int64_t startUnixNanos = 0;
  int64_t endUnixNanos = 0;
  Attributes attributes;
  std::shared_ptr<const Resource> resource;
  std::string scope;  // the tracer's name
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual lib::Error ExportSpans(const lib::Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual lib::Error Shutdown(const lib::Context& ctx) = 0;
};

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram, kGauge };
enum class Temporality { kUnset, kCumulative, kDelta };
enum class Aggregation { kDefault, kDrop, kSum, kLastValue, kHistogram };

struct DataPoint {
  Attributes attributes;
  int64_t value = 0;
};

// One monotonic 64-bit integer sum with its points.
struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  int64_t startUnixNanos = 0;
  int64_t timeUnixNanos = 0;
  std::vector<DataPoint> points;
};

struct ScopeMetrics {
  std::string scope;  // the meter's name
  std::vector<Metric> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scopes;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual telemetry::Temporality Temporality(InstrumentKind kind) const = 0;
  virtual telemetry::Aggregation Aggregation(InstrumentKind kind) const = 0;
  virtual lib::Error Export(const lib::Context& ctx, const ResourceMetrics& metrics) = 0;
  virtual lib::Error ForceFlush(const lib::Context& ctx) = 0;
  virtual lib::Error Shutdown(const lib::Context& ctx) = 0;
};

class noopTraceExporter final : public SpanExporter {
 public:
  lib::Error ExportSpans(const lib::Context&, const std::vector<SpanData>&) override { return {}; }
  lib::Error Shutdown(const lib::Context&) override { return {}; }
};

class noopMetricsExporter final : public MetricExporter {
 public:
  telemetry::Temporality Temporality(InstrumentKind) const override { return telemetry::Temporality::kUnset; }
  telemetry::Aggregation Aggregation(InstrumentKind) const override { return telemetry::Aggregation::kDefault; }
  lib::Error Export(const lib::Context&, const ResourceMetrics&) override { return {}; }
  lib::Error ForceFlush(const lib::Context&) override { return {}; }
  lib::Error Shutdown(const lib::Context&) override { return {}; }
};

}  // namespace lib::wendle::telemetry
