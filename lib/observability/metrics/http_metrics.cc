/*
 * Builds the two request metric families, puts them in caller-given slots and registers them, and
 * wraps handlers so that each request updates them. The middleware looks at the package slots on
 * every request and measures only when both are filled.
 */
#include "lib/observability/metrics/http_metrics.h"

#include <string>
#include <utility>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/response_writer.h"

namespace lib::observability::metrics {

std::shared_ptr<GaugeVec> httpRequestsActive;
std::shared_ptr<HistogramVec> httpRequestsDuration;

std::string sanitizeNamespace(std::string_view ns) {
  std::string out(ns);
  for (char& c : out) {
    // Desc refuses a metric name containing '-', so a service name such as "my-service" has to be
    // rewritten first.
    if (c == '-') c = '_';
  }
  return out;
}

void RegisterHTTPMetricsWithVecs(std::string_view ns, std::shared_ptr<GaugeVec>& active,
                                 std::shared_ptr<HistogramVec>& duration, const std::vector<double>& buckets,
                                 Registry& registry) {
  const std::string prefix = sanitizeNamespace(ns);
  active = std::make_shared<GaugeVec>(
      Opts{.ns = prefix,
           .name = "http_requests_active",
           .help = "The count of current active http requests, partitioned by method and operation"},
      std::vector<std::string>{"method", "operation"});
  HistogramOpts opts;
  opts.ns = prefix;
  opts.name = "http_request_duration_seconds";
  opts.help = "Http request latency distributions, partitioned by method, operation and code";
  opts.buckets = buckets;
  duration = std::make_shared<HistogramVec>(opts, std::vector<std::string>{"method", "operation", "code"});
  // Both slots are already replaced at this point, so they keep the new vectors even if
  // registering throws.
  registry.MustRegister(active);
  registry.MustRegister(duration);
}

void RegisterHTTPMetrics(std::string_view ns, const std::vector<double>& buckets) {
  RegisterHTTPMetricsWithVecs(ns, httpRequestsActive, httpRequestsDuration, buckets);
}

namespace {

// Lowers the active gauge when the request ends, also by an exception, so
// a failed request does not stay counted as active.
class ActiveRequest {
 public:
  // Inc and Dec go through the same reference, so the gauge must outlive this object.
  explicit ActiveRequest(Gauge& gauge) : gauge_(gauge) { gauge_.Inc(); }
  ~ActiveRequest() { gauge_.Dec(); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  Gauge& gauge_;
};

}  // namespace

lib::http::HandlerFunc NewHTTPAccessHandler(lib::http::HandlerFunc next, MonotonicClockFunc now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return [next = std::move(next), now = std::move(now)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    // Read per request, so a handler built before registration starts measuring afterwards. The
    // raw pointers own nothing: the slots must not be replaced while a request is running.
    GaugeVec* active = httpRequestsActive.get();
    HistogramVec* duration = httpRequestsDuration.get();
    if (active == nullptr || duration == nullptr) {
      next(w, r);
      return;
    }
    logging::HTTPResponseWriter recorder(w);
    // Copied before next runs, so the gauge and the histogram share one operation label even if
    // next changes the context.
    const std::string operation = contextutils::OperationIDFrom(r.context);
    ActiveRequest counted(active->WithLabelValues({r.method, operation}));
    const auto start = now();
    // If this throws, the lines below are skipped, while counted still lowers the gauge as the
    // stack unwinds.
    next(recorder, r);
    // The conversion to duration<double> gives fractional seconds: 1500 ms becomes 1.5.
    const std::chrono::duration<double> elapsed = now() - start;
    const std::string code = std::to_string(recorder.StatusCode());
    duration->WithLabelValues({r.method, operation, code}).Observe(elapsed.count());
  };
}

}  // namespace lib::observability::metrics
