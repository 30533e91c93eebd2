/*
 * Answers metrics requests from a registry and passes other traffic on. The path check picks one
 * of two handlers per request, and the metrics handler gathers afresh each time before it writes
 * header, status and body.
 */
#include "lib/observability/metrics/prometheus_handler.h"

#include <string>
#include <utility>

#include "lib/observability/metrics/text_format.h"

namespace lib::observability::metrics {

lib::http::HandlerFunc NewExpositionHandler(const Registry& registry) {
  return [&registry](lib::http::ResponseWriter& w, lib::http::Request&) {
    // The whole text is built before anything is written, so a failed gather can still choose
    // status 500 and no partial metrics are sent.
    Result<std::string> text = GatherText(registry);
    if (!text.ok()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write("An error has occurred while serving metrics:\n\n" + text.error().Message());
      return;
    }
    w.Header().Set("Content-Type", kTextContentType);
    w.WriteHeader(200);
    (void)w.Write(*text);
  };
}

lib::http::HandlerFunc NewPrometheusHandler(lib::http::HandlerFunc next, const Registry& registry) {
  return [prom = NewExpositionHandler(registry), next = std::move(next)](lib::http::ResponseWriter& w,
                                                                        lib::http::Request& r) {
    if (r.Path() == kMetricsPath) {
      prom(w, r);
    } else {
      next(w, r);
    }
  };
}

lib::http::HandlerFunc NewPrometheusHandler(lib::http::HandlerFunc next) {
  return NewPrometheusHandler(std::move(next), DefaultRegistry());
}

}  // namespace lib::observability::metrics
