/*
 * Builds absolute URLs, turns them into requests and hands those to a round tripper, reporting an
 * answer other than 200 as an IdentityError. BuildURL makes the URL that NewRequest checks and
 * fills in, and Send passes the request on. Get and AuthorizedJSONRequestWithScheme run the last
 * two steps and then judge the status, which Send leaves to its caller. The first step that fails
 * ends the call with its error, and no state is kept between calls.
 */
#include "lib/tavrin/httpx/http_transport.h"

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/path_format.h"
#include "lib/tavrin/httpx/status_text.h"

namespace lib::tavrin::httpx {

namespace {

// scheme://host/path of a URL: no user, query or fragment.
std::string logURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return std::string(url.substr(0, scheme + 3)) + std::string(authority) + std::string(path);
}

}  // namespace

HTTPTransport::HTTPTransport(std::string scheme, std::string host, std::string port, lib::http::RoundTripperPtr client)
    : host_(std::move(host)), port_(std::move(port)), scheme_(std::move(scheme)), client_(std::move(client)) {}

HTTPTransport NewHTTPTransport(std::string scheme, std::string host, std::string port,
                               lib::http::RoundTripperPtr client) {
  return HTTPTransport(std::move(scheme), std::move(host), std::move(port), std::move(client));
}

Result<std::string> HTTPTransport::BuildURL(std::string_view path_format, const std::vector<std::string>& args) const {
  // With false, a "%s" left without an argument is an error instead of becoming literal text in
  // the URL.
  auto path = FormatPath(path_format, args, /*literal_without_args=*/false);
  if (!path.ok()) return path.error();
  std::string host = host_;
  if (!port_.empty()) host += ":" + port_;
  // The arguments are already escaped here. EscapePath keeps valid escapes, so "k 1" ends as
  // "k%201" and not "k%25201".
  std::string escaped = EscapePath(*path);
  if (!escaped.empty() && escaped.front() != '/') escaped.insert(escaped.begin(), '/');
  return scheme_ + "://" + host + escaped;
}

Result<lib::http::ClientRequest> HTTPTransport::NewRequest(const Context& ctx, std::string_view method,
                                                           std::string_view url, std::optional<std::string> body,
                                                           const Params* params) const {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || URLHost(url).empty()) {
    return errors::Errorf("parse %q: not an absolute URL", url);
  }
  lib::http::ClientRequest r;
  r.method = std::string(method);
  // Null params leave the URL as given, with its own query. Params that are present replace that
  // query, so even an empty map drops it.
  r.url = params ? WithQuery(url, EncodeParams(*params)) : std::string(url);
  r.context = ctx;
  if (body) r.body = std::move(*body);
  r.headers.Add("Accept", "application/json");
  if (std::string id = observability::contextutils::RequestIDFrom(ctx); !id.empty()) {
    r.headers.Set("X-Request-Id", id);
  }
  return r;
}

Response HTTPTransport::Send(lib::http::ClientRequest request) const {
  auto log = observability::logging::From(request.context);
  // Taken before the request is moved away, because the second log line needs it too.
  const std::string url = logURL(request.url);
  log.Info("Sending request", "url", url);
  lib::http::RoundTripperPtr via = client_ ? client_ : SharedClient().OneAttempt();
  Response response = via->RoundTrip(std::move(request));
  // A transport failure ends here without a "Request complete" line. A 503 is still a response, so
  // it is logged and returned.
  if (!response.ok()) return response;
  log.Info("Request complete", "status", StatusLine(response->status), "url", url);
  return response;
}

Result<std::string> HTTPTransport::Get(const Context& ctx, std::string_view url, const Params* params) const {
  auto request = NewRequest(ctx, "GET", url, std::nullopt, params);
  if (!request.ok()) return request.error();
  Response response = Send(std::move(*request));
  if (!response.ok()) return response.error();
  // Exactly 200 counts as success; a 204 becomes an IdentityError as well.
  if (response->status != 200) return IdentityErrorFromResponse(*response);
  return std::move(response->body);
}

Error AuthorizedJSONRequestWithScheme(const Context& ctx, const HTTPTransport& transport, std::string_view token,
                                      std::string_view scheme, std::string_view method, std::string_view url,
                                      const Params* params, const Decoder& out) {
  auto request = transport.NewRequest(ctx, method, url, std::nullopt, params);
  if (!request.ok()) return request.error();
  request->headers.Set("Authorization", std::string(scheme.empty() ? "Bearer" : scheme) + " " + std::string(token));
  Response response = transport.Send(std::move(*request));
  if (!response.ok()) return response.error();
  if (response->status != 200) return IdentityErrorFromResponse(*response);
  if (out) return out(response->body);
  return {};
}

}  // namespace lib::tavrin::httpx
