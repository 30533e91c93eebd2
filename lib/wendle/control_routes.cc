/*
 * Maps request paths to calls on the plugin and turns their outcome into HTTP answers. The
 * function from NewControlRoutes picks a ControlHandler method by path; that method finds the
 * plugin's interface with dynamic_cast, and for updates it reads and decodes the body before the
 * call. A missing update interface answers 405, an unusable body 400 and an error from the plugin
 * 500. Helpers that return nothing after a failure have already written the answer, so their
 * callers just return.
 */
#include "lib/wendle/control_routes.h"

#include "lib/http/request.h"
#include "lib/json/value.h"
#include "lib/wendle/detail/decode.h"

namespace lib::wendle {

namespace http = lib::http;
namespace json = lib::json;

namespace {

// Both strings are quoted with escapes, so a message such as warming "up" stays valid JSON.
std::string encodeStatus(const RuntimeStatus& s) {
  std::string out = "{\"healthStatus\":";
  json::AppendQuoted(out, s.HealthStatus);
  out += ",\"message\":";
  json::AppendQuoted(out, s.Message);
  out += '}';
  return out;
}

// The whole body, or an answer 400 and nothing.
std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r) {
  // A request without a body counts as an empty text, which the decoder then judges.
  if (r.body == nullptr) return std::string();
  Result<std::string> body = http::ReadAll(*r.body);
  if (!body.ok()) {
    WriteErrorAnswer(w, 400, body.error().Message());
    return std::nullopt;
  }
  return std::move(*body);
}

void answerCall(http::ResponseWriter& w, const Error& err, int success) {
  if (err) return WriteErrorAnswer(w, 500, err.Message());
  w.WriteHeader(success);
}

}  // namespace

void WriteErrorAnswer(http::ResponseWriter& w, int status, std::string_view message) {
  // Headers must be settled before WriteHeader. A length or content type set earlier for another
  // body would not fit this text, so the one is removed and the other replaced.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void MethodNotAllowed(http::ResponseWriter& w, http::Request&) { w.WriteHeader(405); }

Result<PackageSettings> DecodePackageSettings(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  // A null document passes here, as an empty object does.
  if (!v->is_object() && !v->is_null()) {
    return errors::Errorf("json: cannot decode %s into the package settings", json::TypeName(v->type()));
  }
  PackageSettings s;
  detail::ObjectReader r(*v, "");
  r.FreeObject("secrets", s.Secrets);
  r.FreeObject("settings", s.Settings);
  // One check after both reads is enough, since the reader holds on to the error.
  if (r.err()) return r.err();
  return s;
}

void ControlHandler::health(http::ResponseWriter& w, http::Request&) const {
  // Asked first, so a plugin with both health interfaces is served by the one that reports a
  // status.
  if (auto* hs = dynamic_cast<HealthCheckWithStatus*>(p.get())) {
    RuntimeStatus status;
    if (Error err = hs->CheckHealth(ctx, status)) return WriteErrorAnswer(w, 500, err.Message());
    if (status.HealthStatus.empty()) status.HealthStatus = kHealthy;
    const std::string body = encodeStatus(status);
    w.Header().Set("Content-Type", "application/json");
    // The JSON becomes the text of an error answer: the content type turns into text/plain and a
    // line feed is added.
    if (status.HealthStatus == kUnhealthy) return WriteErrorAnswer(w, 500, body);
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  // A plugin without any health interface falls through to 204 and so counts as healthy.
  if (auto* h = dynamic_cast<HealthCheck*>(p.get())) {
    if (Error err = h->CheckHealth(ctx)) return WriteErrorAnswer(w, 500, err.Message());
  }
  w.WriteHeader(204);
}

void ControlHandler::updateSettings(http::ResponseWriter& w, http::Request& r) const {
  auto* u = dynamic_cast<SettingsUpdater*>(p.get());
  if (u == nullptr) return w.WriteHeader(405);
  std::optional<std::string> body = readBody(w, r);
  if (!body) return;
  Result<PackageSettings> settings = DecodePackageSettings(*body);
  if (!settings.ok()) return WriteErrorAnswer(w, 400, settings.error().Message());
  answerCall(w, u->UpdateSettings(ctx, *settings), 204);
}

void ControlHandler::updateToken(http::ResponseWriter& w, http::Request& r) const {
  auto* u = dynamic_cast<TokenUpdater*>(p.get());
  if (u == nullptr) return w.WriteHeader(405);
  std::optional<std::string> body = readBody(w, r);
  if (!body) return;
  Result<Token> token = DecodeToken(*body);
  if (!token.ok()) return WriteErrorAnswer(w, 400, token.error().Message());
  answerCall(w, u->UpdateToken(ctx, *token), 204);
}

void ControlHandler::updateFlavorAssignment(http::ResponseWriter& w, http::Request& r) const {
  auto* u = dynamic_cast<FlavorAssignmentUpdater*>(p.get());
  if (u == nullptr) return w.WriteHeader(405);
  std::optional<std::string> body = readBody(w, r);
  if (!body) return;
  Result<std::optional<FlavorAssignment>> fa = DecodeFlavorAssignment(*body);
  if (!fa.ok()) return WriteErrorAnswer(w, 400, fa.error().Message());
  // A null document reaches the plugin as a null pointer. Otherwise the pointer refers to the
  // local fa and is valid only during the call.
  answerCall(w, u->UpdateFlavorAssignment(ctx, fa->has_value() ? &**fa : nullptr), 202);
}

http::HandlerFunc NewControlRoutes(ControlHandler h, http::HandlerFunc metrics, http::HandlerFunc proxy,
                                   http::HandlerFunc data_endpoint) {
  // Filled in once here, so the routes can call both without a check. An empty metrics function is
  // handled per request.
  if (!proxy) proxy = MethodNotAllowed;
  if (!data_endpoint) data_endpoint = MethodNotAllowed;
  return [h = std::move(h), metrics = std::move(metrics), proxy = std::move(proxy),
          data_endpoint = std::move(data_endpoint)](http::ResponseWriter& w, http::Request& r) {
    const std::string_view path = r.Path();
    if (path == "/v1/metrics") {
      if (metrics) return metrics(w, r);
      return MethodNotAllowed(w, r);
    }
    if (path == "/v1/health") return h.health(w, r);
    if (path == "/v1/settings") return h.updateSettings(w, r);
    if (path == "/v1/token") return h.updateToken(w, r);
    // The slash is part of the prefix, so "/v1/proxy/a" matches but "/v1/proxyfoo" gets 404.
    if (path == "/v1/proxy" || path.starts_with("/v1/proxy/")) return proxy(w, r);
    if (path == "/v1/data-endpoint") return data_endpoint(w, r);
    if (path == "/v1/flavor-assignment") return h.updateFlavorAssignment(w, r);
    WriteErrorAnswer(w, 404, "404 page not found");
  };
}

}  // namespace lib::wendle
