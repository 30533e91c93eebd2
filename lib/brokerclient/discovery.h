// Discovery of a sidecar's service through the node's IPC broker: the entry
// point plugins call, the broker client built once per process from the
// first caller's plugin context, and the reading of the broker's reply.
// Thread-safe: ServiceDiscovery may be called concurrently; concurrent first
// calls wait for the single build, whose client or error every call shares.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/brokerclient/client.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/wendle/plugin.h"

namespace lib::brokerclient {

inline constexpr std::chrono::seconds defaultIPCBrokerClientTimeout{10};

struct ServiceInfo {
  std::string ServiceLocation;
  std::string ServiceName;
  std::string SidecarName;
  std::string ApiForm;
  std::map<std::string, std::string> Parameters;
  int64_t Port = 0;
  std::string Protocol;
  std::string Transport;

  // Empty optional members are left out.
  std::string ToJSON() const;
  bool operator==(const ServiceInfo&) const = default;
};

lib::Result<ServiceInfo> readDiscoveryResponse(const DiscoveryResponse& r);

class brokerClient {
 public:
  explicit brokerClient(std::shared_ptr<ClientWithResponses> client) : client_(std::move(client)) {}
  lib::Result<ServiceInfo> discoverService(const lib::Context& ctx, const std::string& sidecar_name,
                                           const std::string& service_name, const std::string& token) const;

 private:
  std::shared_ptr<ClientWithResponses> client_;
};

// One broker client and the error of building it, made by the first Get.
class BrokerClientOnce {
 public:
  lib::Result<std::shared_ptr<const brokerClient>> Get(const lib::wendle::PluginContext& pc);

 private:
  std::once_flag once_;
  std::shared_ptr<const brokerClient> client_;  // written once under once_
  lib::Error err_;                              // written once under once_
};

// The process's client.
lib::Result<std::shared_ptr<const brokerClient>> getBrokerClient(const lib::wendle::PluginContext& pc);

// On any failure the ServiceInfo is empty.
lib::Result<ServiceInfo> ServiceDiscovery(const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                          const std::string& sidecar_name, const std::string& service_name);
// The same with a client of the caller's.
lib::Result<ServiceInfo> ServiceDiscovery(const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                          const std::string& sidecar_name, const std::string& service_name,
                                          BrokerClientOnce& once);

}  // namespace lib::brokerclient
