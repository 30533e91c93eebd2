/*
 * Reads the JAEGER_* variables into a Configuration, builds a tracer from it and makes that tracer
 * the process-wide one. OpenGlobalTracer checks for an agent host, then registerJaeger reads the
 * options, builds the sampler and reporter, and installs the result. A failure at any of these
 * steps returns before the global tracer is touched. The installed tracer is also remembered here
 * under a mutex, so that CloseGlobalTracer can tell whether the global tracer is still the one set
 * up by this code.
 */
#include "lib/observability/tracing/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "lib/observability/logging/context.h"
#include "lib/observability/tracing/remote_sampler.h"
#include "lib/observability/tracing/tracer_logging.h"
#include "lib/observability/tracing/udp_reporter.h"

namespace lib::observability::tracing {

namespace detail {

// Sums number and unit pairs in nanoseconds: "1m30s" adds 1 * 60e9 and 30 * 1e9 to give 90e9,
// which is 90 seconds. One sign may lead the whole text and applies to the total, not to the first
// pair alone. On failure out is left as it was.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign; "5" fails below
  // because its unit is empty.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // A pair must start with a number that has a digit, so "ms" and "." are refused here.
    if (i == 0 || (i == 1 && s[0] == '.')) return false;
    std::string number(s.substr(0, i));
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    // The scan above lets several points through; for "1.2.3" strtod stops at the second one and
    // the text is refused.
    if (end != number.c_str() + number.size()) return false;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return false;
    total += v * scale;
  }
  // The limit lies just under the largest int64_t, about 9.223e18, so the cast below stays in
  // range for either sign. It also catches an infinite total from a very long run of digits.
  if (total > 9.2e18) return false;
  out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

}  // namespace detail

