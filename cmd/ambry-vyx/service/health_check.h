// The service's own health check: a ticker task pings the service's ping
// operation over HTTPS every interval and counts consecutive failures;
// fetchHealthStatus turns the counters into a health state for the
// supervisor's health route.
// Thread-safe: the ticker writes the state and the control endpoint reads
// it, both under the state's lock, which is never held across a ping.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/ambry-vyx/service/wait_group.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/plugin.h"

namespace ambry_vyx::service {

struct HealthSettings {
  int64_t StartupDelaySec = 5;
  int64_t FailThresholdCount = 3;
  int64_t HealthCheckIntervalSec = 5;
  std::string SingleTenantToken;  // never logged
};

// The settings of the loaded single-tenant configuration.
HealthSettings HealthSettingsFromConfig();

inline constexpr std::chrono::seconds kPingTimeout{5};

class vyxServiceHealthCheck {
 public:
  // transport: verifies the service's certificate (the data-plane client
  // transport); rt: the clock and the ticker's task.
  vyxServiceHealthCheck(lib::runtime::Runtime& rt, HealthSettings settings, lib::http::RoundTripperPtr transport);

  struct Ticker {
    lib::CancelFunc cancel;
    WaitGroup* waiter = nullptr;
  };
  // Resets the state for port and starts the ticker; refuses an interval
  // of 0 or less.
  lib::Result<Ticker> startServiceHealthChecks(int port);
  void initServiceHealthChecks(int port);
  void RunHealthCheckTicker(const lib::Context& ctx);
  lib::Error checkVyxServiceHealth(const lib::Context& log_ctx);
  // status arrives as "healthy" with an empty message.
  void fetchHealthStatus(lib::wendle::RuntimeStatus& status, lib::Error& err);

  int64_t consecutiveFailCount() const;
  int64_t pingFailCount() const;

 private:
  lib::runtime::Runtime& rt_;
  const HealthSettings settings_;
  const lib::http::RoundTripperPtr transport_;
  WaitGroup waiter_;

  mutable std::mutex mu_;
  lib::runtime::SteadyTime serviceStartupTime_{};  // guarded by mu_
  bool startupDelayInProgress_ = false;            // guarded by mu_
  int64_t consecutiveFailCount_ = 0;               // guarded by mu_
  std::string serviceEndPoint_;                    // guarded by mu_
  int64_t pingFailCount_ = 0;                      // guarded by mu_
};

}  // namespace ambry_vyx::service
