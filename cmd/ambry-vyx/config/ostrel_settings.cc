/*
 * Reads the Ostrel server's settings and the tenant database password over REST. Both public paths
 * check the plugin context, take a bearer token from its token client, build a client through
 * newClient and send GET requests that the client may repeat. Settings come back as plain text and
 * are trimmed and compared; the password comes back as JSON, which decodePasswdResponse turns into
 * a struct and parseSecretFromResponse reduces to one string. Nothing is cached between calls, so
 * a later call sees a changed password.
 */
#include "cmd/ambry-vyx/config/ostrel_settings.h"

#include "cmd/ambry-vyx/config/plain_log.h"
#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "lib/wendle/tls_config.h"

namespace ambry_vyx::config {
namespace {

using lib::errors::Errorf;
using lib::errors::New;

// Text of white space alone gives an empty view. For "  1\n" the first and last kept positions are
// both 2, so the length is 2 - 2 + 1 = 1 and the result is "1". The result points into s and must
// not outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// ssl points into ostrel rather than to a copy, and is null when the context has no SSL settings.
// A transport that cannot be created is returned as an error before any request is sent.
lib::Result<RetryingClient> newClient(const lib::wendle::OstrelContext& ostrel, const RetryPolicy& policy) {
  const lib::wendle::SSLConfiguration* ssl = ostrel.SslConfig ? &*ostrel.SslConfig : nullptr;
  lib::Result<lib::http::RoundTripperPtr> t = lib::wendle::TransportProvider{}.CreateForOstrelAPI(ssl, ostrel.Ca);
  if (!t.ok()) return t.error();
  return RetryingClient(*t, policy);
}

// A value that is not an object, a missing member and a member that is not a string all give an
// empty string, so callers cannot tell these cases apart.
std::string textMember(const lib::json::Value& v, std::string_view name) {
  const lib::json::Value* m = v.is_object() ? v.Find(name) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

// The map is built on first use and never destroyed, so the reference stays valid until the
// process ends. The names on the left are the keys GetOstrelServerConfigSettings looks its values
// up by; a name changed here must be changed there too.
const std::map<std::string, configLocation>& ostrelConfigSpec() {
  static const auto* spec = new std::map<std::string, configLocation>{
      {"AmbryDisabled", {"server", "ambry", "disabled"}},
      {"postgresDisabled", {"server", "postgres", "disabled"}},
      {"defaultAmbryType", {"server", "ambry", "defaultAmbryType"}},
  };
  return *spec;
}

// The match is case-sensitive: "True", "yes" and an empty text all count as not disabled.
bool isDisabledText(std::string_view value) { return value == "true" || value == "1"; }

lib::Result<std::string> fetchOstrelConfSetting(const lib::Context& ctx, const RetryingClient& client,
                                                const std::string& api_endpoint, const std::string& token,
                                                const configLocation& loc) {
  lib::http::ClientRequest req;
  req.method = "GET";
  // For "postgresDisabled" the path after the endpoint is
  // /services/properties/server/postgres/disabled.
  req.url = lib::format::Sprintf("%s/services/properties/%s/%s/%s", api_endpoint, loc.file, loc.stanza, loc.key);
  req.context = ctx;
  req.headers.Set("Authorization", "Bearer " + token);
  lib::Result<lib::http::ClientResponse> rsp = client.Do(req);
  if (!rsp.ok()) return Errorf("failed to execute request: %w", rsp.error());
  // The client has already retried 429 and most 5xx answers and turned them into errors, so what
  // arrives here is a final answer such as 401 or 404.
  if (rsp->status != 200) {
    return Errorf("received non-OK status code=%d for file=%s, stanza=%s, setting=%s", rsp->status, loc.file,
                  loc.stanza, loc.key);
  }
  // isDisabledText compares exactly, so an answer of "1\n" would read as not disabled if the line
  // feed stayed on.
  return std::string(trimSpace(rsp->body));
}

lib::Result<ostrelConfigSettings> GetOstrelServerConfigSettings(const lib::Context& ctx,
                                                                const lib::wendle::PluginContext& pc,
                                                                const RetryPolicy& policy) {
  if (!pc.Context.OstrelContext) return New("ostrel context is missing in plugin context");
  const lib::wendle::OstrelContext& ostrel = *pc.Context.OstrelContext;
  if (pc.OstrelTokenClient == nullptr) {
    return Errorf("failed to get access token for getting Ostrel Server config settings: %w",
                  New("no token client in plugin context"));
  }
  // One token and one client serve the whole loop below; the token is not renewed between
  // settings.
  lib::Result<std::string> token = pc.OstrelTokenClient->GetAccessToken();
  if (!token.ok()) {
    return Errorf("failed to get access token for getting Ostrel Server config settings: %w", token.error());
  }
  if (ostrel.ApiEndpoint.empty()) return New("ostrel API endpoint is missing");
  if (token->empty()) return New("session token is missing in plugin context");
  lib::Result<RetryingClient> client = newClient(ostrel, policy);
  if (!client.ok()) return client.error();
  std::map<std::string, std::string> values;
  // The first setting that cannot be read ends the call with its error, so a caller never gets a
  // partly filled result. The map's order decides the request order: "AmbryDisabled",
  // "defaultAmbryType", "postgresDisabled".
  for (const auto& [name, loc] : ostrelConfigSpec()) {
    lib::Result<std::string> v = fetchOstrelConfSetting(ctx, *client, ostrel.ApiEndpoint, *token, loc);
    if (!v.ok()) {
      PlainLogf("Failed to get Ostrel config setting, file=%s, stanza=%s, key=%s, error=%s", loc.file, loc.stanza,
                loc.key, v.error().Message());
      return v.error();
    }
    values[name] = *v;
  }
  ostrelConfigSettings s;
  // operator[] would add an empty string for a name the spec lacks, and that would silently read
  // as not disabled.
  s.AmbryDisabled = isDisabledText(values["AmbryDisabled"]);
  s.PostgresDisabled = isDisabledText(values["postgresDisabled"]);
  s.DefaultAmbryType = values["defaultAmbryType"];
  return s;
}

// Absent or null "messages" and "entry" leave their lists empty, while any other type that is not
// a list is an error. Elements are read leniently: one that is not an object still adds an item
// with empty texts, which keeps the positions that parseSecretFromResponse relies on.
lib::Result<passwdJsonResponse> decodePasswdResponse(std::string_view body) {
  passwdJsonResponse r;
  lib::Result<lib::json::Value> v = lib::json::Parse(body);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return New("json: cannot unmarshal " + std::string(lib::json::TypeName(v->type())) +
                                  " into the password response");
  if (const lib::json::Value* m = v->Find("messages"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return New("json: \"messages\" is not a list");
    for (const lib::json::Value& e : m->as_array()) r.messages.push_back({textMember(e, "type"), textMember(e, "text")});
  }
  if (const lib::json::Value* es = v->Find("entry"); es != nullptr && !es->is_null()) {
    if (!es->is_array()) return New("json: \"entry\" is not a list");
    for (const lib::json::Value& e : es->as_array()) {
      passwdJsonResponse::Entry entry{textMember(e, "name"), std::nullopt};
      const lib::json::Value* content = e.is_object() ? e.Find("content") : nullptr;
      const lib::json::Value* pw = content != nullptr && content->is_object() ? content->Find("clear_password") : nullptr;
      // Left unset unless the member is a string, so that a missing password stays distinct from
      // an empty one.
      if (pw != nullptr && pw->is_string()) entry.clear_password = std::string(pw->as_string());
      r.entry.push_back(std::move(entry));
    }
  }
  return r;
}

// Only the first message and the first entry count. A leading "ERROR" message wins even when an
// entry is present; messages of other types are ignored. An empty clear_password string is
// returned as a success.
lib::Result<std::string> parseSecretFromResponse(const passwdJsonResponse& r) {
  if (!r.messages.empty() && r.messages[0].type == "ERROR") {
    return Errorf("Failed to fetch passwd. error: %s", r.messages[0].text);
  }
  if (!r.entry.empty()) {
    if (!r.entry[0].clear_password) return New("Secret is missing");
    return *r.entry[0].clear_password;
  }
  return New("Passwd response entry is missing");
}

// Used at start and again by the refresher that setVyxServiceConfig registers. Each call asks the
// token client anew, so a refresh does not depend on the token used at start.
lib::Result<std::string> getVyxTenantDbPassword(const lib::Context& ctx, const lib::wendle::PluginContext& pc,
                                                const RetryPolicy& policy) {
  if (!pc.Context.OstrelContext) return New("ostrel context is missing in plugin context");
  const lib::wendle::OstrelContext& ostrel = *pc.Context.OstrelContext;
  lib::http::ClientRequest req;
  req.method = "GET";
  req.url = lib::format::Sprintf("%s/servicesNS/nobody/system/storage/passwords/postgres:%s?output_mode=json",
                                 ostrel.ApiEndpoint, kVyxDbUser);
  req.context = ctx;
  if (pc.OstrelTokenClient == nullptr) return Errorf("Failed to get access token error=%w", New("no token client"));
  lib::Result<std::string> token = pc.OstrelTokenClient->GetAccessToken();
  if (!token.ok()) return Errorf("Failed to get access token error=%w", token.error());
  req.headers.Set("Authorization", "Bearer " + *token);
  lib::Result<RetryingClient> client = newClient(ostrel, policy);
  if (!client.ok()) return Errorf("Failed to get the password response after %d tries. error=%w", policy.maxRetries,
                                  client.error());
  lib::Result<lib::http::ClientResponse> rsp = client->Do(req);
  if (!rsp.ok()) {
    return Errorf("Failed to get the password response after %d tries. error=%w", policy.maxRetries, rsp.error());
  }
  if (rsp->status != 200) return Errorf("HTTP request failed, response code=%d", rsp->status);
  passwdJsonResponse parsed;
  // An empty body skips the JSON parser and leaves parsed without entries, so the caller is told
  // "Passwd response entry is missing" rather than given a syntax error.
  if (!rsp->body.empty()) {
    lib::Result<passwdJsonResponse> p = decodePasswdResponse(rsp->body);
    if (!p.ok()) return Errorf("Failed to parse response body, error=%w", p.error());
    parsed = std::move(*p);
  }
  lib::Result<std::string> pw = parseSecretFromResponse(parsed);
  if (!pw.ok()) return Errorf("Failed to parse the password, error=%w", pw.error());
  return pw;
}

}  // namespace ambry_vyx::config
