// The retrying client of the identity library: sends a request through the
// inner transport (one attempt at a time, each bounded by the per-attempt
// time-out), retries transport failures, 429, status 0 and statuses of 500
// and above except 501, waits between attempts as the back-off says, and
// gives up with an error naming the attempts (passwords in the URL masked).
// Its own log entries go to the process logger of the moment, under the
// component "retryingClient".
// Thread-safe: Do may be called concurrently; Configure only before the
// first request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "lib/context/context.h"
#include "lib/http/client.h"
#include "lib/runtime/clock.h"

namespace lib::tavrin::httpx {

// The wait before retry n (0 for the first retry); last is the response of
// the attempt before, when there was one.
using Backoff = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                                        int n, const lib::http::ClientResponse* last)>;

// min × 2^n capped at max; a 429 or 503 with "Retry-After" (seconds, or an
// HTTP date: a past one gives no wait) waits that long instead.
Backoff DefaultBackoff(std::shared_ptr<const runtime::Clock> clock = runtime::SystemClock());
// (n + 1) × (min + r × (max − min)) with r uniform in [0, 1) from a
// generator seeded by the clock; (n + 1) × min when min ≥ max.
// "Retry-After" is not consulted.
Backoff LinearJitterBackoff(uint64_t seed = 0);

struct RetrySettings {
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};  // per attempt
  int retry_max = 4;
  std::chrono::nanoseconds wait_min{std::chrono::seconds(1)};
  std::chrono::nanoseconds wait_max{std::chrono::seconds(30)};
  Backoff backoff = DefaultBackoff();
  // Waits between attempts run on this clock.
  std::shared_ptr<const runtime::Clock> clock = runtime::SystemClock();
};

inline constexpr std::string_view kRetryLogComponent = "retryingClient";

class RetryingClient {
 public:
  // close_idle, when given, runs whenever a call gives up.
  RetryingClient(lib::http::RoundTripperPtr inner, RetrySettings settings, std::function<void()> close_idle = {});

  // Changes the settings; refused once a request was sent.
  Error Configure(const std::function<void(RetrySettings&)>& change);
  RetrySettings settings() const;

  // The final response, or the giving-up error (no response); the caller's
  // context ending during a wait gives its own error at once.
  Result<lib::http::ClientResponse> Do(lib::http::ClientRequest request);
  // One attempt, without retries, bounded by the per-attempt time-out.
  Result<lib::http::ClientResponse> Once(lib::http::ClientRequest request);

 private:
  lib::http::RoundTripperPtr inner_;
  std::function<void()> close_idle_;
  mutable std::mutex mu_;
  RetrySettings settings_;  // guarded by mu_ until started_, then read-only
  std::atomic<bool> started_{false};
};

// A request sent under the returned context is one the server may already
// have carried out when its answer is lost (a creation): it is retried only
// when nothing reached the server (a failed dial) or after 429 or 503; any
// other answer is returned as it came.
Context WithRetryOnlyUnsent(const Context& ctx);

// The URL with any password replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace lib::tavrin::httpx
