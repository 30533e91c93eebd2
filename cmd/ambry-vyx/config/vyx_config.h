// The single-tenant set-up of the service from the plugin context: the own
// port, the PostgreSQL proxy ports found through the IPC broker, the
// database password from the Ostrel server, the SSL mode and root
// certificate. setVyxServiceConfig hands them on through the configuration
// environment (the process overlay by default), the sensitive entries, the
// password refresher and the program's argument list.
// Thread-safe: one confCtxt is set up on the plugin's task; afterwards only
// the refresher runs, from any task, and it reads only the copied context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ambry/cfg/env.h"
#include "cmd/ambry-vyx/config/ostrel_settings.h"
#include "lib/brokerclient/discovery.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/wendle/plugin.h"

namespace ambry_vyx::config {

using ServiceDiscoverFunc = std::function<lib::Result<lib::brokerclient::ServiceInfo>(
    const lib::Context& ctx, const lib::wendle::PluginContext& pc, const std::string& sidecar,
    const std::string& service)>;

class vyxConfFetcher {
 public:
  virtual ~vyxConfFetcher() = default;
  virtual lib::Result<int> getMyServicePortNum(const std::string& service) const = 0;
  virtual lib::Result<int> getPostgresServicePort() const = 0;
  virtual lib::Result<std::string> getSSLMode() const = 0;
  virtual lib::Result<int> getTraefikPrimaryPort() const = 0;
  virtual lib::Result<int> getTraefikReplicaPort() const = 0;
  virtual lib::Error setVyxServiceConfig() = 0;
};

class confCtxt final : public vyxConfFetcher {
 public:
  // discover: ServiceDiscovery when empty; env: the process environment
  // overlay when null.
  confCtxt(lib::wendle::PluginContext supCtx, lib::Context ctxt, ServiceDiscoverFunc discover = {},
           ambry::cfg::EnvSource* env = nullptr, RetryPolicy policy = DefaultRetryPolicy());

  lib::Result<int> getMyServicePortNum(const std::string& service) const override;
  // The primary proxy's port.
  lib::Result<int> getPostgresServicePort() const override;
  // "verify-ca" when the Ostrel context turns SSL on, else "disable".
  lib::Result<std::string> getSSLMode() const override;
  lib::Result<int> getTraefikPrimaryPort() const override;
  lib::Result<int> getTraefikReplicaPort() const override;
  lib::Error setVyxServiceConfig() override;

 private:
  lib::Result<int> discoverPort(const std::string& service) const;
  lib::Result<std::string> rootCertFile() const;

  const lib::wendle::PluginContext supCtx_;
  const lib::Context ctxt_;
  const ServiceDiscoverFunc serviceDiscover_;
  ambry::cfg::EnvSource* const env_;
  const RetryPolicy policy_;
};

}  // namespace ambry_vyx::config
