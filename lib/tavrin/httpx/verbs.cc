/*
 * Builds HTTP requests, sends them through a retrying client and turns the answers into results or
 * errors. A verb assembles its request with newRequest, and send checks the URL and picks the
 * client before doAndObserveRequest runs the exchange under a span, a log entry and a duration
 * sample. The JSON helpers wrap the verbs and hand the response to doJSONRequest, which judges the
 * status and then runs the decoder. The only state kept here between calls is the user agent text,
 * built once.
 */
#include "lib/tavrin/httpx/verbs.h"

#include <chrono>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/tracing/tracer.h"
#include "lib/tavrin/httpx/client_metrics.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/sanitize.h"

#ifndef TAVRIN_CLIENT_VERSION
#define TAVRIN_CLIENT_VERSION ""
#endif

namespace lib::tavrin::httpx {

namespace logging = lib::observability::logging;
namespace contextutils = lib::observability::contextutils;

std::string UserAgentFor(std::string_view version) {
  // Only one "v" goes: "v1.2.0" gives "trova/client-1.2.0", while "vv1" gives "trova/client-v1".
  if (version.starts_with('v')) version.remove_prefix(1);
  return "trova/client-" + std::string(version);
}

const std::string& defaultUserAgent() {
  // A function-local static is initialised once even under concurrent first calls, so the returned
  // reference stays valid for later callers.
  static const std::string agent = UserAgentFor(TAVRIN_CLIENT_VERSION);
  return agent;
}

namespace {

Client& clientOf(Client* via) { return via ? *via : SharedClient(); }

// Fills in what the verbs have in common; the body and its Content-Type are left to the caller,
// since GET and DELETE have neither.
lib::http::ClientRequest newRequest(const Context& ctx, std::string_view method, std::string url,
                                    std::string_view token) {
  lib::http::ClientRequest r;
  r.method = std::string(method);
  r.url = std::move(url);
  r.context = ctx;
  // With an empty token the header is left out altogether, not sent as "Bearer " with nothing
  // after it.
  if (!token.empty()) r.headers.Add("Authorization", "Bearer " + std::string(token));
  r.headers.Add("Accept", "application/json");
  r.headers.Set("User-Agent", defaultUserAgent());
  if (std::string id = contextutils::RequestIDFrom(ctx); !id.empty()) r.headers.Set("X-Request-Id", id);
  return r;
}

// An absolute http or https URL with a host: what can be sent.
Error checkURL(std::string_view url) {
  auto scheme = url.find("://");
  // A position of 0 means there is nothing before "://", as in "://host/x", and is refused like a
  // URL without the separator.
  if (scheme == std::string_view::npos || scheme == 0) return errors::Errorf("parse %q: missing protocol scheme", url);
  if (URLHost(url).empty()) return errors::Errorf("parse %q: missing host", url);
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x21 and be refused. As written they pass, while control characters, the space (0x20)
  // and DEL (0x7F) fail, so no line break can reach the request through the URL.
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7F) return errors::Errorf("parse %q: invalid character in URL", url);
  }
  return {};
}

Response send(Client* via, lib::http::ClientRequest request) {
  // A refused URL returns before doAndObserveRequest, so it leaves no span, no completion entry
  // and no duration sample.
  if (Error e = checkURL(request.url)) return e;
  return doAndObserveRequest(clientOf(via), std::move(request));
}

// The common path of POST, PUT and PATCH. The "Request" entry is written before the URL is
// checked, so it appears even for a request that is then refused, and it shows url as given,
// without the encoded params.
Response sendData(const Context& ctx, std::string_view method, std::string_view url, std::string_view token,
                  const lib::json::Value& body, const Params* params, Client* via, BodyLog body_log) {
  if (body_log == BodyLog::kNone) {
    logging::From(ctx).Info("Request", "method", method, "url", url);
  } else {
    // Only the log gets the sanitised value; the request below carries the full body.
    logging::From(ctx).Info("Request", "method", method, "url", url, "body", sanitizeContent(body));
  }
  std::string target(url);
  // Null params keep the query already in url, unlike Get, where null params drop it.
  if (params != nullptr) target = WithQuery(url, EncodeParams(*params));
  auto r = newRequest(ctx, method, std::move(target), token);
  r.body = Encode(body);
  r.headers.Add("Content-Type", "application/json");
  return send(via, std::move(r));
}

