/*
 * Runs a store call under a quota lease, or without one, depending on the strategy held by a
 * QuotaState. The free functions forward to the process's state, which forwards to its strategy;
 * mTenantQuota puts the quota client into that state at initialisation and reads it back for each
 * lease. Settings must therefore be in place before InitializeQuotaService, and until that
 * succeeds leases run the work unchecked. During a lease two threads of control exist, the
 * caller's work and the extender task, and they are joined again before the release.
 */
#include "libx/quotax/strategy.h"

#include <stdexcept>
#include <utility>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "lib/cloudsdk/http_error.h"
#include "lib/cloudsdk/idp_client.h"
#include "lib/http/errors.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/tracing/tracer.h"
#include "lib/quota/mock_service.h"
#include "libx/quotax/detail/log_timeout_or_error.h"

namespace libx::quotax {
namespace {

namespace logging = lib::observability::logging;
namespace tracing = lib::observability::tracing;

// The end is sent to another process, so it is taken from the wall clock; a steady clock's reading
// would mean nothing there. A call at 12:00:00 with 6 s gives 12:00:06.
lib::quota::Time LeaseEnd(const lib::runtime::Runtime& rt, std::chrono::nanoseconds expiration) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(rt.WallNow()) + expiration;
}

}  // namespace

namespace detail {

void logTimeoutOrError(const logging::Logger& log, const lib::Error& err, logging::LogMessage warning,
                       logging::LogMessage error) {
  if (lib::http::IsTimeout(err)) {
    log.Warn(warning, "error", err);
  } else {
    log.Error(err, error);
  }
}

}  // namespace detail

// Ignores all but the work, so a non-positive expiration is not refused under this strategy.
lib::Error sTenantQuota::grantLease(const lib::Context&, const Work& work, const Dimensions&, const std::string&,
                                    std::chrono::nanoseconds, bool) {
  return work();
}

// Reports success without using the credentials, so start-up can make the same call under either
// strategy.
lib::Error sTenantQuota::initQuotaService(const lib::Context& ctx, const std::string&, const std::string&) {
  logging::From(ctx).Info("Quota Service is not in use for Vyx");
  return {};
}

lib::Error mTenantQuota::initQuotaService(const lib::Context& ctx, const std::string& clientID,
                                          const std::string& clientSecret) {
  if (ambry::cfg::DevMode) {
    state_.setQuotaService(lib::quota::NewMockService(std::make_shared<lib::quota::QuotaMap>()));
  } else {
    // Returning here leaves the state's client as it was, at first null, and grantLease then runs
    // the work unchecked.
    if (ambry::cfg::IDPHost.empty()) return lib::errors::New("Idp host not found");
    const ServiceSettings& s = state_.serviceSettings();
    auto tokens = lib::cloudsdk::NewClientCredentialsRetriever(clientID, clientSecret, "client_credentials",
                                                                ambry::cfg::IDPHost, s.token_transport);
    auto service = NewQuotaClient(s, std::move(tokens));
    // The client is stored only once it exists; a failed first token fetch installs nothing.
    if (!service.ok()) return service.error();
    state_.setQuotaService(std::move(*service));
    if (s.scheme == "http") {
      logging::From(ctx).Warn("Quota service scheme is http: lease requests and their bearer token are unencrypted");
    }
  }
  logging::From(ctx).Info("Initialized quota service");
  return {};
}

