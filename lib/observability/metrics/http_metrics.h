// The HTTP request metrics of a service: the active-requests gauge and the
// request-duration histogram, and the middleware that keeps them. The server
// frame registers them once at start-up (RegisterHTTPMetrics) before it
// installs the middleware (NewHTTPAccessHandler).
//
// Thread-safe: the middleware may serve many requests at once. The slots
// httpRequestsActive and httpRequestsDuration are written once at start-up,
// before requests arrive, and only read afterwards (without a lock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/response_writer.h"
#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/vec.h"

namespace lib::observability::metrics {

// The slots the access middleware updates; null until RegisterHTTPMetrics.
extern std::shared_ptr<GaugeVec> httpRequestsActive;
extern std::shared_ptr<HistogramVec> httpRequestsDuration;

// Every "-" replaced by "_": "my-service" gives "my_service".
std::string sanitizeNamespace(std::string_view ns);

// Creates <ns>_http_requests_active (labels "method", "operation") and
// <ns>_http_request_duration_seconds (labels "method", "operation", "code";
// DefBuckets() when buckets is empty), stores them in the slots and
// registers both on registry. A name registered before is a programming
// error: throws std::logic_error.
void RegisterHTTPMetricsWithVecs(std::string_view ns, std::shared_ptr<GaugeVec>& active,
                                 std::shared_ptr<HistogramVec>& duration, const std::vector<double>& buckets,
                                 Registry& registry = DefaultRegistry());

// RegisterHTTPMetricsWithVecs with the package's own slots and the
// process-wide registry. The service passes "ambry" and no buckets.
void RegisterHTTPMetrics(std::string_view ns, const std::vector<double>& buckets = {});

using MonotonicClockFunc = std::function<std::chrono::steady_clock::time_point()>;

// Counts the request in httpRequestsActive while next runs, then observes its
// duration in seconds in httpRequestsDuration with the status that went out
// (200 when the handler wrote none). Labels: the request method and the
// operation id of the request context (empty when absent). When next throws,
// the gauge is lowered and nothing is observed. now times the request (the
// steady clock when empty). Passes requests through unmeasured when
// RegisterHTTPMetrics has not run.
lib::http::HandlerFunc NewHTTPAccessHandler(lib::http::HandlerFunc next, MonotonicClockFunc now = {});

}  // namespace lib::observability::metrics
