// The service's side of the sidecar plugin contract: Run reads the Ostrel
// settings and either idles or prepares the single-tenant configuration,
// builds the REST server frame (HTTPS, HTTP/2) and its health checks,
// serves until the supervisor context ends and stops. The control endpoint reaches
// CheckHealth, UpdateSettings and UpdateToken on the same object.
// Thread-safe: the plugin's lock guards the pushed settings, the token and
// the start-up health; it is never held across a call, a log line or a wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ambry/cfg/env.h"
#include "cmd/ambry-vyx/config/retrying_client.h"
#include "cmd/ambry-vyx/config/vyx_config.h"
#include "cmd/ambry-vyx/service/health_check.h"
#include "lib/errors/result.h"
#include "lib/http/response_writer.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/plugin.h"
#include "restapi/operations/ambry_api.h"
#include "restapi/server.h"

namespace ambry_vyx::service {

// Wires the API router and gives the handler the server serves; the
// composition also sets the router's shutdown hook.
using ComposeFunc = std::function<lib::Result<lib::http::HandlerFunc>(restapi::operations::AmbryAPI& api)>;

// Parses the program's arguments after its name into the server's options
// and the "AmbryService Server Flags" group; "--" ends what is parsed. The
// failure code is 0 for the help option and 1 for anything else.
struct ParseFailure {
  int code = 1;
  std::string message;
};
std::optional<ParseFailure> parseServerArgs(restapi::Server& server, const std::vector<std::string>& args);

class plugin final : public lib::wendle::Plugin,
                     public lib::wendle::HealthCheckWithStatus,
                     public lib::wendle::SettingsUpdater,
                     public lib::wendle::TokenUpdater {
 public:
  struct Options {
    lib::runtime::Runtime* rt = nullptr;  // default: the process's runtime
    config::RetryPolicy retry = config::DefaultRetryPolicy();
    config::ServiceDiscoverFunc discover;  // default: ServiceDiscovery
    ambry::cfg::EnvSource* env = nullptr;  // default: the process overlay
    // Builds the API's handler once the configuration is prepared. Default:
    // configureAPI with the process's defaults.
    ComposeFunc compose;
    // The health check's settings, asked after composing. Default: the
    // loaded single-tenant configuration.
    std::function<HealthSettings()> healthSettings;
  };

  plugin();
  explicit plugin(Options options);

  lib::Error Run(const lib::Context& ctx, lib::wendle::PluginContext pc) override;
  lib::Error CheckHealth(const lib::Context& ctx, lib::wendle::RuntimeStatus& status) override;
  lib::Error UpdateSettings(const lib::Context& ctx, const lib::wendle::PackageSettings& settings) override;
  lib::Error UpdateToken(const lib::Context& ctx, const lib::wendle::Token& token) override;

  lib::json::Value getSecrets() const;
  void setSidecarHealth(lib::wendle::HealthStatus status, std::string message);
  std::pair<lib::wendle::HealthStatus, std::string> getSidecarStartUpHealth() const;
  lib::wendle::Token token() const;

 private:
  lib::Result<vyxServiceHealthCheck::Ticker> initVyxService(int port);

  Options options_;
  std::unique_ptr<vyxServiceHealthCheck> healthCheck_;  // set by Run before the server exists
  std::unique_ptr<config::confCtxt> confFetcher_;       // set by Run
  lib::wendle::PluginContext confPc_;                   // set by Run
  // Set by Run before serving; kept with the plugin, as a handler cut at
  // the end of the grace time may still read the router.
  std::unique_ptr<restapi::operations::AmbryAPI> api_;
  std::unique_ptr<restapi::Server> server_;
  std::atomic<vyxServiceHealthCheck*> health_{nullptr}; // read by CheckHealth

  mutable std::mutex mu_;
  lib::wendle::PackageSettings settings_;       // guarded by mu_
  lib::wendle::Token token_;                    // guarded by mu_
  lib::wendle::HealthStatus startUpHealthStatus_;  // guarded by mu_
  std::string startUpHealthMsg_;                // guarded by mu_
};

}  // namespace ambry_vyx::service
