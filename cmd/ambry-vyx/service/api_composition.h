// The composition root of the service: chooses the single-tenant strategies
// at start and, once the plugin has prepared the configuration, wires the
// router (logging, metrics, configuration, database start, background
// workers, codecs, the operation handlers, the API documents, the shutdown
// hook) and gives the HTTP handler the server serves.
// Thread-safe: the strategy setters decide once under a guard; configureAPI
// runs on the plugin's task before any request arrives.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambry/cfg/env.h"
#include "lib/context/context.h"
#include "lib/context/wait_group.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/http/response_writer.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/runtime.h"
#include "restapi/operations/ambry_api.h"

namespace ambry_vyx::service {

namespace logging = lib::observability::logging;

class metricsStrategy {
 public:
  virtual ~metricsStrategy() = default;
  virtual void enableObservability() = 0;
};

class singleTenantMetrics final : public metricsStrategy {
 public:
  explicit singleTenantMetrics(std::string name) : name(std::move(name)) {}
  void enableObservability() override;
  std::string name;
};

class multiTenantMetrics final : public metricsStrategy {
 public:
  explicit multiTenantMetrics(std::string name) : name(std::move(name)) {}
  void enableObservability() override;
  std::string name;
};

// The first accepted name decides; later calls only log.
void SetMetricsStrategy(std::string_view name);
// Empty until SetMetricsStrategy accepted a name.
std::shared_ptr<metricsStrategy> tenantMetricsStrategy();
// The six strategy setters with their single-tenant names.
void SetSingleTenantMode();

// The two middleware layers: the outer one is built from the documents of
// the configured directory (a failure ends the start), the inner one wraps
// every matched operation.
struct MiddlewareChains {
  std::function<lib::Result<lib::http::Middleware>(const lib::Context& ctx, const std::string& dir,
                                                   const std::vector<std::string>& versions)>
      global;
  lib::http::Middleware perOperation;
};
MiddlewareChains DefaultMiddlewareChains();

// Writes the fatal entry of a failed start step; the default ends the process.
using FatalFunc = std::function<void(const logging::Logger& logger, std::string_view message, const lib::Error& err)>;

struct CompositionOptions {
  ambry::cfg::EnvSource* env = nullptr;    // default: the process overlay
  lib::runtime::Runtime* rt = nullptr;     // default: the process's runtime
  std::ostream* logOutput = nullptr;       // default: standard output
  FatalFunc fatal;                         // default: logger.Fatal
  MiddlewareChains chains;                 // default: DefaultMiddlewareChains()
  // The service metrics are registered once per process.
  bool registerMetrics = true;
};

struct Observation {
  lib::Context ctx;
  logging::Logger logger;
};
Observation configureObservation(restapi::operations::AmbryAPI& api, const CompositionOptions& options);

// Wires api, its shutdown hook included, and gives the handler to serve; a
// failed step has written its fatal entry and is returned as
// "<message>: <cause>" (reached only when the fatal hook returns).
lib::Result<lib::http::HandlerFunc> configureAPI(restapi::operations::AmbryAPI& api, CompositionOptions options = {});

// Counts the background workers the shutdown hook waits for: the lookup
// reaper, the tenant-event processor, the entitlement reconciler.
lib::WaitGroup& shutdownWg();

// The major version of the server behind the root user; -1 without a row.
std::pair<int64_t, lib::Error> getPostgresVersion(const lib::Context& ctx);

}  // namespace ambry_vyx::service
