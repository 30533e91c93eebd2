// Collects the meter provider's sums every interval and hands them to a
// metric exporter, on a task of the runtime.
// Thread-safe: Shutdown may be called from any thread but the reader's own.
#pragma once

#include <chrono>
#include <memory>

#include "lib/runtime/runtime.h"
#include "lib/wendle/telemetry/export.h"
#include "lib/wendle/telemetry/meter.h"

namespace lib::wendle::telemetry {

// interval <= 0: OTEL_METRIC_EXPORT_INTERVAL (milliseconds), else 60 s.
std::chrono::nanoseconds metricExportInterval(std::chrono::nanoseconds configured);
// OTEL_METRIC_EXPORT_TIMEOUT (milliseconds), else 30 s.
std::chrono::nanoseconds metricExportTimeout();

class PeriodicReader {
 public:
  PeriodicReader(lib::runtime::Runtime& rt, std::shared_ptr<const MeterProvider> provider,
                 std::shared_ptr<MetricExporter> exporter, std::chrono::nanoseconds interval,
                 std::chrono::nanoseconds timeout);
  ~PeriodicReader() { Shutdown(); }
  // One collection and export now.
  lib::Error Collect(const lib::Context& ctx);
  void Shutdown() { task_.Stop(); }

 private:
  lib::runtime::Runtime& rt_;
  const std::shared_ptr<const MeterProvider> provider_;
  const std::shared_ptr<MetricExporter> exporter_;
  const std::chrono::nanoseconds timeout_;
  lib::runtime::Task task_;
};

}  // namespace lib::wendle::telemetry
