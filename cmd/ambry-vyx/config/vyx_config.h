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
#include <string_view>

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

// The start-up warning of an SSL configuration that turns SSL off.
inline constexpr std::string_view kUnencryptedDatabaseWarning =
    "enableOstreldSsl is false: the database connection is unencrypted";

class confCtxt final : public vyxConfFetcher {
 public:
  // discover: ServiceDiscovery when empty; env: the process environment
  // overlay when null.
  confCtxt(lib::wendle::PluginContext supCtx, lib::Context ctxt, ServiceDiscoverFunc discover = {},
           ambry::cfg::EnvSource* env = nullptr, RetryPolicy policy = DefaultRetryPolicy());
  confCtxt(const confCtxt&) = delete;
  confCtxt& operator=(const confCtxt&) = delete;
  ~confCtxt() override;

  lib::Result<int> getMyServicePortNum(const std::string& service) const override;
  // The primary proxy's port.
  lib::Result<int> getPostgresServicePort() const override;
  // "disable" only when the Ostrel context's SSL configuration turns SSL
  // off, with kUnencryptedDatabaseWarning in the plain log (set-up asks
  // once); otherwise, also without an SSL configuration, "verify-ca".
  lib::Result<std::string> getSSLMode() const override;
  lib::Result<int> getTraefikPrimaryPort() const override;
  lib::Result<int> getTraefikReplicaPort() const override;
  lib::Error setVyxServiceConfig() override;

  // Closes the in-memory root certificate file that setVyxServiceConfig
  // made (when the bundle names no file of its own); at shutdown, and by the
  // destructor.
  void removeRootCertFile();

 private:
  lib::Result<int> discoverPort(const std::string& service) const;
  // The bundle's file, else the path of an in-memory copy of the bundle's
  // root, which lives until removeRootCertFile.
  lib::Result<std::string> rootCertFile();

  const lib::wendle::PluginContext supCtx_;
  const lib::Context ctxt_;
  const ServiceDiscoverFunc serviceDiscover_;
  ambry::cfg::EnvSource* const env_;
  const RetryPolicy policy_;
  int rootCertFd_ = -1;  // the in-memory copy; -1: none made
};

}  // namespace ambry_vyx::config
