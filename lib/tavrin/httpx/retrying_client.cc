/*
 * Sends a request through the inner transport in a loop, deciding after each attempt whether to
 * return the answer, wait and try again, or give up with an error. The waits come from an
 * exchangeable back-off function, either exponential or linear with jitter. A mark in the caller's
 * context narrows what may be retried when repeating a request could do its work twice. The first
 * request freezes the settings, which lets later calls read them without a lock. URLs pass through
 * the password mask before they reach a log entry or an error text.
 */
#include "lib/tavrin/httpx/retrying_client.h"

#include <time.h>

#include <charconv>
#include <cmath>

#include "lib/observability/logging/logger.h"
#include "lib/tavrin/httpx/status_text.h"
#include "lib/tavrin/httpx/transport_failure.h"

namespace lib::tavrin::httpx {

namespace logging = lib::observability::logging;
using std::chrono::nanoseconds;

namespace {

// The retrying client's log: the process logger as it is now, so entries
// reach the service's log once the service has installed it.
logging::Logger retryLog() { return logging::globalLogger().With("component", kRetryLogComponent); }

// Reads both forms of the header, whole seconds first and then an HTTP date. No value means "use
// the ordinary back-off", which differs from a zero wait: a missing, negative or unreadable header
// gives the former, a past date the latter.
std::optional<nanoseconds> retryAfter(const lib::http::ClientResponse& r, const runtime::Clock& clock) {
  std::string_view v = r.headers.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The number must fill the whole header; "12x" goes on to the date parser and is refused there
  // too.
  if (ec == std::errc() && end == v.data() + v.size()) {
    if (secs < 0) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  std::tm tm{};
  std::string text(v);
  const char* done = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (done == nullptr || *done != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone. At
  // midnight, a date of 00:00:30 leaves 30 s.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto left = at - clock.WallNow();
  return left.count() > 0 ? std::chrono::duration_cast<nanoseconds>(left) : nanoseconds(0);
}

// Picks out the failures that a further attempt would meet again. An error that is not a
// TransportFailure counts as passing and may be retried.
bool stops(const Error& err) {
  const auto* t = err.As<TransportFailure>();
  if (t == nullptr) return false;
  switch (t->kind()) {
    case TransportFailureKind::kTooManyRedirects:
    case TransportFailureKind::kUnsupportedScheme:
    case TransportFailureKind::kInvalidHeader:
    case TransportFailureKind::kCertificate:
      return true;
    default:
      return false;
  }
}

const ContextKey<bool> retryOnlyUnsentKey;

// A failed dial is the one kind taken as proof that nothing was sent. Any other error, a time-out
// included, may have come after the server got the request.
bool notSent(const Error& err) {
  const auto* t = err.As<TransportFailure>();
  return t != nullptr && t->kind() == TransportFailureKind::kDial;
}

}  // namespace

Context WithRetryOnlyUnsent(const Context& ctx) { return ctx.WithValue(retryOnlyUnsentKey, true); }

Backoff DefaultBackoff(std::shared_ptr<const runtime::Clock> clock) {
  return [clock](nanoseconds min, nanoseconds max, int n, const lib::http::ClientResponse* last) -> nanoseconds {
    if (last != nullptr && (last->status == 429 || last->status == 503)) {
      // The server's wait is returned as it is, without the cap at max.
      if (auto wait = retryAfter(*last, *clock)) return *wait;
    }
    // Worked in floating point so that a large n exceeds the cap instead of overflowing an
    // integer; the conversion back happens only below max. With min 1 s and max 30 s, n = 3 gives
    // 8 s and n = 6 gives 64, hence 30 s.
    const double mult = std::pow(2.0, n) * static_cast<double>(min.count());
    if (mult >= static_cast<double>(max.count())) return max;
    return nanoseconds(static_cast<int64_t>(mult));
  };
}

Backoff LinearJitterBackoff(uint64_t seed) {
  if (seed == 0) seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  struct State {
    std::mutex mu;
    std::mt19937_64 gen;
  };
  // Copies of the returned function share this one generator, so concurrent calls draw from it
  // under its mutex.
  auto state = std::make_shared<State>();
  state->gen.seed(seed);
  return [state](nanoseconds min, nanoseconds max, int n, const lib::http::ClientResponse*) -> nanoseconds {
    const int64_t times = n + 1;
    if (max <= min) return min * times;
    double r;
    {
      std::lock_guard lock(state->mu);
      r = std::uniform_real_distribution<double>(0.0, 1.0)(state->gen);
    }
    const auto jitter = static_cast<int64_t>(r * static_cast<double>((max - min).count()));
    // The factor applies after the jitter, so max bounds the base and not the wait: with 1 s, 5 s,
    // n = 1 and r = 0.5 this gives (2 + 1) × 2 = 6 s.
    return nanoseconds((jitter + min.count()) * times);
  };
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme + 3;
  // The search for user and password ends at the first "/", "?" or "#", so an "@" in a path or
  // query is left alone.
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The last "@" ends the password and the first ":" starts it, so a password containing either
  // character is masked whole.
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start + colon + 1)) + "xxxxx" + std::string(url.substr(auth_start + at));
}

RetryingClient::RetryingClient(lib::http::RoundTripperPtr inner, RetrySettings settings,
                               std::function<void()> close_idle)
    : inner_(std::move(inner)), close_idle_(std::move(close_idle)), settings_(std::move(settings)) {}

// The callback runs with mu_ held and must not call back into settings() or Configure(), which
// would deadlock.
Error RetryingClient::Configure(const std::function<void(RetrySettings&)>& change) {
  std::lock_guard lock(mu_);
  if (started_.load()) return errors::New("the identity HTTP client's settings are fixed once it has sent a request");
  change(settings_);
  return {};
}

RetrySettings RetryingClient::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<lib::http::ClientResponse> RetryingClient::Once(lib::http::ClientRequest request) {
  if (!started_.load()) {
    // Taking the mutex waits for a Configure in progress; after the flag is set, further ones are
    // refused and settings_ can be read unlocked.
    std::lock_guard lock(mu_);
    started_.store(true);
  }
  auto [ctx, cancel] = WithTimeout(request.context, settings_.timeout);
  request.context = ctx;
  auto result = inner_->RoundTrip(std::move(request));
  cancel();
  return result;
}

Result<lib::http::ClientResponse> RetryingClient::Do(lib::http::ClientRequest request) {
  if (!started_.load()) {
    std::lock_guard lock(mu_);
    started_.store(true);
  }
  // Read-only from here on.
  const RetrySettings& s = settings_;
  // Kept apart from the per-attempt context, so that an attempt's time-out, which may be retried,
  // is not mistaken for the end of the caller's own context.
  const Context caller = request.context;
  const bool* unsent_only = caller.Value(retryOnlyUnsentKey);
  const bool once_sent = unsent_only != nullptr && *unsent_only;
  int attempt = 0;
  Error cause;
  for (int i = 0;; ++i) {
    ++attempt;
    retryLog().Debug("performing request", "method", request.method, "url", RedactURL(request.url));
    lib::http::ClientRequest copy = request;
    auto [ctx, cancel] = WithTimeout(caller, s.timeout);
    copy.context = ctx;
    Result<lib::http::ClientResponse> result = inner_->RoundTrip(std::move(copy));
    cancel();

    bool retry = false;
    // Checked before the result: once the caller has ended, even an answer that arrived gives way
    // to the context's error.
    if (Error e = caller.Err()) {
      cause = e;
    } else if (!result.ok()) {
      retryLog().Error(result.error(), "request failed", "method", request.method, "url", RedactURL(request.url));
      cause = result.error();
      retry = !stops(cause) && (!once_sent || notSent(cause));
    } else {
      const int status = result->status;
      if (status == 429) {
        // Clears what an earlier attempt left, so a final 429 gives an error without a cause.
        cause = {};
        retry = true;
      } else if (once_sent && status != 503) {
        return result;
      } else if (status == 0 || (status >= 500 && status != 501)) {
        cause = errors::Errorf("unexpected HTTP status %s", StatusLine(status));
        retry = true;
      } else {
        return result;
      }
    }
    // retry_max counts repeats, so 2 allows three attempts.
    if (!retry || i >= s.retry_max) break;

    const lib::http::ClientResponse* last = result.ok() ? &*result : nullptr;
    nanoseconds wait = s.backoff(s.wait_min, s.wait_max, i, last);
    retryLog().Debug("retrying request", "request", request.method + " " + RedactURL(request.url), "timeout", wait,
                     "remaining", s.retry_max - i);
    // The saturating sum keeps a very long Retry-After from wrapping into a time already past.
    if (Error e = s.clock->SleepUntil(caller, runtime::AddSaturating(s.clock->Now(), wait))) {
      if (close_idle_) close_idle_();
      return e;
    }
  }
  if (close_idle_) close_idle_();
  const std::string head = request.method + " " + RedactURL(request.url) + " giving up after " +
                           std::to_string(attempt) + " attempt(s)";
  if (!cause) return errors::New(head);
  return errors::Errorf("%s: %w", head, cause);
}

}  // namespace lib::tavrin::httpx
