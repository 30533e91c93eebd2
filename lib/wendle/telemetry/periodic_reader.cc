/*
 * Exports the meter provider's sums at a fixed interval on a runtime task, or at once when Collect
 * is called. The interval and timeout helpers fall back to environment variables and then to
 * defaults.
 */
#include "lib/wendle/telemetry/periodic_reader.h"

#include <cstdlib>
#include <string>

namespace lib::wendle::telemetry {

namespace {

std::chrono::nanoseconds fromEnvMillis(const char* name, std::chrono::nanoseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "junk" and "0"
  // give the fallback.
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::nanoseconds metricExportInterval(std::chrono::nanoseconds configured) {
  if (configured > std::chrono::nanoseconds::zero()) return configured;
  return fromEnvMillis("OTEL_METRIC_EXPORT_INTERVAL", std::chrono::seconds(60));
}

std::chrono::nanoseconds metricExportTimeout() {
  return fromEnvMillis("OTEL_METRIC_EXPORT_TIMEOUT", std::chrono::seconds(30));
}

PeriodicReader::PeriodicReader(lib::runtime::Runtime& rt, std::shared_ptr<const MeterProvider> provider,
                               std::shared_ptr<MetricExporter> exporter, std::chrono::nanoseconds interval,
                               std::chrono::nanoseconds timeout)
    : rt_(rt), provider_(std::move(provider)), exporter_(std::move(exporter)), timeout_(timeout) {
  // Started last, when the other fields are set. A periodic run has no caller to take its error.
  task_ = rt_.StartPeriodic("metrics periodic reader", interval, [this](const lib::Context& ctx) { (void)Collect(ctx); });
}

lib::Error PeriodicReader::Collect(const lib::Context& ctx) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(rt_.WallNow().time_since_epoch()).count();
  ResourceMetrics rm = provider_->Collect(now);
  // The deadline covers the export only, not the collection before it.
  auto [c, cancel] = lib::WithDeadline(ctx, lib::Context::Clock::now() + timeout_);
  lib::Error err = exporter_->Export(c, rm);
  cancel();
  return err;
}

}  // namespace lib::wendle::telemetry
