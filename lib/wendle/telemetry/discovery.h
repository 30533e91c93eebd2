// Finding the telemetry collector: asks the broker where the collector's
// service listens, probes that it accepts connections, and retries both
// with jittered exponential back-off for at most 15 minutes.
// Thread-safe: runTelemetryPortDiscovery may run on several threads; the
// clock, random source and discovery function must allow that.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/clock.h"

namespace lib::wendle::telemetry {

// Where a sidecar's service listens: transport ("tcp", "uds") and location
// ("host:port" for tcp).
struct DiscoveredService {
  std::string Transport;
  std::string Location;
};

// (context, sidecar name, service name).
using ServiceLookupFunc = std::function<lib::Result<DiscoveredService>(
    const lib::Context& ctx, const std::string& sidecar, const std::string& service)>;

struct Backoff {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max = std::chrono::seconds(300);
  std::chrono::nanoseconds giveUpAfter = std::chrono::minutes(15);
  double jitter = 0.5;
};

struct DiscoveryDeps {
  ServiceLookupFunc discover;
  const lib::runtime::Clock* clock = nullptr;  // default: the system clock
  // Uniform in [0, 1); default: a seeded engine of its own.
  std::function<double()> random;
  // Opens and closes a connection; default: probeService.
  std::function<lib::Error(const DiscoveredService&)> probe;
  Backoff backoff;
};

// The waits of the retry: base wait doubled after each failure up to max,
// each drawn within +-jitter of the base.
std::chrono::nanoseconds jitteredWait(std::chrono::nanoseconds base, double jitter, double random01);

// A TCP connection to host and port, closed at once; any other transport
// fails.
lib::Error probeService(const DiscoveredService& service);

// Asks for the collector's service and probes it until both succeed: its
// location, or empty text when the retry gave up or ctx ended.
std::string discoverCollector(const lib::Context& ctx, const DiscoveryDeps& deps);

}  // namespace lib::wendle::telemetry
