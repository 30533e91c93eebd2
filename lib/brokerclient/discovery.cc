/*
 * Finds a sidecar's service by asking the IPC broker on the loopback address. ServiceDiscovery
 * gets the shared client from a BrokerClientOnce, fetches a token for the caller's plugin context
 * and lets brokerClient make the call. The reply is then checked in steps: transport, HTTP status,
 * JSON, the success flag and the required members. The client and its transport outlive the call,
 * while the token travels only with the single request.
 */
#include "lib/brokerclient/discovery.h"

#include "lib/errors/error.h"
#include "lib/format/format.h"
#include "lib/json/value.h"
#include "lib/wendle/tls_config.h"
#include "lib/wendle/token_service.h"

namespace lib::brokerclient {
namespace {

// Bounds every call, connection to the last byte of the reply, by a limit.
class limitedDoer final : public lib::http::RoundTripper {
 public:
  limitedDoer(lib::http::RoundTripperPtr next, std::chrono::nanoseconds limit)
      : next_(std::move(next)), limit_(limit) {}
  lib::Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    auto [ctx, cancel] = lib::WithTimeout(request.context, limit_);
    // The transport takes its deadline from the request, so the limited context has to replace the
    // caller's before the request is moved on.
    request.context = ctx;
    lib::Result<lib::http::ClientResponse> rsp = next_->RoundTrip(std::move(request));
    // Must come after RoundTrip has returned; cancelling earlier would end the call in progress.
    cancel();
    return rsp;
  }

 private:
  const lib::http::RoundTripperPtr next_;
  const std::chrono::nanoseconds limit_;
};

// Runs once per BrokerClientOnce. The transport is made first, so its error is the one reported
// when the broker configuration is missing as well.
lib::Result<std::shared_ptr<const brokerClient>> build(const lib::wendle::PluginContext& pc) {
  lib::Result<lib::http::RoundTripperPtr> transport = lib::wendle::DataPlaneTLSClientTransport(pc);
  if (!transport.ok()) return transport.error();
  if (pc.ipcBrokerClientConfig == nullptr) {
    return errors::New("the pluginContext did not receive IPCBrokerClientConfig from the supervisor");
  }
  auto doer = std::make_shared<limitedDoer>(*transport, defaultIPCBrokerClientTimeout);
  std::string server = lib::format::Sprintf("https://127.0.0.1:%d", pc.ipcBrokerClientConfig->Port);
  lib::Result<std::shared_ptr<ClientWithResponses>> c = NewClientWithResponses(server, {WithHTTPClient(doer)});
  if (!c.ok()) return c.error();
  return std::make_shared<const brokerClient>(*c);
}

}  // namespace

std::string ServiceInfo::ToJSON() const {
  std::string out = "{";
  auto text = [&out](std::string_view name, std::string_view value) {
    // A size above 1 means that something follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    lib::json::AppendQuoted(out, name);
    out += ':';
    lib::json::AppendQuoted(out, value);
  };
  // These three are written even when empty. That is why the parameters and the port below can
  // start with a comma without a test.
  text("serviceLocation", ServiceLocation);
  text("serviceName", ServiceName);
  text("sidecarName", SidecarName);
  if (!ApiForm.empty()) text("apiForm", ApiForm);
  if (!Parameters.empty()) {
    out += ",\"parameters\":{";
    bool first = true;
    for (const auto& [k, v] : Parameters) {
      out += first ? "" : ",";
      first = false;
      lib::json::AppendQuoted(out, k);
      out += ':';
      lib::json::AppendQuoted(out, v);
    }
    out += '}';
  }
  // Port 0 stands for no port, so a broker reply with port 0 and one without a port print alike.
  if (Port != 0) out += ",\"port\":" + std::to_string(Port);
  if (!Protocol.empty()) text("protocol", Protocol);
  if (!Transport.empty()) text("transport", Transport);
  return out + "}";
}

