// How the runtime's telemetry exporters find the collector: through the
// node's IPC broker, as the service's own look-ups do. The runtime library
// cannot reach the broker client itself, so the program hands it over with
// its option providers.
// Thread-safe: the discovery function may be called from any task.
#pragma once

#include <vector>

#include "cmd/ambry-vyx/config/vyx_config.h"
#include "lib/wendle/otlp_telemetry.h"
#include "lib/wendle/sidecar_main.h"

namespace ambry_vyx::config {

// The broker's answer in the exporters' terms.
lib::wendle::telemetry::DiscoveredService discoveredService(const lib::brokerclient::ServiceInfo& info);

// The exporters' discovery over discover (default: the broker's
// ServiceDiscovery).
lib::wendle::ServiceDiscoveryFunc brokerTelemetryDiscovery(ServiceDiscoverFunc discover = {});

// Sets the runtime's telemetry discovery to the broker's when none is set.
void WithBrokerTelemetryDiscovery(lib::wendle::Options& o);

// The option providers the program runs the sidecar runtime with.
std::vector<lib::wendle::OptionProvider> ProgramOptionProviders();

}  // namespace ambry_vyx::config