lib::Error mTenantQuota::grantLease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions,
                                    const std::string& quota, std::chrono::nanoseconds expiration, bool failOpen) {
  const logging::Logger log = logging::From(ctx);
  // This copy, and the one captured by the extender, keep the client alive for the whole lease.
  const std::shared_ptr<lib::quota::QuotaClient> service = state_.QuotaService();
  if (!service) {
    log.Info("Quota check disabled");
    return work();
  }
  // The extender's period must be positive; callers pass a fixed value.
  if (expiration.count() <= 0) throw std::invalid_argument("quota lease expiration must be positive");
  lib::runtime::Runtime& rt = state_.runtime();

  lib::quota::AcquireLeaseBody acquire;
  acquire.Dimensions = lib::quota::QuotaDimensions(dimensions.begin(), dimensions.end());
  acquire.SetExpiresAt(LeaseEnd(rt, expiration));
  auto lease = service->AcquireLease(quota, acquire);
  if (!lease.ok()) {
    const lib::Error& err = lease.error();
    // A 429 is the service's answer, not its failure. It is tested before failOpen, so callers
    // that fail open are refused as well.
    if (const auto* h = err.As<lib::cloudsdk::HTTPError>(); h != nullptr && h->HTTPStatusCode == 429) {
      log.Warn("Exceeded query limit", "error", err);
      return ambry::errors::ErrExceededQueryLimit;
    }
    if (failOpen) {
      detail::logTimeoutOrError(log, err, "Timeout when calling acquire lease on quota",
                                "Failing open due to failure when calling acquire lease on quota");
      // No lease is held here, so neither extender nor release follows.
      return work();
    }
    log.Error(err, "Failure when acquiring quota");
    return err;
  }
  const std::string id = lease->Id;
  if (tracing::HasSpan(ctx)) tracing::SpanFromContext(ctx)->SetTag("quota.lease_id", id);

  // Extends every expiration - expiration/10 until stopped or an extension
  // fails; a tick due as the work ends may still send one last extension.
  const std::chrono::nanoseconds period = expiration - expiration / 10;
  lib::runtime::Task extender =
      rt.Start("quota lease extender", [&rt, service, quota, id, expiration, period, log](const lib::Context& tctx) {
        lib::runtime::SteadyTime next = rt.Now() + period;
        while (!rt.SleepUntil(tctx, next)) {
          // Counted from the previous due time, not from now, so a slow extension does not shift
          // later ones: 540, 1080, 1620 ms.
          next += period;
          // The new end is reckoned from the moment of this call: an extension sent at 540 ms asks
          // for 1140 ms.
          auto extended = service->ExtendLease(
              quota, id, lib::quota::ExtendLeaseBody{}.WithExpiresAt(LeaseEnd(rt, expiration)));
          if (!extended.ok()) {
            detail::logTimeoutOrError(log, extended.error(), "Timeout when calling extend lease on quota",
                                      "Error extending lease");
            // Only the extending ends; the work continues and the release is still attempted.
            return;
          }
        }
      });

  // Also when the work throws: the extender has ended before the release
  // is sent, and the exception goes on.
  struct Release {
    // The references point to parameters and earlier locals of grantLease, which outlive this
    // object because it is declared last.
    lib::runtime::Task& extender;
    lib::quota::QuotaClient& service;
    const std::string& quota;
    const std::string& id;
    const logging::Logger& log;
    ~Release() {
      // Stopped first, so that no extension can be sent for a lease already released.
      extender.Stop();
      if (lib::Error err = service.ReleaseLease(quota, id)) {
        detail::logTimeoutOrError(log, err, "Timeout when calling release lease on quota", "Error releasing lease");
      }
    }
  } release{extender, *service, quota, id, log};
  // The result is formed before release is destroyed, so a failed release is logged but cannot
  // replace the work's own error.
  return work();
}

// The strategy gets *this while later members are still unconstructed; its constructor merely
// stores the reference. Copying is deleted, which keeps that reference valid.
QuotaState::QuotaState(Options options)
    : options_(std::move(options)), tenantQuotaStrategy_(std::make_unique<mTenantQuota>(*this)) {}

lib::runtime::Runtime& QuotaState::runtime() const {
  return options_.runtime != nullptr ? *options_.runtime : lib::runtime::Default();
}

void QuotaState::SetQuotaStrategy(std::string_view name) {
  const logging::Logger log = options_.logger.empty() ? logging::From(lib::Context()) : options_.logger;
  log.Info("Setting tenant quota strategy", "type", name);
  // An unknown name uses up the one choice too: "Bogus" followed by "SingleTenantQuota" leaves the
  // multi-tenant strategy in force.
  std::call_once(once_, [&] {
    if (name == "MultiTenantQuota") {
      // Replacing the object loses nothing, since the quota client lives in the state.
      tenantQuotaStrategy_ = std::make_unique<mTenantQuota>(*this);
    } else if (name == "SingleTenantQuota") {
      tenantQuotaStrategy_ = std::make_unique<sTenantQuota>();
    } else {
      log.Error(lib::errors::New("Invalid Option"), "Unknown config option", "Type", name);
    }
  });
}

lib::Error QuotaState::InitializeQuotaService(const lib::Context& ctx, const std::string& clientID,
                                              const std::string& clientSecret) {
  return tenantQuotaStrategy_->initQuotaService(ctx, clientID, clientSecret);
}

lib::Error QuotaState::Lease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions,
                             const std::string& quota, std::chrono::nanoseconds expiration, bool failOpen) {
  return tenantQuotaStrategy_->grantLease(ctx, work, dimensions, quota, expiration, failOpen);
}

QuotaState& Default() {
  // Never deleted, so threads still running at process exit do not meet a destroyed state.
  static QuotaState* state = new QuotaState();
  return *state;
}

void SetQuotaStrategy(std::string_view name) { Default().SetQuotaStrategy(name); }

void SetServiceSettings(ServiceSettings settings) { Default().SetServiceSettings(std::move(settings)); }

lib::Error InitializeQuotaService(const lib::Context& ctx, const std::string& clientID,
                                  const std::string& clientSecret) {
  return Default().InitializeQuotaService(ctx, clientID, clientSecret);
}

lib::Error Lease(const lib::Context& ctx, const Work& work, const Dimensions& dimensions, const std::string& quota,
                 std::chrono::nanoseconds expiration, bool failOpen) {
  return Default().Lease(ctx, work, dimensions, quota, expiration, failOpen);
}

}  // namespace libx::quotax
