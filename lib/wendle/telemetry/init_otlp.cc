#include "lib/wendle/telemetry/init_otlp.h"

#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"
#include "lib/wendle/telemetry/meter.h"
#include "lib/wendle/telemetry/periodic_reader.h"
#include "lib/wendle/telemetry/tracer_provider.h"
#include "lib/wendle/tls_config.h"
#include "lib/wendle/token_service.h"

namespace lib::wendle::telemetry {

namespace {

const char kNoDataPlaneTLS[] = "the pluginContext did not receive DataPlaneTLS configuration from the supervisor";

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The environment's resource under the program's, which wins; a failed
// merge is reported and the program's resource stands.
std::shared_ptr<const Resource> mergedWithEnvironment(const Resource& program) {
  Resource env;
  Resource merged = program;
  lib::Error err = resourceFromEnvironment(env);
  if (!err) err = Merge(env, program, merged);
  if (err) {
    merged = program;
    lib::observability::logging::globalLogger().Error(err, "telemetry resource");
  }
  return std::make_shared<const Resource>(std::move(merged));
}

}  // namespace

lib::Result<Resource> resourceFromPluginContext(const lib::Context&, const PluginContext& pc) {
  Resource r;
  r.SchemaURL = kSchemaURL;
  r.attributes = {
      {"service.name", pc.Context.PackageName},
      {"service.instance.id", pc.Context.SidecarID.value_or("")},
      {"service.version", pc.Context.PackageVersion.Semver},
      {"deployment.environment", pc.Context.Env},
  };
  return r;
}

lib::Result<TransportCredentials> dataPlaneTransportCredentials(const PluginContext& pc) {
  if (pc.DataPlaneTLS == nullptr) return lib::errors::New(kNoDataPlaneTLS);
  const std::string& root = pc.DataPlaneTLS->CertificateBundle.RootCACertificate;
  Result<X509Ptr> parsed = readCACertFromBytes(root);
  if (!parsed.ok()) return parsed.error();
  TransportCredentials creds;
  creds.RootCertificates = readFile(X509_get_default_cert_file());
  if (!creds.RootCertificates.empty() && creds.RootCertificates.back() != '\n') creds.RootCertificates += '\n';
  creds.RootCertificates += root;
  return creds;
}

ExporterShutdownFunc initOTLPMetrics(lib::runtime::Runtime& rt, const lib::Context& ctx, const Resource& resource,
                                     const TransportCredentials& tls, const OTLPMetricConfiguration& config,
                                     ServicePortProvider endpoints, AuthTokenProvider tokens) {
  std::shared_ptr<reconfigurableMetricsExporter> exporter =
      NewReconfigurableMetricsExporter(rt, ctx, std::move(endpoints), std::move(tokens), tls);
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
  SetTextMapPropagator(Propagator::kTraceContext);
  return [exporter](const lib::Context& c) { return exporter->Shutdown(c); };
}

lib::Result<ExporterShutdownFunc> initOTLP(lib::runtime::Runtime& rt, const lib::Context& ctx, const PluginContext& pc,
                                           const OTLPConfiguration& config, DiscoveryDeps discovery) {
  auto copy = std::make_shared<const PluginContext>(pc);
  Result<TransportCredentials> tls = dataPlaneTransportCredentials(*copy);
  if (!tls.ok()) return tls.error();
  Result<Resource> resource = resourceFromPluginContext(ctx, *copy);
  if (!resource.ok()) return resource.error();
  auto deps = std::make_shared<const DiscoveryDeps>(std::move(discovery));
  ServicePortProvider endpoints = [copy, deps](const lib::Context& c) {
    return runTelemetryPortDiscovery(c, *copy, *deps);
  };
  AuthTokenProvider tokens = [copy] { return getAuthToken(*copy); };
  ExporterShutdownFunc metrics = initOTLPMetrics(rt, ctx, *resource, *tls, config.MetricConfig, endpoints, tokens);
  ExporterShutdownFunc traces = initOTLPTraces(rt, ctx, *resource, *tls, config.TraceConfig, endpoints, tokens);
  return ExporterShutdownFunc([metrics, traces](const lib::Context& c) -> lib::Error {
    lib::Error m = metrics(c);
    lib::Error t = traces(c);
    if (!m) return t;
    if (!t) return m;
    return lib::errors::New(m.Message() + "\n" + t.Message());
  });
}

}  // namespace lib::wendle::telemetry
