// The plugin contract of the sidecar runtime: the mandatory Run, the
// optional interfaces the supervisor's control routes reach (found on the
// plugin with dynamic_cast), and the context the runtime hands to Run.
// Thread-safe: Run and the optional operations run on different threads and
// may overlap; a plugin guards the state they share with a lock of its own.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/response_writer.h"
#include "lib/json/value.h"
#include "lib/wendle/bootstrap.h"
#include "lib/wendle/socket_config.h"
#include "lib/wendle/token_client.h"

namespace lib::wendle {

// "healthy", "starting", "awaiting_dependencies", "unhealthy", "idle".
using HealthStatus = std::string;
inline const HealthStatus kHealthy = "healthy";
inline const HealthStatus kStarting = "starting";
inline const HealthStatus kAwaitingDependencies = "awaiting_dependencies";
inline const HealthStatus kUnhealthy = "unhealthy";
inline const HealthStatus kIdle = "idle";

struct RuntimeStatus {
  wendle::HealthStatus HealthStatus;
  std::string Message;
};

// Body of "/v1/settings".
struct PackageSettings {
  lib::json::Value Secrets;   // object of free form, or null when absent
  lib::json::Value Settings;  // object of free form, or null when absent
};

// A listening TCP socket on 127.0.0.1, closed by Close or when the last
// handle goes.
class Listener {
 public:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // -1 once closed.
  int fd() const { return fd_.load(); }
  int port() const { return port_; }
  void Close();

 private:
  std::atomic<int> fd_;
  int port_;
};

struct PluginContext {
  wendle::Context Context;
  lib::json::Value Settings;
  lib::json::Value Secrets;
  wendle::Token Token;
  std::shared_ptr<const wendle::Listener> Listener;  // the data endpoint; null when off
  std::optional<std::map<std::string, NetAddr>> IPCAddresses;
  std::shared_ptr<const ServerConfiguration> Supervisor;
  std::shared_ptr<const wendle::FlavorAssignment> FlavorAssignment;
  std::shared_ptr<const PackageServerDataPlaneTLS> DataPlaneTLS;
  std::shared_ptr<const TCPSocket> ipcBrokerClientConfig;  // for broker discovery only
  std::shared_ptr<TokenClient> OstrelTokenClient;
  std::string LogLevelConfig;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Runs the workload until ctx is cancelled, then returns within the
  // runtime's grace period.
  virtual lib::Error Run(const lib::Context& ctx, PluginContext pc) = 0;
};

// Optional interfaces. The context passed in is the runtime's supervisor
// context.
class FlavorAssignmentUpdater {
 public:
  virtual ~FlavorAssignmentUpdater() = default;
  // assignment is null for an absent one.
  virtual lib::Error UpdateFlavorAssignment(const lib::Context& ctx, const FlavorAssignment* assignment) = 0;
};

class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  virtual lib::Error CheckHealth(const lib::Context& ctx) = 0;
};

// Preferred over HealthCheck when a plugin offers both.
class HealthCheckWithStatus {
 public:
  virtual ~HealthCheckWithStatus() = default;
  virtual lib::Error CheckHealth(const lib::Context& ctx, RuntimeStatus& status) = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  // Asked once at start; an empty handler counts as not offered.
  virtual lib::http::HandlerFunc MetricsHandler() = 0;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Asked once at start; an empty handler counts as not offered.
  virtual lib::http::HandlerFunc ProxyHandler() = 0;
};

class SettingsUpdater {
 public:
  virtual ~SettingsUpdater() = default;
  virtual lib::Error UpdateSettings(const lib::Context& ctx, const PackageSettings& settings) = 0;
};

class TokenUpdater {
 public:
  virtual ~TokenUpdater() = default;
  virtual lib::Error UpdateToken(const lib::Context& ctx, const Token& token) = 0;
};

}  // namespace lib::wendle
