/*
 * Builds the broker's HTTP requests, sends them through a replaceable transport and sorts
 * discovery's reply into typed bodies. Each operation goes the same way: a free builder makes the
 * request from the server URL, then send adds the context, runs the editors and hands the request
 * to the transport. ClientWithResponses sits on top and parses what comes back. Failures travel as
 * Result values, so a bad URL or a failing editor ends the call before anything is sent. The
 * server URL must end with "/" for paths to resolve below it, which NewClient sees to.
 */
#include "lib/brokerclient/client.h"

#include <cstdio>
#include <map>
#include <utility>

#include "lib/errors/error.h"
#include "lib/http/curl_round_tripper.h"
#include "lib/http/percent_encode.h"

namespace lib::brokerclient {
namespace {

// Compares plain ASCII ranges, so the answer does not depend on the locale, as that of isalnum
// would.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The buffer fits "%", two hex digits and the final zero. The parameter must stay unsigned: a
// negative char would widen to an int with more than two hex digits.
void appendEscape(std::string& out, unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

// A value escaped for one path segment: the sub-delimiters a segment allows
// stay as they are.
std::string pathEscape(std::string_view s) {
  // "/" is not among the kept characters, so a name stays one segment: "a/b c" gives "a%2Fb%20c".
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

// The absolute URL of the relative reference "." + op_path resolved against
// server: the server's path keeps everything up to its last "/".
lib::Result<std::string> resolve(const std::string& server, std::string_view op_path) {
  size_t scheme_end = server.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    return errors::Errorf("parse %q: missing protocol scheme", server);
  }
  size_t path_start = server.find('/', scheme_end + 3);
  size_t cut = server.find_first_of("?#", scheme_end + 3);
  if (path_start != std::string::npos && cut != std::string::npos && cut < path_start) path_start = std::string::npos;
  std::string authority = server.substr(0, std::min(path_start, cut));
  // When cut is npos, the difference is still at least the rest of the string, and substr stops at
  // its end.
  std::string path = path_start == std::string::npos ? "/" : server.substr(path_start, cut - path_start);
  // The path starts with "/", so rfind finds one and the result keeps at least "/".
  path = path.substr(0, path.rfind('/') + 1);
  return authority + path + std::string(op_path.substr(1));  // op_path starts with "/"
}

}  // namespace

// The lambda owns a share of the doer and copies it on each use, so clients built with the same
// option share one transport.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) {
    c.Client = doer;
    return Error();
  };
}

lib::Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<ClientOption>& opts) {
  auto c = std::make_shared<brokerclient::Client>();
  c->Server = std::move(server);
  // Options run before the defaults below, so they may replace the server or the transport. The
  // first one that fails ends the build and its error is returned.
  for (const ClientOption& o : opts) {
    if (Error e = o(*c)) return e;
  }
  if (c->Server.empty() || c->Server.back() != '/') c->Server += '/';
  // A null doer passed to WithHTTPClient ends up here too and gets the default transport.
  if (c->Client == nullptr) c->Client = lib::http::NewCurlRoundTripper();
  return c;
}

lib::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                         const std::vector<ClientOption>& opts) {
  lib::Result<std::shared_ptr<Client>> c = NewClient(std::move(server), opts);
  if (!c.ok()) return c.error();
  return std::make_shared<ClientWithResponses>(*c);
}

lib::Result<lib::http::ClientRequest> NewDiscoverSidecarServiceRequest(const std::string& server,
                                                                      const DiscoverSidecarServiceParams* params) {
  lib::Result<std::string> url = resolve(server, "/v2/discover");
  if (!url.ok()) return url.error();
  if (params != nullptr) {
    // Written in sorted key order.
    std::map<std::string, std::string> query{{"sidecarName", params->SidecarName},
                                             {"serviceName", params->ServiceName}};
    // Escaping keys and values keeps a "&" or "=" in a name from splitting the query. The names
    // "agent" and "ipc" for sidecar and service give "serviceName=ipc&sidecarName=agent".
    std::string text;
    for (const auto& [k, v] : query) {
      text += (text.empty() ? "" : "&") + lib::http::QueryEscape(k) + "=" + lib::http::QueryEscape(v);
    }
    *url += "?" + text;
  }
  lib::http::ClientRequest req;
  req.method = "GET";
  req.url = std::move(*url);
  return req;
}

lib::Result<lib::http::ClientRequest> NewPutSingleSidecarServiceRequestWithBody(const std::string& server,
                                                                               const std::string& sidecar_name,
                                                                               const std::string& service_name,
                                                                               const std::string& content_type,
                                                                               std::string body) {
  // The names are escaped before they are joined, so the slashes written here are the only
  // separators.
  lib::Result<std::string> url =
      resolve(server, "/v2/registration/" + pathEscape(sidecar_name) + "/" + pathEscape(service_name));
  if (!url.ok()) return url.error();
  lib::http::ClientRequest req;
  req.method = "PUT";
  req.url = std::move(*url);
  req.body = std::move(body);
  req.headers.Add("Content-Type", content_type);
  return req;
}

// Encodes the record and leaves the rest to the builder above; the media type is fixed to match
// the encoding.
lib::Result<lib::http::ClientRequest> NewPutSingleSidecarServiceRequestWithApplicationJSONCharsetUTF8Body(
    const std::string& server, const std::string& sidecar_name, const std::string& service_name,
    const ServiceRegistrationRequest& body) {
  return NewPutSingleSidecarServiceRequestWithBody(server, sidecar_name, service_name,
                                                   "application/json;charset=UTF-8",
                                                   EncodeServiceRegistrationRequest(body));
}

