/*
 * Forwards each call to whichever inner exporter the core holds at that moment and reports failed
 * exports back to the core, which then configures again in the background. Without an inner
 * exporter, exports and flushes succeed and do nothing.
 */
#include "lib/wendle/telemetry/reconfigurable_exporter.h"

namespace lib::wendle::telemetry {

lib::Error reconfigurableTraceExporter::ExportSpans(const lib::Context& ctx, const std::vector<SpanData>& spans) {
  // The local reference keeps this exporter alive while it is used, even if a switch replaces it
  // meanwhile; the core's lock is not held during the export.
  std::shared_ptr<SpanExporter> inner = core_->getExporter();
  if (inner == nullptr) return {};
  lib::Error err = inner->ExportSpans(ctx, spans);
  if (err) core_->handleExportError(err);
  return err;
}

telemetry::Temporality reconfigurableMetricsExporter::Temporality(InstrumentKind kind) const {
  std::shared_ptr<MetricExporter> inner = core_->getExporter();
  return inner ? inner->Temporality(kind) : telemetry::Temporality::kUnset;
}

telemetry::Aggregation reconfigurableMetricsExporter::Aggregation(InstrumentKind kind) const {
  std::shared_ptr<MetricExporter> inner = core_->getExporter();
  return inner ? inner->Aggregation(kind) : telemetry::Aggregation::kDefault;
}

lib::Error reconfigurableMetricsExporter::Export(const lib::Context& ctx, const ResourceMetrics& metrics) {
  std::shared_ptr<MetricExporter> inner = core_->getExporter();
  if (inner == nullptr) return {};
  lib::Error err = inner->Export(ctx, metrics);
  // Only queues the error; the caller still gets it and does not wait for the new configuration.
  if (err) core_->handleExportError(err);
  return err;
}

lib::Error reconfigurableMetricsExporter::ForceFlush(const lib::Context& ctx) {
  std::shared_ptr<MetricExporter> inner = core_->getExporter();
  return inner ? inner->ForceFlush(ctx) : lib::Error();
}

}  // namespace lib::wendle::telemetry
