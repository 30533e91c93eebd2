/*
 * Adapts the broker's service look-up to the form the telemetry exporters call.
 * ProgramOptionProviders hands the runtime a provider that installs the adapter in its options,
 * and the adapter runs the look-up only when the exporters ask for a service.
 */
#include "cmd/ambry-vyx/config/telemetry_discovery.h"

#include <utility>

namespace ambry_vyx::config {

lib::wendle::telemetry::DiscoveredService discoveredService(const lib::brokerclient::ServiceInfo& info) {
  return {.Transport = info.Transport, .Location = info.ServiceLocation};
}

lib::wendle::ServiceDiscoveryFunc brokerTelemetryDiscovery(ServiceDiscoverFunc discover) {
  // An empty function is replaced here, once, so the returned function always has something to
  // call.
  if (!discover) {
    discover = [](const lib::Context& ctx, const lib::wendle::PluginContext& pc, const std::string& sidecar,
                  const std::string& service) { return lib::brokerclient::ServiceDiscovery(ctx, pc, sidecar, service); };
  }
  // Owns discover by move and can outlive this call. Errors pass through unchanged.
  return [discover = std::move(discover)](const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                          const std::string& sidecar,
                                          const std::string& service) -> lib::Result<lib::wendle::telemetry::DiscoveredService> {
    lib::Result<lib::brokerclient::ServiceInfo> info = discover(ctx, pc, sidecar, service);
    if (!info.ok()) return info.error();
    return discoveredService(*info);
  };
}

void WithBrokerTelemetryDiscovery(lib::wendle::Options& o) {
  // A discovery set earlier wins, so providers that run before this one can override it.
  if (!o.telemetryDiscovery) o.telemetryDiscovery = brokerTelemetryDiscovery();
}

std::vector<lib::wendle::OptionProvider> ProgramOptionProviders() {
  return {lib::wendle::WithIPCAddresses, WithBrokerTelemetryDiscovery};
}

}  // namespace ambry_vyx::config
