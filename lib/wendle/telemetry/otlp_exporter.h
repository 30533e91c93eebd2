// OTLP exporters over gRPC with TLS, and the reconfigurable span and metric
// exporters built on them. gRPC stays inside the source file.
// Thread-safe: exporters allow concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/telemetry/export.h"
#include "lib/wendle/telemetry/reconfigurable_exporter.h"

namespace lib::wendle::telemetry {

// TLS for the collector channel: the PEM roots that verify it.
struct TransportCredentials {
  std::string RootCertificates;
};

// "authorization" = authorization when it is not empty.
lib::Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::string& endpoint,
                                                                const std::string& authorization,
                                                                const TransportCredentials& credentials);
lib::Result<std::shared_ptr<MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint,
                                                                   const std::string& authorization,
                                                                   const TransportCredentials& credentials);

std::shared_ptr<reconfigurableMetricsExporter> NewReconfigurableMetricsExporter(
    lib::runtime::Runtime& rt, const lib::Context& ctx, ServicePortProvider endpoints, AuthTokenProvider tokens,
    TransportCredentials credentials);
std::shared_ptr<reconfigurableTraceExporter> NewReconfigurableTraceExporter(lib::runtime::Runtime& rt,
                                                                            const lib::Context& ctx,
                                                                            ServicePortProvider endpoints,
                                                                            AuthTokenProvider tokens,
                                                                            TransportCredentials credentials);

}  // namespace lib::wendle::telemetry
