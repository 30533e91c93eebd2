/*
 * Searches for the collector by looking up its service, probing the answer with a real connection
 * and waiting longer after each failed round. Clock, random source and probe fall back to real
 * ones when not supplied, which is how tests drive the loop without real time or sockets. The
 * search ends with a location, or with empty text once the context is done or the next wait would
 * overrun the time limit.
 */
#include "lib/wendle/telemetry/discovery.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "lib/errors/error.h"

namespace lib::wendle::telemetry {

namespace {

const char kSidecar[] = "quorvel-collector";
const char kService[] = "quorvel_telemetry";

// Splits "host:port" at the last colon; brackets around an IPv6 host go.
bool splitHostPort(const std::string& location, std::string& host, std::string& port) {
  // The last colon is used because an IPv6 host contains colons itself: "[::1]:80" gives host
  // "::1" and port "80". A trailing colon with no port is refused.
  const size_t colon = location.rfind(':');
  if (colon == std::string::npos || colon + 1 == location.size()) return false;
  host = location.substr(0, colon);
  port = location.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

double defaultRandom() {
  // The engine is shared by all callers and changes state on each draw, hence the lock.
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

std::chrono::nanoseconds jitteredWait(std::chrono::nanoseconds base, double jitter, double random01) {
  // For a base of 100 ms and jitter 0.5, delta is 50 ms and lo is 50 ms; a draw of 0.5 adds 50 ms
  // and gives 100 ms, and draws near 1 approach 150 ms.
  const double delta = jitter * static_cast<double>(base.count());
  const double lo = static_cast<double>(base.count()) - delta;
  return std::chrono::nanoseconds(static_cast<int64_t>(lo + random01 * 2 * delta));
}

lib::Error probeService(const DiscoveredService& service) {
  if (service.Transport != "tcp") return lib::errors::New("dial " + service.Transport + ": unknown network");
  std::string host, port;
  if (!splitHostPort(service.Location, host, port)) {
    return lib::errors::New("dial tcp " + service.Location + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return lib::errors::New("dial tcp " + service.Location + ": " + gai_strerror(rc));
  }
  lib::Error err = lib::errors::New("dial tcp " + service.Location + ": connection refused");
  // A name may resolve to several addresses, and one that accepts is enough. The error prepared
  // above stands if none does.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const bool ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
    if (ok) {
      err = lib::Error();
      break;
    }
  }
  freeaddrinfo(res);
  return err;
}

std::string discoverCollector(const lib::Context& ctx, const DiscoveryDeps& deps) {
  const std::shared_ptr<const lib::runtime::Clock> system = lib::runtime::SystemClock();
  const lib::runtime::Clock& clock = deps.clock ? *deps.clock : *system;
  const auto random = deps.random ? deps.random : std::function<double()>(defaultRandom);
  const auto probe = deps.probe ? deps.probe : std::function<lib::Error(const DiscoveredService&)>(probeService);
  const lib::runtime::SteadyTime first = clock.Now();
  std::chrono::nanoseconds base = deps.backoff.initial;
  for (;;) {
    if (ctx.Done()) return "";
    if (deps.discover) {
      lib::Result<DiscoveredService> found = deps.discover(ctx, kSidecar, kService);
      // An empty Error means success, so the negation accepts a probe that connected. A failed
      // lookup short-circuits and is never probed.
      if (found.ok() && !probe(*found)) return found->Location;
    }
    const std::chrono::nanoseconds wait = jitteredWait(base, deps.backoff.jitter, random());
    // Checked before sleeping, so the search gives up early rather than wake past the limit.
    if (clock.Now() - first + wait > deps.backoff.giveUpAfter) return "";
    if (clock.SleepUntil(ctx, clock.Now() + wait)) return "";
    // The doubling applies to the base without jitter, so random draws do not build up from round
    // to round.
    base = std::min(base * 2, deps.backoff.max);
  }
}

}  // namespace lib::wendle::telemetry
