// The REST client of the IPC broker: the discovery and the single-service
// registration operations, their request builders, request editors and the
// parsing of discovery's reply by status.
// Thread-safe: a built client is only read; its calls may run concurrently
// when its doer allows it (the project's transports do).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/brokerclient/records.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"

namespace lib::brokerclient {

// Anything that sends a request and gives its response: a transport.
using HttpRequestDoer = lib::http::RoundTripper;
using RequestEditorFn = std::function<lib::Error(const lib::Context& ctx, lib::http::ClientRequest& req)>;

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  // params null: no query is sent.
  virtual lib::Result<lib::http::ClientResponse> DiscoverSidecarService(
      const lib::Context& ctx, const DiscoverSidecarServiceParams* params,
      const std::vector<RequestEditorFn>& editors = {}) = 0;
  virtual lib::Result<lib::http::ClientResponse> PutSingleSidecarServiceWithApplicationJSONCharsetUTF8Body(
      const lib::Context& ctx, const std::string& sidecar_name, const std::string& service_name,
      const ServiceRegistrationRequest& body, const std::vector<RequestEditorFn>& editors = {}) = 0;
  virtual lib::Result<lib::http::ClientResponse> PutSingleSidecarServiceWithBody(
      const lib::Context& ctx, const std::string& sidecar_name, const std::string& service_name,
      const std::string& content_type, std::string body, const std::vector<RequestEditorFn>& editors = {}) = 0;
};

class Client final : public ClientInterface {
 public:
  std::string Server;  // ends with "/" once built
  std::shared_ptr<HttpRequestDoer> Client;
  std::vector<RequestEditorFn> RequestEditors;

  lib::Result<lib::http::ClientResponse> DiscoverSidecarService(
      const lib::Context& ctx, const DiscoverSidecarServiceParams* params,
      const std::vector<RequestEditorFn>& editors = {}) override;
  lib::Result<lib::http::ClientResponse> PutSingleSidecarServiceWithApplicationJSONCharsetUTF8Body(
      const lib::Context& ctx, const std::string& sidecar_name, const std::string& service_name,
      const ServiceRegistrationRequest& body, const std::vector<RequestEditorFn>& editors = {}) override;
  lib::Result<lib::http::ClientResponse> PutSingleSidecarServiceWithBody(
      const lib::Context& ctx, const std::string& sidecar_name, const std::string& service_name,
      const std::string& content_type, std::string body, const std::vector<RequestEditorFn>& editors = {}) override;

  // The client's editors in order, then extra in order; the first failure
  // is returned.
  lib::Error applyEditors(const lib::Context& ctx, lib::http::ClientRequest& req,
                          const std::vector<RequestEditorFn>& extra) const;

 private:
  lib::Result<lib::http::ClientResponse> send(const lib::Context& ctx, lib::Result<lib::http::ClientRequest> req,
                                              const std::vector<RequestEditorFn>& editors);
};

using ClientOption = std::function<lib::Error(Client&)>;
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

lib::Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& opts = {});

// Discovery's reply: the raw body, the response, and at most one parsed body
// by status (JSON replies only).
struct DiscoverSidecarServiceResponse {
  std::string Body;
  std::optional<lib::http::ClientResponse> HTTPResponse;
  std::optional<DiscoveryResponse> ApplicationjsonCharsetUTF8200;
  std::optional<ErrorResponse> ApplicationjsonCharsetUTF8400;
  std::optional<ErrorResponse> ApplicationjsonCharsetUTF8401;
  std::optional<ErrorResponse> ApplicationjsonCharsetUTF8403;
  std::optional<ErrorResponse> ApplicationjsonCharsetUTF8404;
  std::optional<ErrorResponse> ApplicationjsonCharsetUTF8500;
  std::optional<ErrorResponse> ApplicationjsonCharsetUTF8Default;

  int StatusCode() const { return HTTPResponse ? HTTPResponse->status : 0; }
};

lib::Result<DiscoverSidecarServiceResponse> ParseDiscoverSidecarServiceResponse(lib::http::ClientResponse rsp);

class ClientWithResponses {
 public:
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : ClientInterface_(std::move(client)) {}
  lib::Result<DiscoverSidecarServiceResponse> DiscoverSidecarServiceWithResponse(
      const lib::Context& ctx, const DiscoverSidecarServiceParams* params,
      const std::vector<RequestEditorFn>& editors = {}) const;

 private:
  std::shared_ptr<ClientInterface> ClientInterface_;
};

lib::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                         const std::vector<ClientOption>& opts = {});

// Request builders: method, URL, headers and body; the context is the
// caller's.
lib::Result<lib::http::ClientRequest> NewDiscoverSidecarServiceRequest(const std::string& server,
                                                                      const DiscoverSidecarServiceParams* params);
lib::Result<lib::http::ClientRequest> NewPutSingleSidecarServiceRequestWithBody(const std::string& server,
                                                                               const std::string& sidecar_name,
                                                                               const std::string& service_name,
                                                                               const std::string& content_type,
                                                                               std::string body);
lib::Result<lib::http::ClientRequest> NewPutSingleSidecarServiceRequestWithApplicationJSONCharsetUTF8Body(
    const std::string& server, const std::string& sidecar_name, const std::string& service_name,
    const ServiceRegistrationRequest& body);

}  // namespace lib::brokerclient