namespace {

constexpr int kSamplingServerPort = 5778;

Error parseFailure(const char* name, std::string_view value, std::string_view reason) {
  return errors::New("cannot parse env var " + std::string(name) + "=" + std::string(value) + ": " +
                     std::string(reason));
}

// The boolean texts accepted: 1, t, T, TRUE, true, True and their false counterparts.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

bool parseInt(std::string_view s, int64_t& out) {
  // from_chars does not take a leading plus sign, so it is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: for "1.5" from_chars stores 1 and stops at the point, and the
  // result is false. Callers must therefore not use out after a failure.
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string text(s);
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so text with anything left over is refused.
  return end == text.c_str() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An absolute URI ("scheme:...") or an absolute path.
bool parseRequestURI(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The sampling server at host[:port] (a URL is taken as it is).
std::string samplingServerOfHostPort(std::string_view v) {
  if (v.find("://") != std::string_view::npos) return std::string(v);
  // Colons inside an IPv6 literal are not port separators, so the search starts at the closing
  // bracket when there is one. "[::1]" has no colon from there on and gets the default port, while
  // "[::1]:7" keeps its own.
  const size_t bracket = v.rfind(']');
  const bool has_port = v.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
  return "http://" + std::string(v) + (has_port ? "" : ":" + std::to_string(kSamplingServerPort)) + "/sampling";
}

}  // namespace

Result<Configuration> ConfigurationFromEnv(const GetenvFn& getenv) {
  // Unset and empty variables look the same from here on, and both leave the default in place. The
  // views point into the strings getenv returned, so values are copied before they are stored in
  // the configuration.
  auto env = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  Configuration c;
  c.service_name = std::string(env("JAEGER_SERVICE_NAME"));

  struct BoolVar {
    const char* name;
    bool* target;
  };
  for (auto [name, target] : {BoolVar{"JAEGER_DISABLED", &c.disabled}, BoolVar{"JAEGER_RPC_METRICS", &c.rpc_metrics},
                              BoolVar{"JAEGER_TRACEID_128BIT", &c.gen_128bit},
                              BoolVar{"JAEGER_REPORTER_LOG_SPANS", &c.reporter.log_spans},
                              BoolVar{"JAEGER_REPORTER_ATTEMPT_RECONNECTING_DISABLED",
                                      &c.reporter.disable_attempt_reconnecting}}) {
    // The target is written directly, and the first malformed value ends the function, so a partly
    // filled configuration is never returned.
    if (auto v = env(name); !v.empty() && !parseBool(v, *target)) return parseFailure(name, v, "invalid syntax");
  }

  if (auto v = env("JAEGER_TAGS"); !v.empty()) {
    while (!v.empty()) {
      auto comma = v.find(',');
      // With no comma left, find gives npos and substr takes the rest of the text, which makes
      // this the last item.
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      auto eq = item.find('=');
      // Items without an equals sign are skipped, not reported. The split is at the first one, so
      // "q=a=b" gives the key q and the value a=b.
      if (eq == std::string_view::npos) continue;
      c.tags.emplace_back(std::string(trim(item.substr(0, eq))), std::string(trim(item.substr(eq + 1))));
    }
  }

  // The type is stored unchecked; newSampler refuses an unknown one when the tracer is built.
  c.sampler.type = std::string(env("JAEGER_SAMPLER_TYPE"));
  if (auto v = env("JAEGER_SAMPLER_PARAM"); !v.empty() && !parseFloat(v, c.sampler.param)) {
    return parseFailure("JAEGER_SAMPLER_PARAM", v, "invalid syntax");
  }
  // A full endpoint wins over a host and port. If neither is set the URL stays empty, which
  // newJaegerOptions takes as the sign to derive it from the agent host.
  if (auto v = env("JAEGER_SAMPLING_ENDPOINT"); !v.empty()) {
    c.sampler.sampling_server_url = std::string(v);
  } else if (auto m = env("JAEGER_SAMPLER_MANAGER_HOST_PORT"); !m.empty()) {
    c.sampler.sampling_server_url = samplingServerOfHostPort(m);
  }
  if (auto v = env("JAEGER_SAMPLER_MAX_OPERATIONS"); !v.empty() && !parseInt(v, c.sampler.max_operations)) {
    return parseFailure("JAEGER_SAMPLER_MAX_OPERATIONS", v, "invalid syntax");
  }
  struct DurationVar {
    const char* name;
    std::chrono::nanoseconds* target;
  };
  for (auto [name, target] :
       {DurationVar{"JAEGER_SAMPLER_REFRESH_INTERVAL", &c.sampler.refresh_interval},
        DurationVar{"JAEGER_REPORTER_FLUSH_INTERVAL", &c.reporter.flush_interval},
        DurationVar{"JAEGER_REPORTER_ATTEMPT_RECONNECT_INTERVAL", &c.reporter.attempt_reconnect_interval}}) {
    if (auto v = env(name); !v.empty() && !detail::ParseDuration(v, *target)) {
      return parseFailure(name, v, "invalid duration");
    }
  }
  if (auto v = env("JAEGER_REPORTER_MAX_QUEUE_SIZE"); !v.empty() && !parseInt(v, c.reporter.queue_size)) {
    return parseFailure("JAEGER_REPORTER_MAX_QUEUE_SIZE", v, "invalid syntax");
  }

  if (auto endpoint = env("JAEGER_ENDPOINT"); !endpoint.empty()) {
    if (!parseRequestURI(endpoint)) return parseFailure("JAEGER_ENDPOINT", endpoint, "invalid URI for request");
    c.reporter.collector_endpoint = std::string(endpoint);
    auto user = env("JAEGER_USER"), password = env("JAEGER_PASSWORD");
    // The two must be both set or both empty; exactly one of them is an error.
    if (user.empty() != password.empty()) {
      return errors::New("you must set JAEGER_USER and JAEGER_PASSWORD env vars together");
    }
    c.reporter.user = std::string(user);
    c.reporter.password = std::string(password);
  } else {
    // The agent address is worked out only without a collector endpoint, so JAEGER_AGENT_PORT is
    // not even parsed when JAEGER_ENDPOINT is set.
    std::string host = "localhost";
    int64_t port = 6831;
    if (auto v = env("JAEGER_AGENT_HOST"); !v.empty()) host = std::string(v);
    if (auto v = env("JAEGER_AGENT_PORT"); !v.empty() && !parseInt(v, port)) {
      return parseFailure("JAEGER_AGENT_PORT", v, "invalid syntax");
    }
    c.reporter.local_agent_host_port = host + ":" + std::to_string(port);
  }
  return c;
}

Result<Configuration> newJaegerOptions(std::string_view service_name, const GetenvFn& getenv) {
  auto c = ConfigurationFromEnv(getenv);
  if (!c.ok()) return c;
  // The caller's name replaces whatever JAEGER_SERVICE_NAME gave.
  c->service_name = std::string(service_name);
  if (c->sampler.sampling_server_url.empty()) {
    const char* host = getenv("JAEGER_AGENT_HOST");
    c->sampler.sampling_server_url =
        "http://" + std::string(host ? host : "") + ":" + std::to_string(kSamplingServerPort) + "/sampling";
  }
  return c;
}

namespace {

// Held just long enough to read or replace the pointer below, not while a tracer is being closed.
std::mutex close_mu;
std::shared_ptr<Tracer> installed;  // guarded by close_mu; the tracer CloseGlobalTracer closes

Result<std::shared_ptr<Sampler>> newSampler(const Configuration& config, const logging::Logger& logger) {
  const SamplerConfig& c = config.sampler;
  // The parameter is a number for every type; here any value but 0 means that traces are sampled.
  if (c.type == "const") return std::shared_ptr<Sampler>(NewConstSampler(c.param != 0));
  if (c.type == "probabilistic") return std::shared_ptr<Sampler>(NewProbabilisticSampler(c.param));
  if (c.type == "ratelimiting") return std::shared_ptr<Sampler>(NewRateLimitingSampler(c.param));
  if (c.type.empty() || c.type == "remote") {
    RemoteSamplerOptions options;
    options.service_name = config.service_name;
    options.sampling_server_url = c.sampling_server_url;
    options.initial_probability = c.param;
    // Zero or negative settings are not passed on, so the defaults of RemoteSamplerOptions remain.
    if (c.max_operations > 0) options.max_operations = c.max_operations;
    if (c.refresh_interval > std::chrono::nanoseconds::zero()) options.refresh_interval = c.refresh_interval;
    options.logger = newJaegerLogger(logger);
    return std::shared_ptr<Sampler>(std::make_shared<RemoteSampler>(std::move(options)));
  }
  return errors::New("unknown sampler type (" + c.type + ")");
}

// Every finished span goes to the span log first, then to the agent.
Result<std::unique_ptr<Reporter>> newJaegerReporter(const Configuration& c, const logging::Logger& logger) {
  UDPReporterOptions udp;
  udp.host_port = c.reporter.local_agent_host_port.empty() ? "localhost:6831" : c.reporter.local_agent_host_port;
  udp.service_name = c.service_name;
  udp.process_tags = c.tags;
  udp.logger = newJaegerLogger(logger);
  auto remote = NewUDPReporter(std::move(udp));
  if (!remote.ok()) return remote.error();
  std::vector<std::unique_ptr<Reporter>> reporters;
  // The order of this list is the order of reporting described above, so the span log has to be
  // pushed first.
  reporters.push_back(NewSpanReporter(logger));
  reporters.push_back(std::move(*remote));
  return std::unique_ptr<Reporter>(std::make_unique<CompositeReporter>(std::move(reporters)));
}

Result<std::shared_ptr<Tracer>> newJaegerTracer(const Configuration& c, const logging::Logger& logger) {
  // Decided before the sampler is built, so a disabled tracer does not fail on an unknown sampler
  // type.
  if (c.disabled) return std::shared_ptr<Tracer>(std::make_shared<NoopTracer>());
  auto sampler = newSampler(c, logger);
  if (!sampler.ok()) return sampler.error();
  auto reporter = newJaegerReporter(c, logger);
  if (!reporter.ok()) return reporter.error();
  RecordingTracerOptions options;
  options.sampler = std::move(*sampler);
  options.reporter = std::shared_ptr<Reporter>(std::move(*reporter));
  options.propagator = newCustomHTTPHeaderPropagator();
  options.trace_id_128bit = c.gen_128bit;
  return std::shared_ptr<Tracer>(RecordingTracer::New(std::move(options)));
}

Error registerJaeger(std::string_view service_name, const OpenOptions& options, const logging::Logger& logger) {
  auto config = newJaegerOptions(service_name, options.getenv);
  if (!config.ok()) {
    logger.Error(config.error(), "Unable to read jaeger configuration");
    return config.error();
  }
  auto tracer = newJaegerTracer(*config, logger);
  if (!tracer.ok()) {
    logger.Error(tracer.error(), "Unable to instantiate jaeger tracer");
    return tracer.error();
  }
  {
    std::lock_guard lock(close_mu);
    // Replaces any tracer remembered from an earlier call. The same pointer goes to
    // SetGlobalTracer, which is what the identity check in CloseGlobalTracer relies on.
    installed = *tracer;
  }
  SetGlobalTracer(*tracer);
  logger.Info("Jaeger tracer enabled", "jaegerAgent", config->reporter.local_agent_host_port, "jaegerCollector",
              config->reporter.collector_endpoint);
  return {};
}

}  // namespace

Error OpenGlobalTracer(const lib::Context& ctx, std::string_view service_name, const OpenOptions& options) {
  const logging::Logger logger = logging::From(ctx);
  const char* host = options.getenv("JAEGER_AGENT_HOST");
  // The agent host is the switch for tracing as a whole: a collector endpoint alone does not turn
  // it on. No host is a normal outcome and returns no error.
  if (host == nullptr || *host == '\0') {
    logger.Info("No distributed tracer enabled");
    return {};
  }
  return registerJaeger(service_name, options, logger);
}

void CloseGlobalTracer() {
  std::shared_ptr<Tracer> tracer;
  {
    // The copy keeps the tracer alive after the lock is released, so Close runs without holding
    // close_mu.
    std::lock_guard lock(close_mu);
    tracer = installed;
  }
  // A tracer that someone else has since made global is left alone, and so is the remembered one
  // it replaced.
  if (tracer && &GlobalTracer() == tracer.get()) tracer->Close();
}

}  // namespace lib::observability::tracing
