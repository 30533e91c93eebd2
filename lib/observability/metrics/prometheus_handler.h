// The exposition middleware: requests for exactly "/service/metrics" (any
// method, any query) are answered with the registry's metrics in the text
// exposition format; every other request goes to the next handler.
// Thread-safe: the handler keeps no state between requests.
#pragma once

#include <string_view>

#include "lib/http/response_writer.h"
#include "lib/observability/metrics/registry.h"

namespace lib::observability::metrics {

inline constexpr std::string_view kMetricsPath = "/service/metrics";

// Answers with the gathered metrics (status 200, the text format's content
// type); when gathering fails, status 500 with the failure as plain text.
lib::http::HandlerFunc NewExpositionHandler(const Registry& registry);

// The exposition handler over the process-wide registry in front of next.
lib::http::HandlerFunc NewPrometheusHandler(lib::http::HandlerFunc next);
// The same over the given registry, which must outlive the handler.
lib::http::HandlerFunc NewPrometheusHandler(lib::http::HandlerFunc next, const Registry& registry);

}  // namespace lib::observability::metrics
