/*
 * Sends a request through the transport until an answer is final or the attempts run out. Each
 * result is sorted by retryableStatus or retryableFailure, and between attempts the policy's sleep
 * waits either for the time the server named or for a doubling back-off.
 */
#include "cmd/ambry-vyx/config/retrying_client.h"

#include <charconv>
#include <string>
#include <thread>

#include "lib/errors/error.h"

namespace ambry_vyx::config {
namespace {

// Sorts by message text, since these failures would recur on each attempt. The search is
// case-sensitive and matches anywhere in the message, so rewording a transport error can change
// whether it is retried.
bool retryableFailure(const lib::Error& err) {
  const std::string m = err.Message();
  for (std::string_view permanent : {"certificate", "verify", "unsupported protocol", "stopped after",
                                     "invalid header"}) {
    if (m.find(permanent) != std::string::npos) return false;
  }
  return true;
}

bool retryableStatus(int status) { return status == 0 || status == 429 || (status >= 500 && status != 501); }

// Takes whole seconds only: "120" gives 120000 ms, while a date, "1.5" or a negative number gives
// nothing and leaves the back-off in charge.
std::optional<std::chrono::milliseconds> retryAfter(const lib::http::ClientResponse& rsp) {
  if (rsp.status != 429 && rsp.status != 503) return std::nullopt;
  std::string_view v = rsp.headers.Get("Retry-After");
  long long seconds = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || seconds < 0) return std::nullopt;
  return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace

RetryPolicy DefaultRetryPolicy() {
  RetryPolicy p;
  p.sleep = [](const lib::Context& ctx, std::chrono::milliseconds d) {
    // Polls the context so that a cancelled start-up does not wait out a back-off.
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (ctx.Err()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    }
    // Checked once more because the context may end during the last slice of the wait.
    return !ctx.Err();
  };
  return p;
}

lib::Result<lib::http::ClientResponse> RetryingClient::Do(const lib::http::ClientRequest& req) const {
  const int attempts = policy_.maxRetries + 1;
  std::chrono::milliseconds wait = policy_.waitMin;
  lib::Error last;
  for (int i = 0; i < attempts; ++i) {
    lib::Result<lib::http::ClientResponse> rsp = transport_->RoundTrip(req);
    std::optional<std::chrono::milliseconds> pause;
    if (rsp.ok()) {
      if (!retryableStatus(rsp->status)) return rsp;
      // Drops the cause of an earlier attempt, so that a connection failure followed by a 503 on
      // the last attempt is not reported as the reason.
      last = lib::Error();
      pause = retryAfter(*rsp);
    } else {
      if (!retryableFailure(rsp.error()) || req.context.Err()) return rsp.error();
      last = rsp.error();
    }
    if (i + 1 == attempts) break;
    // With the defaults the waits are 1, 2 and 4 s before attempts 2, 3 and 4. A Retry-After time
    // replaces the back-off for that wait and is not capped by waitMax, yet wait still doubles.
    std::chrono::milliseconds d = pause.value_or(std::min(wait, policy_.waitMax));
    wait = std::min(wait * 2, policy_.waitMax);
    if (policy_.sleep && !policy_.sleep(req.context, d)) return req.context.Err();
  }
  const std::string& url = req.url;
  if (last) return lib::errors::Errorf("%s %s giving up after %d attempt(s): %w", req.method, url, attempts, last);
  return lib::errors::Errorf("%s %s giving up after %d attempt(s)", req.method, url, attempts);
}

}  // namespace ambry_vyx::config