// Query values as a JSON object of value lists, for the log; null when absent.
lib::json::Value paramsJSON(const Params* params) {
  if (params == nullptr) return {};
  lib::json::Value out = lib::json::Object();
  for (const auto& [name, values] : *params) {
    lib::json::Array list;
    for (const auto& v : values) list.push_back(lib::json::Value(v));
    // Each name maps to a list even for a single value: name "a" with values "1" and "2" becomes
    // {"a":["1","2"]}, and with "1" alone {"a":["1"]}.
    out.Set(name, lib::json::Value(std::move(list)));
  }
  return out;
}

bool accepted(int status, const std::vector<int>& codes) {
  // An empty list means the whole 2xx range, not "accept nothing"; with {200}, a 201 is refused.
  if (codes.empty()) return status >= 200 && status <= 299;
  for (int c : codes) {
    if (c == status) return true;
  }
  return false;
}

// The order is fixed: a failed send has no response to look at, and the body of a refused status
// goes to the error and not to the decoder.
Error doJSONRequest(Response response, const std::vector<int>& codes, const Decoder* out) {
  if (!response.ok()) return response.error();
  if (!accepted(response->status, codes)) return IdentityErrorFromResponse(*response);
  // A null out (PATCH, DELETE) and an empty function both mean that the body is ignored; calling
  // an empty std::function would throw. A 204 has no body, so a parsing decoder would fail on a
  // successful call.
  if (out != nullptr && *out && response->status != 204) return (*out)(response->body);
  return {};
}

}  // namespace

Response doAndObserveRequest(Client& client, lib::http::ClientRequest request) {
  const std::string operation = contextutils::ClientOperationIDFrom(request.context);
  // One span over every attempt and wait; each attempt's spans sit beneath it.
  auto [span, ctx] = lib::observability::tracing::StartSpanFromContext(request.context, operation, client.tracer());
  // Finishing in a destructor ends the span on every way out, after the log entry and metric
  // below. It is declared after span, so it is destroyed first, while the span still exists.
  struct FinishSpan {
    lib::observability::tracing::Span& span;
    ~FinishSpan() { span.Finish(); }
  } finish{*span};
  // The request must carry the new context, or the spans of the attempts would not sit beneath
  // this one.
  request.context = ctx;
  // Method and host are copied now because the request is moved into Do and must not be read
  // afterwards.
  const std::string method = request.method;
  const std::string host = URLHost(request.url);
  // A steady clock keeps adjustments of the wall clock out of the duration, which covers all
  // attempts and the waits between them.
  const auto start = std::chrono::steady_clock::now();
  Response response = client.retrying().Do(std::move(request));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // No response: status 0, and the failure beside it.
  const int status = response.ok() ? response->status : 0;
  const std::string response_id = response.ok() ? std::string(response->headers.Get("x-request-id")) : "";
  auto log = logging::From(ctx);
  if (response.ok()) {
    log.Info("Tavrin request completed", "durationMS", elapsed * 1000, "clientOperation", operation, "method", method,
             "authHost", host, "statusCode", status, "responseRequestID", response_id);
  } else {
    log.Info("Tavrin request completed", "durationMS", elapsed * 1000, "clientOperation", operation, "method", method,
             "authHost", host, "statusCode", status, "responseRequestID", response_id, "error", response.error());
  }
  // The metric is in seconds and the log entry in milliseconds: a call of 0.25 s is observed as
  // 0.25 and logged as 250. Exchanges without a response are observed too, under the same labels,
  // as no label holds the status.
  Metrics().requestDuration->WithLabelValues({operation, method, host}).Observe(elapsed);
  return response;
}