lib::Result<ServiceInfo> readDiscoveryResponse(const DiscoveryResponse& r) {
  // A missing flag and a false one are kept apart: the first is a malformed reply, the second the
  // broker's answer that it found nothing.
  if (!r.Success) return errors::New("nil `success` status received");
  if (!*r.Success) return errors::New("`success=false` status received, service not found by the IPC Broker");
  ServiceInfo info;
  // Absent optional members keep the defaults of ServiceInfo: empty, or 0 for the port.
  if (r.ApiForm) info.ApiForm = *r.ApiForm;
  if (r.Parameters) info.Parameters = *r.Parameters;
  if (r.Port) info.Port = *r.Port;
  if (r.Protocol) info.Protocol = *r.Protocol;
  if (r.Transport) info.Transport = *r.Transport;
  // For the three required members only presence is tested; an empty string passes. An error
  // return drops what was filled in so far.
  if (!r.ServiceName) return errors::New("nil `ServiceName value received");
  info.ServiceName = *r.ServiceName;
  if (!r.SidecarName) return errors::New("nil `SidecarName value received");
  info.SidecarName = *r.SidecarName;
  if (!r.ServiceLocation) return errors::New("nil `ServiceLocation value received");
  info.ServiceLocation = *r.ServiceLocation;
  return info;
}

lib::Result<ServiceInfo> brokerClient::discoverService(const lib::Context& ctx, const std::string& sidecar_name,
                                                       const std::string& service_name,
                                                       const std::string& token) const {
  // Filled by position: swapping the two names would still compile and would query the wrong pair.
  DiscoverSidecarServiceParams params{sidecar_name, service_name};
  // The token is captured by reference, which holds because the editor is used only during the
  // call below. Passing it per call keeps the token out of the shared client.
  RequestEditorFn bearer = [&token](const lib::Context&, lib::http::ClientRequest& req) {
    req.headers.Set("Authorization", "Bearer " + token);
    return Error();
  };
  lib::Result<DiscoverSidecarServiceResponse> rsp = client_->DiscoverSidecarServiceWithResponse(ctx, &params, {bearer});
  // Errors from parsing arrive here too, such as a JSON body that does not decode.
  if (!rsp.ok()) return errors::Errorf("IPC Broker client error, IPC Broker may be down or unreachable: %w", rsp.error());
  if (rsp->StatusCode() != 200) {
    return errors::Errorf(
        "IPC Broker request error: expected HTTP 200 but received %d for sidecar %s and service %s, response "
        "message: %s",
        rsp->StatusCode(), sidecar_name, service_name, rsp->Body);
  }
  // With status 200 the parsed body is absent only if the Content-Type did not name JSON.
  lib::Result<ServiceInfo> info = rsp->ApplicationjsonCharsetUTF8200
                                      ? readDiscoveryResponse(*rsp->ApplicationjsonCharsetUTF8200)
                                      : lib::Result<ServiceInfo>(errors::New("reply is not JSON"));
  if (!info.ok()) {
    return errors::Errorf("error processing response for discovery request on sidecar %s and service %s: %w",
                          sidecar_name, service_name, info.error());
  }
  return info;
}

lib::Result<std::shared_ptr<const brokerClient>> BrokerClientOnce::Get(const lib::wendle::PluginContext& pc) {
  // The first caller's context decides the client; later contexts are not looked at. A build error
  // is kept and returned to every later call, with no second attempt.
  std::call_once(once_, [&] {
    lib::Result<std::shared_ptr<const brokerClient>> c = build(pc);
    if (c.ok()) {
      client_ = *c;
    } else {
      err_ = c.error();
    }
  });
  // Reading without a lock is sound: call_once returns only after the build is done, and nothing
  // writes these members afterwards.
  if (err_) return err_;
  return client_;
}

namespace {
BrokerClientOnce& processOnce() {
  // Never deleted, so no destructor runs at exit while another thread may still be using the
  // client.
  static BrokerClientOnce* once = new BrokerClientOnce();  // lives until the process ends
  return *once;
}
}  // namespace

lib::Result<std::shared_ptr<const brokerClient>> getBrokerClient(const lib::wendle::PluginContext& pc) {
  return processOnce().Get(pc);
}

lib::Result<ServiceInfo> ServiceDiscovery(const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                          const std::string& sidecar_name, const std::string& service_name,
                                          BrokerClientOnce& once) {
  lib::Result<std::shared_ptr<const brokerClient>> c = once.Get(pc);
  if (!c.ok()) return c.error();
  // Fetched on each call from this caller's context, unlike the client, and only once a client
  // exists.
  lib::Result<std::string> token = lib::wendle::getSessionOrAccessToken(pc);
  if (!token.ok()) return errors::Errorf("cannot acquire auth token for IPC Broker communication: %w", token.error());
  return (*c)->discoverService(ctx, sidecar_name, service_name, *token);
}

lib::Result<ServiceInfo> ServiceDiscovery(const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                          const std::string& sidecar_name, const std::string& service_name) {
  return ServiceDiscovery(ctx, pc, sidecar_name, service_name, processOnce());
}

}  // namespace lib::brokerclient
