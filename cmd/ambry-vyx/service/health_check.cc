/*
 * Pings the service's own HTTPS endpoint on the loopback address at a fixed interval and turns
 * runs of failures into a runtime status. Starting the checks records the endpoint and start time,
 * then launches a ticker task; the task updates the failure counters, and fetchHealthStatus reads
 * them from the caller's side, with mu_ guarding what they share. To stop, the caller cancels
 * through the returned Ticker and waits on its wait group.
 */
#include "cmd/ambry-vyx/service/health_check.h"

#include "ambry/cfg/config.h"
#include "cmd/ambry-vyx/config/plain_log.h"
#include "lib/errors/error.h"
#include "lib/format/format.h"
#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"

namespace ambry_vyx::service {
namespace {

namespace logging = lib::observability::logging;
using lib::errors::Errorf;
using lib::errors::New;

}  // namespace

HealthSettings HealthSettingsFromConfig() {
  // The values are matched by position, so their order must follow the members of HealthSettings.
  const ambry::cfg::SingleTenantServiceConfigType& c = ambry::cfg::SingleTenantConf;
  return HealthSettings{c.StartupDelaySec, c.FailThresholdCount, c.HealthCheckIntervalSec, c.SingleTenantToken};
}

vyxServiceHealthCheck::vyxServiceHealthCheck(lib::runtime::Runtime& rt, HealthSettings settings,
                                             lib::http::RoundTripperPtr transport)
    : rt_(rt), settings_(std::move(settings)), transport_(std::move(transport)) {}

void vyxServiceHealthCheck::initServiceHealthChecks(int port) {
  std::lock_guard<std::mutex> l(mu_);
  serviceEndPoint_ = lib::format::Sprintf("https://127.0.0.1:%d", port);
  // Restarting the checks also restarts the startup grace period and forgets earlier failures.
  serviceStartupTime_ = rt_.Now();
  startupDelayInProgress_ = true;
  consecutiveFailCount_ = 0;
  pingFailCount_ = 0;
}

lib::Result<vyxServiceHealthCheck::Ticker> vyxServiceHealthCheck::startServiceHealthChecks(int port) {
  // A zero period would never move the next deadline forward, and the ticker would ping without
  // pause.
  if (settings_.HealthCheckIntervalSec <= 0) {
    return Errorf("health check interval must be positive, got %d seconds", settings_.HealthCheckIntervalSec);
  }
  initServiceHealthChecks(port);
  lib::Context base = logging::NewComponentContext(lib::Context::Background(), "VyxHealthCheck");
  auto [ctx, cancel] = lib::WithCancel(base);
  // Counted before the task starts, so a caller that waits at once cannot find the group empty.
  // The task uses this object, which must therefore outlive it.
  waiter_.Add(1);
  lib::runtime::Task t = rt_.Start("health ticker", [this, ctx = ctx](const lib::Context& task_ctx) {
    // Ends on the caller's cancel or when the runtime stops.
    auto [both, stop] = lib::WithCancel(ctx);
    lib::DoneCallback on_stop = task_ctx.OnDone(stop);
    RunHealthCheckTicker(both);
    stop();
  });
  // A task that never ran cannot reach the Done at the end of RunHealthCheckTicker, so the count
  // is given back here.
  if (!t.Started()) waiter_.Done();
  return Ticker{cancel, &waiter_};
}

void vyxServiceHealthCheck::RunHealthCheckTicker(const lib::Context& ctx) {
  const std::chrono::seconds period(settings_.HealthCheckIntervalSec);
  // The first ping comes one full period after the start. Deadlines advance by the period, not
  // from the current time, so ping duration adds no drift: with 10 seconds they fall at 10, 20,
  // 30.
  lib::runtime::SteadyTime next = rt_.Now() + period;
  for (;;) {
    if (rt_.SleepUntil(ctx, next)) {
      logging::From(ctx).Info("Stopping the health ticker");
      break;
    }
    next += period;
    if (lib::Error err = checkVyxServiceHealth(ctx)) {
      logging::From(ctx).Warn("Error in health check", "error", err);
      std::lock_guard<std::mutex> l(mu_);
      ++consecutiveFailCount_;
    } else {
      std::lock_guard<std::mutex> l(mu_);
      consecutiveFailCount_ = 0;
      pingFailCount_ = 0;
    }
  }
  // Balances the Add in startServiceHealthChecks; running the ticker without that Add would
  // unbalance the group.
  waiter_.Done();
}

lib::Error vyxServiceHealthCheck::checkVyxServiceHealth(const lib::Context& log_ctx) {
  std::string endpoint;
  {
    // Only the copy is made under the lock, so a slow ping does not hold up fetchHealthStatus.
    std::lock_guard<std::mutex> l(mu_);
    endpoint = serviceEndPoint_;
  }
  if (endpoint.empty()) return New("Vyx service endpoint is not ready");
  logging::Logger log = logging::From(log_ctx);
  lib::http::ClientRequest req;
  req.method = "GET";
  req.url = lib::format::Sprintf("%s/ambry/ambry/v1beta1/ping", endpoint);
  req.headers.Set("Authorization", "Bearer " + settings_.SingleTenantToken);
  // Not the ticker's context: cancelling the checks lets a ping in flight end.
  auto [ctx, cancel] = lib::WithTimeout(lib::Context::Background(), kPingTimeout);
  req.context = ctx;
  lib::Result<lib::http::ClientResponse> rsp = transport_->RoundTrip(std::move(req));
  cancel();
  if (!rsp.ok()) {
    log.Error(rsp.error(), "Failed to ping the Vyx Service port");
    return rsp.error();
  }
  // Transport errors, other codes and unreadable bodies raise only the consecutive count, through
  // the ticker; pingFailCount_ is kept for a 200 answer that reports itself not healthy.
  if (rsp->status != 200) return Errorf("ping failed with code=%d", rsp->status);
  lib::Result<lib::json::Value> body = lib::json::Parse(rsp->body);
  if (!body.ok() || !body->is_object()) {
    lib::Error err = body.ok() ? New("json: cannot unmarshal into PingResponse") : body.error();
    log.Error(err, "Json parsing failed for ping response");
    return err;
  }
  // A missing or non-string field reads as empty, so an answer without a status is not taken as
  // healthy.
  auto text = [&](std::string_view name) {
    const lib::json::Value* v = body->Find(name);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const std::string status = text("status");
  if (status == "healthy") return {};
  const std::string message = text("errorMessage");
  {
    std::lock_guard<std::mutex> l(mu_);
    ++pingFailCount_;
  }
  log.Error(New(message), "Ping failed", "status", status);
  return New(message);
}

// Below the threshold neither output is touched, so the caller must preset them. Only the
// unhealthy case sets err.
void vyxServiceHealthCheck::fetchHealthStatus(lib::wendle::RuntimeStatus& status, lib::Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  if (startupDelayInProgress_) {
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(rt_.Now() - serviceStartupTime_).count();
    // Whole seconds, bound included: with a delay of 30, 30.9 seconds still counts as starting and
    // 31 does not.
    if (elapsed <= settings_.StartupDelaySec) {
      status.HealthStatus = lib::wendle::kStarting;
      status.Message = lib::format::Sprintf("Startup delay in progress, elapsed: %d", elapsed);
      return;
    }
    startupDelayInProgress_ = false;
  }
  // The threshold itself is tolerated: with 3 allowed, the fourth failure in a row changes the
  // status.
  if (consecutiveFailCount_ > settings_.FailThresholdCount) {
    std::string message = lib::format::Sprintf("Health check failed %d times.", consecutiveFailCount_);
    // Equal counts mean the service answered each time but reported trouble: 4 and 4 is a waiting
    // dependency, 4 and 3 is unhealthy.
    if (pingFailCount_ > 0 && pingFailCount_ == consecutiveFailCount_) {
      status.HealthStatus = lib::wendle::kAwaitingDependencies;
      status.Message = lib::format::Sprintf("%s Unable to ping DB for %d times", message, pingFailCount_);
      return;
    }
    status.HealthStatus = lib::wendle::kUnhealthy;
    status.Message = message + " Unable to reach the Vyx service end-point";
    err = Errorf("Health check failure threshold reached, failed count= %d, allowed count=%d", consecutiveFailCount_,
                 settings_.FailThresholdCount);
  }
}

// Locked because the ticker task writes the counter. This and pingFailCount lock separately, so
// two calls may straddle a tick.
int64_t vyxServiceHealthCheck::consecutiveFailCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return consecutiveFailCount_;
}

int64_t vyxServiceHealthCheck::pingFailCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return pingFailCount_;
}

}  // namespace ambry_vyx::service
