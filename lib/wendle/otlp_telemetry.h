// Switching the sidecar's trace and metric export on: the resource that
// names the sidecar, TLS trust from the data-plane material, collector
// discovery through the broker, the sidecar's token as "authorization",
// and the export pipelines over them.
// Thread-safe: initOTLP runs once, at start, before the plugin runs.
#pragma once

#include <functional>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/plugin.h"
#include "lib/wendle/telemetry/discovery.h"
#include "lib/wendle/telemetry/init_otlp.h"

namespace lib::wendle {

inline constexpr char kTelemetrySchemaURL[] = "https://opentelemetry.io/schemas/1.27.0";

// Where another sidecar's service listens: (context, plugin context,
// sidecar name, service name).
using ServiceDiscoveryFunc = std::function<lib::Result<telemetry::DiscoveredService>(
    const lib::Context& ctx, const PluginContext& pc, const std::string& sidecar, const std::string& service)>;

lib::Result<telemetry::Resource> resourceFromPluginContext(const lib::Context& ctx, const PluginContext& pc);

// The system's roots plus the data-plane root CA.
lib::Result<telemetry::TransportCredentials> dataPlaneTransportCredentials(const PluginContext& pc);

// The collector's location through discover, retried as retry says (its
// discover is replaced); empty text when the retry gave up.
std::string runTelemetryPortDiscovery(const lib::Context& ctx, const PluginContext& pc,
                                      const ServiceDiscoveryFunc& discover, telemetry::DiscoveryDeps retry = {});

// The exporters' tasks run on rt and end with ctx.
lib::Result<telemetry::ExporterShutdownFunc> initOTLP(lib::runtime::Runtime& rt, const lib::Context& ctx,
                                                      const PluginContext& pc,
                                                      const telemetry::OTLPConfiguration& config,
                                                      ServiceDiscoveryFunc discover,
                                                      telemetry::DiscoveryDeps retry = {});

}  // namespace lib::wendle
