// The trace and metric export pipelines: reconfigurable OTLP exporters fed
// by an endpoint and a token provider, under the process-wide tracer and
// meter providers.
// Thread-safe: each runs once, at start.
#pragma once

#include <chrono>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/telemetry/export.h"
#include "lib/wendle/telemetry/otlp_exporter.h"
#include "lib/wendle/telemetry/reconfigurable_exporter.h"

namespace lib::wendle::telemetry {

struct OTLPTraceConfiguration {
  double TraceSamplingRatio = 1.0;
};
struct OTLPMetricConfiguration {
  std::chrono::nanoseconds ExportInterval{0};  // <= 0: the reader's default
};
struct OTLPConfiguration {
  OTLPTraceConfiguration TraceConfig;
  OTLPMetricConfiguration MetricConfig;
};

ExporterShutdownFunc initOTLPMetrics(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                     const TransportCredentials& tls, const OTLPMetricConfiguration& config,
                                     ServicePortProvider endpoints, AuthTokenProvider tokens);
ExporterShutdownFunc initOTLPTraces(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                    const TransportCredentials& tls, const OTLPTraceConfiguration& config,
                                    ServicePortProvider endpoints, AuthTokenProvider tokens);

}  // namespace lib::wendle::telemetry