Response Get(const Context& ctx, std::string_view url, std::string_view token, const Params* params, Client* via) {
  logging::From(ctx).Info("Request", "method", "GET", "url", url, "params", paramsJSON(params));
  return send(via, newRequest(ctx, "GET", WithQuery(url, params ? EncodeParams(*params) : ""), token));
}

Response Post(const Context& ctx, std::string_view url, std::string_view token, const lib::json::Value& body,
              const Params* params, Client* via, BodyLog body_log) {
  return sendData(ctx, "POST", url, token, body, params, via, body_log);
}

Response Put(const Context& ctx, std::string_view url, std::string_view token, const lib::json::Value& body,
             Client* via, BodyLog body_log) {
  return sendData(ctx, "PUT", url, token, body, nullptr, via, body_log);
}

Response Patch(const Context& ctx, std::string_view url, std::string_view token, const lib::json::Value& body,
               Client* via, BodyLog body_log) {
  return sendData(ctx, "PATCH", url, token, body, nullptr, via, body_log);
}

Response Delete(const Context& ctx, std::string_view url, std::string_view token, Client* via) {
  logging::From(ctx).Info("Request", "method", "DELETE", "url", url);
  return send(via, newRequest(ctx, "DELETE", std::string(url), token));
}

Response FormPost(const Context& ctx, std::string_view url, std::string_view token, const Params& data,
                  Client* via) {
  // The query of url is kept as it is, since data travels in the body.
  auto r = newRequest(ctx, "POST", std::string(url), token);
  r.body = EncodeParams(data);
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  return send(via, std::move(r));
}

Decoder Into(lib::json::Value& out) {
  // The decoder holds a reference, so out must outlive it. A parse failure returns before the
  // assignment and leaves out as it was.
  return [&out](std::string_view body) -> Error {
    auto parsed = lib::json::Parse(body);
    if (!parsed.ok()) return parsed.error();
    out = std::move(*parsed);
    return {};
  };
}

Error GetJSON(const Context& ctx, std::string_view token, std::string_view url, const Params* params,
              const Decoder& out, Client* via) {
  // Only 200 counts as success: a 201 or 204 comes back as an IdentityError.
  return doJSONRequest(Get(ctx, url, token, params, via), {200}, &out);
}

Error PostJSON(const Context& ctx, std::string_view token, std::string_view url, const lib::json::Value& body,
               const Decoder& out, const Params* params, int status, Client* via, BodyLog body_log) {
  // Exactly one status is accepted. If it is 204, the call succeeds without running out.
  return doJSONRequest(Post(ctx, url, token, body, params, via, body_log), {status}, &out);
}

Error PutJSON(const Context& ctx, std::string_view token, std::string_view url, const lib::json::Value& body,
              const Decoder& out, std::vector<int> codes, Client* via, BodyLog body_log) {
  // The default is filled in here because doJSONRequest would read an empty list as 200..299 and
  // so let a 201 through.
  if (codes.empty()) codes = {200, 204};
  return doJSONRequest(Put(ctx, url, token, body, via, body_log), codes, &out);
}

Error PatchJSON(const Context& ctx, std::string_view token, std::string_view url, const lib::json::Value& body,
                std::vector<int> codes, Client* via, BodyLog body_log) {
  // An empty codes is passed on unchanged and so accepts 200..299; the null decoder means that an
  // accepted answer's body is ignored.
  return doJSONRequest(Patch(ctx, url, token, body, via, body_log), codes, nullptr);
}

Error DeleteExpect(const Context& ctx, std::string_view token, std::string_view url, std::vector<int> codes,
                   Client* via) {
  return doJSONRequest(Delete(ctx, url, token, via), codes, nullptr);
}

Error FormPostJSON(const Context& ctx, std::string_view token, std::string_view url, const Params& data,
                   const Decoder& out, int status, Client* via) {
  // Like PostJSON, this takes one exact status, but the body is form data and no "Request" entry
  // is written.
  return doJSONRequest(FormPost(ctx, url, token, data, via), {status}, &out);
}

}  // namespace lib::tavrin::httpx
