// Switching the sidecar's trace and metric export on: the resource that
// names the sidecar, TLS trust from the data-plane material, the
// reconfigurable exporters fed by collector discovery and the sidecar's
// token, and the process-wide tracer and meter providers over them.
// Thread-safe: initOTLP runs once, at start, before the plugin runs.
#pragma once

#include <chrono>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/plugin.h"
#include "lib/wendle/telemetry/discovery.h"
#include "lib/wendle/telemetry/export.h"
#include "lib/wendle/telemetry/otlp_exporter.h"
#include "lib/wendle/telemetry/reconfigurable_exporter.h"

namespace lib::wendle::telemetry {

inline constexpr char kSchemaURL[] = "https://opentelemetry.io/schemas/1.27.0";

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

lib::Result<Resource> resourceFromPluginContext(const lib::Context& ctx, const PluginContext& pc);

// The system's roots plus the data-plane root CA.
lib::Result<TransportCredentials> dataPlaneTransportCredentials(const PluginContext& pc);

ExporterShutdownFunc initOTLPMetrics(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                     const TransportCredentials& tls, const OTLPMetricConfiguration& config,
                                     ServicePortProvider endpoints, AuthTokenProvider tokens);
ExporterShutdownFunc initOTLPTraces(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                    const TransportCredentials& tls, const OTLPTraceConfiguration& config,
                                    ServicePortProvider endpoints, AuthTokenProvider tokens);

// The exporters' tasks run on rt and end with ctx. discovery carries the
// broker look-up and the retry's clock and random source.
lib::Result<ExporterShutdownFunc> initOTLP(lib::runtime::Runtime& rt, const lib::Context& ctx, const PluginContext& pc,
                                           const OTLPConfiguration& config, DiscoveryDeps discovery);

}  // namespace lib::wendle::telemetry