Error Client::applyEditors(const lib::Context& ctx, lib::http::ClientRequest& req,
                           const std::vector<RequestEditorFn>& extra) const {
  // Editors change the request in place, so a later one sees, and may overwrite, what earlier ones
  // set; the call's own editors have the last word.
  for (const RequestEditorFn& e : RequestEditors) {
    if (Error err = e(ctx, req)) return err;
  }
  for (const RequestEditorFn& e : extra) {
    if (Error err = e(ctx, req)) return err;
  }
  return {};
}

// Takes the builder's Result as it is, so the operations can pass it on unchecked; a failed build
// is returned here before any editor runs.
lib::Result<lib::http::ClientResponse> Client::send(const lib::Context& ctx,
                                                    lib::Result<lib::http::ClientRequest> req,
                                                    const std::vector<RequestEditorFn>& editors) {
  if (!req.ok()) return req.error();
  // Set ahead of the editors, so they find the call's context in the request as well.
  req->context = ctx;
  if (Error e = applyEditors(ctx, *req, editors)) return e;
  // Inside this class Client names the transport member, not the type. It must not be null, which
  // NewClient ensures. The language allows a member of this name only while the class declares no
  // constructor.
  return Client->RoundTrip(std::move(*req));
}

lib::Result<lib::http::ClientResponse> Client::DiscoverSidecarService(const lib::Context& ctx,
                                                                      const DiscoverSidecarServiceParams* params,
                                                                      const std::vector<RequestEditorFn>& editors) {
  return send(ctx, NewDiscoverSidecarServiceRequest(Server, params), editors);
}

lib::Result<lib::http::ClientResponse> Client::PutSingleSidecarServiceWithApplicationJSONCharsetUTF8Body(
    const lib::Context& ctx, const std::string& sidecar_name, const std::string& service_name,
    const ServiceRegistrationRequest& body, const std::vector<RequestEditorFn>& editors) {
  return send(ctx,
              NewPutSingleSidecarServiceRequestWithApplicationJSONCharsetUTF8Body(Server, sidecar_name,
                                                                                  service_name, body),
              editors);
}

lib::Result<lib::http::ClientResponse> Client::PutSingleSidecarServiceWithBody(
    const lib::Context& ctx, const std::string& sidecar_name, const std::string& service_name,
    const std::string& content_type, std::string body, const std::vector<RequestEditorFn>& editors) {
  return send(ctx,
              NewPutSingleSidecarServiceRequestWithBody(Server, sidecar_name, service_name, content_type,
                                                        std::move(body)),
              editors);
}

lib::Result<DiscoverSidecarServiceResponse> ParseDiscoverSidecarServiceResponse(lib::http::ClientResponse rsp) {
  DiscoverSidecarServiceResponse out;
  // The body is copied and the header and status are read before rsp is moved into out below;
  // after the move they could no longer be relied on.
  out.Body = rsp.body;
  // A case-sensitive test, as the broker's media type is written in lower case.
  bool json = std::string_view(rsp.headers.Get("Content-Type")).find("json") != std::string_view::npos;
  int status = rsp.status;
  out.HTTPResponse = std::move(rsp);
  // A reply that is not JSON is no error here: the caller gets the status and raw body with no
  // parsed member set.
  if (!json) return out;
  if (status == 200) {
    lib::Result<DiscoveryResponse> d = DecodeDiscoveryResponse(out.Body);
    if (!d.ok()) return d.error();
    out.ApplicationjsonCharsetUTF8200 = std::move(*d);
    return out;
  }
  // Every status but 200 is read as an ErrorResponse, other 2xx codes included. If the body does
  // not decode, the decoding error replaces the whole response.
  lib::Result<ErrorResponse> e = DecodeErrorResponse(out.Body);
  if (!e.ok()) return e.error();
  switch (status) {
    case 400: out.ApplicationjsonCharsetUTF8400 = std::move(*e); break;
    case 401: out.ApplicationjsonCharsetUTF8401 = std::move(*e); break;
    case 403: out.ApplicationjsonCharsetUTF8403 = std::move(*e); break;
    case 404: out.ApplicationjsonCharsetUTF8404 = std::move(*e); break;
    case 500: out.ApplicationjsonCharsetUTF8500 = std::move(*e); break;
    // Statuses without a member of their own, such as 503, land here; the caller tells them apart
    // by StatusCode.
    default: out.ApplicationjsonCharsetUTF8Default = std::move(*e); break;
  }
  return out;
}

lib::Result<DiscoverSidecarServiceResponse> ClientWithResponses::DiscoverSidecarServiceWithResponse(
    const lib::Context& ctx, const DiscoverSidecarServiceParams* params,
    const std::vector<RequestEditorFn>& editors) const {
  // The call is allowed in a const method because only the pointer is const here, not the client
  // it points to.
  lib::Result<lib::http::ClientResponse> rsp = ClientInterface_->DiscoverSidecarService(ctx, params, editors);
  if (!rsp.ok()) return rsp.error();
  return ParseDiscoverSidecarServiceResponse(std::move(*rsp));
}

}  // namespace lib::brokerclient
