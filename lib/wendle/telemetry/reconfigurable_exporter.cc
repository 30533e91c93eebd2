#include "lib/wendle/telemetry/reconfigurable_exporter.h"

namespace lib::wendle::telemetry {

lib::Error reconfigurableTraceExporter::ExportSpans(const lib::Context& ctx, const std::vector<SpanData>& spans) {
  lib::Error err = core_->getExporter()->ExportSpans(ctx, spans);
  if (err) core_->handleExportError(err);
  return err;
}

telemetry::Temporality reconfigurableMetricsExporter::Temporality(InstrumentKind kind) const {
  return core_->getExporter()->Temporality(kind);
}

telemetry::Aggregation reconfigurableMetricsExporter::Aggregation(InstrumentKind kind) const {
  return core_->getExporter()->Aggregation(kind);
}

lib::Error reconfigurableMetricsExporter::Export(const lib::Context& ctx, const ResourceMetrics& metrics) {
  lib::Error err = core_->getExporter()->Export(ctx, metrics);
  if (err) core_->handleExportError(err);
  return err;
}

lib::Error reconfigurableMetricsExporter::ForceFlush(const lib::Context& ctx) {
  return core_->getExporter()->ForceFlush(ctx);
}

}  // namespace lib::wendle::telemetry
