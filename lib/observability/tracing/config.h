// Set-up of the process-wide tracer from the JAEGER_* environment variables.
// Tracing is on only when JAEGER_AGENT_HOST is set and not empty; otherwise
// the process-wide tracer stays the no-op tracer.
// Thread-safety: OpenGlobalTracer and CloseGlobalTracer are start-up and
// shutdown calls of one thread; ConfigurationFromEnv is a pure function.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/observability/tracing/recording_tracer.h"

namespace lib::observability::tracing {

using GetenvFn = std::function<const char*(const char*)>;

struct SamplerConfig {
  std::string type;  // "const", "probabilistic", "ratelimiting", "remote" or empty (remote)
  // The constant decision, probability or rate; the initial probability of
  // the remote sampler until the sampling server's strategy arrives.
  double param = 0;
  std::string sampling_server_url;
  int64_t max_operations = 0;                    // 0: the remote sampler's default
  std::chrono::nanoseconds refresh_interval{0};  // 0: the remote sampler's default
};

struct ReporterConfig {
  int64_t queue_size = 0;
  std::chrono::nanoseconds flush_interval{0};
  bool log_spans = false;
  std::string local_agent_host_port;  // empty when JAEGER_ENDPOINT is set
  std::string collector_endpoint;
  std::string user;
  std::string password;
  bool disable_attempt_reconnecting = false;
  std::chrono::nanoseconds attempt_reconnect_interval{0};
};

struct Configuration {
  std::string service_name;
  bool disabled = false;
  bool rpc_metrics = false;
  Tags tags;
  bool gen_128bit = false;
  SamplerConfig sampler;
  ReporterConfig reporter;
};

// The configuration of the standard variables; a malformed value fails it.
Result<Configuration> ConfigurationFromEnv(const GetenvFn& getenv);

// `newJaegerOptions`: the environment's configuration with the given service
// name, and the agent's sampling server when none was configured.
Result<Configuration> newJaegerOptions(std::string_view service_name, const GetenvFn& getenv);

struct OpenOptions {
  GetenvFn getenv = ::getenv;
};

// Installs the tracer when JAEGER_AGENT_HOST is set (logging "Jaeger tracer
// enabled"), else logs "No distributed tracer enabled". Failures are logged
// and returned; the no-op tracer then stays. Entries go to the logger of ctx
// (logging::From), which also becomes the tracer's logger and span log.
Error OpenGlobalTracer(const lib::Context& ctx, std::string_view service_name, const OpenOptions& options = {});

// Closes the installed tracer, flushing queued spans; nothing otherwise.
void CloseGlobalTracer();

namespace detail {
// Duration text with unit suffixes: "300ms", "1m30s", "-1.5h".
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out);
}  // namespace detail

}  // namespace lib::observability::tracing
