/*
 * Builds the metric and trace pipelines and installs their providers for the whole process. Each
 * function creates a reconfigurable exporter from the endpoint and token providers, places a
 * provider with the merged resource in front of it, and returns a function that shuts that
 * exporter down. Metrics are pulled from their provider by a periodic reader, while the tracer
 * provider is given its exporter directly.
 */
#include "lib/wendle/telemetry/init_otlp.h"

#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"
#include "lib/wendle/telemetry/meter.h"
#include "lib/wendle/telemetry/periodic_reader.h"
#include "lib/wendle/telemetry/tracer_provider.h"

namespace lib::wendle::telemetry {

namespace {

// The environment's resource under the program's, which wins; a failed
// merge is reported and the program's resource stands.
std::shared_ptr<const Resource> mergedWithEnvironment(const Resource& program) {
  Resource env;
  Resource merged = program;
  lib::Error err = resourceFromEnvironment(env);
  // The merge runs only if the environment parsed without error, so one malformed pair leaves out
  // its valid pairs too.
  if (!err) err = Merge(env, program, merged);
  if (err) {
    // Restores the program's resource in case the failed merge had already written to its output.
    merged = program;
    lib::observability::logging::globalLogger().Error(err, "telemetry resource");
  }
  return std::make_shared<const Resource>(std::move(merged));
}

}  // namespace

ExporterShutdownFunc initOTLPMetrics(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                     const TransportCredentials& tls, const OTLPMetricConfiguration& config,
                                     ServicePortProvider endpoints, AuthTokenProvider tokens) {
  std::shared_ptr<reconfigurableMetricsExporter> exporter =
      NewReconfigurableMetricsExporter(rt, ctx, std::move(endpoints), std::move(tokens), tls);
  // Wall time in Unix nanoseconds, since the provider stamps it as the start of each cumulative
  // sum it reports.
  auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(rt.WallNow().time_since_epoch()).count();
  auto provider = std::make_shared<MeterProvider>(mergedWithEnvironment(resource), start);
  auto reader = std::make_shared<PeriodicReader>(rt, provider, exporter, metricExportInterval(config.ExportInterval),
                                                 metricExportTimeout());
  SetMeterProvider(provider);
  // The reader lives as long as the shutdown function.
  return [exporter, reader](const lib::Context& c) { return exporter->Shutdown(c); };
}

ExporterShutdownFunc initOTLPTraces(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                    const TransportCredentials& tls, const OTLPTraceConfiguration& config,
                                    ServicePortProvider endpoints, AuthTokenProvider tokens) {
  std::shared_ptr<reconfigurableTraceExporter> exporter =
      NewReconfigurableTraceExporter(rt, ctx, std::move(endpoints), std::move(tokens), tls);
  SetTracerProvider(
      std::make_shared<TracerProvider>(rt, mergedWithEnvironment(resource), config.TraceSamplingRatio, exporter));
  // Sets the trace context format as the process-wide propagator alongside the tracer provider.
  SetTextMapPropagator(Propagator::kTraceContext);
  return [exporter](const lib::Context& c) { return exporter->Shutdown(c); };
}

}  // namespace lib::wendle::telemetry
