/*
 * Derives from a PluginContext what the OTLP exporters need and starts metric and trace export.
 * initOTLP first builds the TLS trust and the resource, and a failure in either returns before an
 * exporter is started. It then wraps collector discovery and token lookup in callbacks that both
 * pipelines share. The callbacks own a copy of the plugin context, so they stay valid after the
 * caller's object is gone.
 */
#include "lib/wendle/otlp_telemetry.h"

#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "lib/errors/error.h"
#include "lib/wendle/tls_config.h"
#include "lib/wendle/token_service.h"

namespace lib::wendle {

namespace {

const char kNoDataPlaneTLS[] = "the pluginContext did not receive DataPlaneTLS configuration from the supervisor";

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<telemetry::Resource> resourceFromPluginContext(const lib::Context&, const PluginContext& pc) {
  telemetry::Resource r;
  r.SchemaURL = kTelemetrySchemaURL;
  r.attributes = {
      {"service.name", pc.Context.PackageName},
      {"service.instance.id", pc.Context.SidecarID.value_or("")},
      {"service.version", pc.Context.PackageVersion.Semver},
      {"deployment.environment", pc.Context.Env},
  };
  return r;
}

Result<telemetry::TransportCredentials> dataPlaneTransportCredentials(const PluginContext& pc) {
  if (pc.DataPlaneTLS == nullptr) return errors::New(kNoDataPlaneTLS);
  const std::string& root = pc.DataPlaneTLS->CertificateBundle.RootCACertificate;
  // Parsed only to reject a bad certificate early; the credentials get the PEM text itself.
  Result<X509Ptr> parsed = readCACertFromBytes(root);
  if (!parsed.ok()) return parsed.error();
  telemetry::TransportCredentials creds;
  creds.RootCertificates = readFile(X509_get_default_cert_file());
  // Without the line break, the last END line of the system bundle would run into the BEGIN line
  // of the data-plane root. An empty bundle leaves that root as the only one.
  if (!creds.RootCertificates.empty() && creds.RootCertificates.back() != '\n') creds.RootCertificates += '\n';
  creds.RootCertificates += root;
  return creds;
}

std::string runTelemetryPortDiscovery(const lib::Context& ctx, const PluginContext& pc,
                                      const ServiceDiscoveryFunc& discover, telemetry::DiscoveryDeps retry) {
  // Captures references, so this callback must not be kept beyond the call.
  retry.discover = [&pc, &discover](const lib::Context& c, const std::string& sidecar,
                                    const std::string& service) -> Result<telemetry::DiscoveredService> {
    if (!discover) return errors::New("no service discovery");
    return discover(c, pc, sidecar, service);
  };
  return telemetry::discoverCollector(ctx, retry);
}

Result<telemetry::ExporterShutdownFunc> initOTLP(runtime::Runtime& rt, const lib::Context& ctx, const PluginContext& pc,
                                                 const telemetry::OTLPConfiguration& config,
                                                 ServiceDiscoveryFunc discover, telemetry::DiscoveryDeps retry) {
  auto copy = std::make_shared<const PluginContext>(pc);
  Result<telemetry::TransportCredentials> tls = dataPlaneTransportCredentials(*copy);
  if (!tls.ok()) return tls.error();
  Result<telemetry::Resource> resource = resourceFromPluginContext(ctx, *copy);
  if (!resource.ok()) return resource.error();
  // Shared and const: each discovery works on its own copy of the retry settings, because
  // runTelemetryPortDiscovery overwrites their discover member.
  auto shared = std::make_shared<const std::pair<ServiceDiscoveryFunc, telemetry::DiscoveryDeps>>(std::move(discover),
                                                                                                   std::move(retry));
  telemetry::ServicePortProvider endpoints = [copy, shared](const lib::Context& c) {
    return runTelemetryPortDiscovery(c, *copy, shared->first, shared->second);
  };
  // The token is looked up whenever the callback is invoked, not once at setup.
  telemetry::AuthTokenProvider tokens = [copy] { return getAuthToken(*copy); };
  telemetry::ExporterShutdownFunc metrics =
      telemetry::initOTLPMetrics(rt, ctx, *resource, *tls, config.MetricConfig, endpoints, tokens);
  telemetry::ExporterShutdownFunc traces =
      telemetry::initOTLPTraces(rt, ctx, *resource, *tls, config.TraceConfig, endpoints, tokens);
  // Traces are shut down even when the metrics shutdown failed. One failure is returned as it is;
  // two are joined, one message per line.
  return telemetry::ExporterShutdownFunc([metrics, traces](const lib::Context& c) -> Error {
    Error m = metrics(c);
    Error t = traces(c);
    if (!m) return t;
    if (!t) return m;
    return errors::New(m.Message() + "\n" + t.Message());
  });
}

}  // namespace lib::wendle
