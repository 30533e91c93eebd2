// The Prometheus text exposition format, version 0.0.4: what the metrics
// endpoint answers.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"
#include "lib/observability/metrics/metric.h"

namespace lib::observability::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families in the given order.
void WriteText(std::string& out, const std::vector<MetricFamily>& families);

// Gathers the registry and renders it; the gather failure otherwise.
class Registry;
Result<std::string> GatherText(const Registry& registry);

// Shortest round-trip text, exponent form for large and small magnitudes: "1e+06", "0.005", "+Inf", "NaN".
void AppendFloat(std::string& out, double v);

}  // namespace lib::observability::metrics
