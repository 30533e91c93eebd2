/*
 * Asks a daemon's management endpoint what a token may do and which keys sign its tokens.
 * Authorize sends one eval-context question and, when the daemon answers that its policies are
 * disabled, fetches the token's current context and decides from its capability list. Both token
 * paths take their method and path from the endpoint table and pass checkTLS before anything is
 * sent. Current contexts may come from an optional cache, while signing keys go through one cache
 * shared by all clients of the process.
 */
#include "lib/tavrin/identity/ostreld/client.h"

#include <array>

#include "lib/http/headers.h"
#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/identity_error.h"

namespace lib::tavrin::identity::ostreld {

namespace json = lib::json;

namespace {

// EndpointOf indexes this table with the enum value, so the rows must keep the order of
// EndpointID: kCurrentContext is 2 and must stay the third row.
constexpr std::array kEndpoints{
    Endpoint{EndpointID::kTokensKeys, "tokens-keys", "GET", "/services/authorization/tokens-keys", false,
             Authorization::kNone, 200},
    Endpoint{EndpointID::kEvalContext, "eval-context", "POST", "/services/authorization/eval-context", true,
             Authorization::kBearer, 200},
    Endpoint{EndpointID::kCurrentContext, "current-context", "GET", "/services/authentication/current-context", false,
             Authorization::kScheme, 200},
};

// One shared object for all callers. EvalContext copies it before adding its own field;
// fetchCurrentContext passes its address as the query.
const httpx::Params& outputMode() {
  static const httpx::Params p{{"output_mode", {"json"}}};
  return p;
}

Error typeError(const json::Value& v, std::string_view want) {
  return errors::Errorf("json: cannot read %s as %s", json::TypeName(v.type()), want);
}

// On failure out may hold the texts read before the bad element, so callers should read into a
// local list and drop it on error.
Error readTexts(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return typeError(v, "a list of texts");
  out.clear();
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return typeError(e, "a text");
    out.emplace_back(e.as_string());
  }
  return {};
}

// A missing member and one that is not a text both read as empty, so these fields never fail a
// document.
std::string textOf(const json::Value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

// Builds one object per request, in order, such as
// [{"context":"app","capabilities":["read","write"]}].
json::Value requestsJSON(const std::vector<authz::EvalContextRequest>& requests) {
  json::Array list;
  for (const auto& r : requests) {
    json::Value o = json::Object();
    o.Set("context", r.Context);
    json::Array caps;
    for (const auto& c : r.Capabilities) caps.push_back(json::Value(c));
    o.Set("capabilities", json::Value(std::move(caps)));
    list.push_back(std::move(o));
  }
  return json::Value(std::move(list));
}

// Gives one response per element of "entry", in order. An element without a content object or
// capabilities still counts, with no statuses, while capabilities of the wrong type fail the whole
// body. A missing or null "entry" gives an empty list.
Result<EvalContextResponses> decodeEvalContext(std::string_view body) {
  auto v = json::Parse(body);
  Error err = v.ok() ? Error() : v.error();
  EvalContextResponses out;
  if (!err) {
    const json::Value* entry = v->is_object() ? v->Find("entry") : nullptr;
    if (!v->is_object()) {
      err = typeError(*v, "an eval-context answer");
    } else if (entry && !entry->is_null() && !entry->is_array()) {
      err = typeError(*entry, "a list of entries");
    } else if (entry && entry->is_array()) {
      for (const json::Value& e : entry->as_array()) {
        authz::EvalContextResponse r;
        const json::Value* content = e.is_object() ? e.Find("content") : nullptr;
        const json::Value* caps = content && content->is_object() ? content->Find("capabilities") : nullptr;
        if (caps && caps->is_object()) {
          for (const auto& [name, status] : caps->as_object()) {
            if (!status.is_string()) {
              err = typeError(status, "a capability status");
              break;
            }
            r.EvalResponse.push_back({name, std::string(status.as_string())});
          }
        } else if (caps && !caps->is_null()) {
          err = typeError(*caps, "capabilities");
        }
        // The break above leaves only the capability loop; this one leaves the entry loop before
        // the half-read response is stored.
        if (err) break;
        out.Responses.push_back(std::move(r));
      }
    }
  }
  // Malformed JSON and a wrong shape both arrive here, so they share one prefix.
  if (err) return errors::Wrap(err, "failed to parse eval-context response");
  return out;
}

}  // namespace

std::span<const Endpoint> Endpoints() { return kEndpoints; }
// There is no range check: id must be one of the enumerators.
const Endpoint& EndpointOf(EndpointID id) { return kEndpoints[static_cast<size_t>(id)]; }

// Leaves the client and the token provider unset. The constructor replaces a missing client, but
// without a provider the calls that need its token fail.
ClientConfig ClientConfigFrom(std::string scheme, std::string host, std::string mgmt_port) {
  return ClientConfig{std::move(scheme), std::move(host), std::move(mgmt_port), nullptr, nullptr};
}

// Writes the shape UnmarshalJSON reads, so a cached context survives the round trip. Absent
// capabilities become null and an empty list stays [], because extractCurrentContext refuses the
// first and accepts the second.
json::Value MarshalJSON(const CurrentContext& c) {
  json::Array entries;
  for (const auto& e : c.Entry) {
    json::Value content = json::Object();
    if (e.Capabilities) {
      json::Array caps;
      for (const auto& s : *e.Capabilities) caps.push_back(json::Value(s));
      content.Set("capabilities", json::Value(std::move(caps)));
    } else {
      content.Set("capabilities", json::Value());
    }
    content.Set("username", json::Value(e.Username));
    json::Value o = json::Object();
    o.Set("name", json::Value(e.Name));
    o.Set("id", json::Value(e.ID));
    o.Set("content", std::move(content));
    entries.push_back(std::move(o));
  }
  json::Value out = json::Object();
  out.Set("entry", json::Value(std::move(entries)));
  return out;
}

// Builds the result aside and moves it into out at the end, so out is unchanged on failure.
// Entries and capabilities must have the right type; name, id and username fall back to empty
// texts.
Error UnmarshalJSON(const json::Value& v, CurrentContext& out) {
  if (!v.is_object()) return typeError(v, "a current context");
  CurrentContext got;
  const json::Value* entry = v.Find("entry");
  if (entry && !entry->is_null()) {
    if (!entry->is_array()) return typeError(*entry, "a list of entries");
    for (const json::Value& e : entry->as_array()) {
      if (!e.is_object()) return typeError(e, "an entry");
      CurrentContextEntry ce{textOf(e.Find("name")), textOf(e.Find("id")), std::nullopt, ""};
      const json::Value* content = e.Find("content");
      if (content && content->is_object()) {
        const json::Value* caps = content->Find("capabilities");
        // Null leaves Capabilities unset, as if the member were absent, while [] sets it to an
        // empty list.
        if (caps && !caps->is_null()) {
          std::vector<std::string> list;
          if (Error err = readTexts(*caps, list)) return err;
          ce.Capabilities = std::move(list);
        }
        ce.Username = textOf(content->Find("username"));
      }
      got.Entry.push_back(std::move(ce));
    }
  }
  out = std::move(got);
  return {};
}

// Needs both the status 400 and the exact sentence in the message, since this answer switches
// Authorize to the fallback and other 400s must stay errors.
bool IsEvalContextDisabledError(const Error& err) {
  if (!err) return false;
  Error ie = httpx::IdentityErrorFrom(err);
  const httpx::IdentityError* e = httpx::AsIdentityError(ie);
  return e && e->StatusCode == 400 && e->Message_.find("Authorization policies are disabled.") != std::string::npos;
}

// Created on first use and never destroyed, so the pointer each Client keeps stays valid until the
// process ends.
authn::ResponseCache& jwkCache() {
  static authn::ResponseCache* cache = new authn::ResponseCache();
  return *cache;
}

Result<std::vector<jose::Jwk>> decodeOstreldSigningKeys(std::string_view body, std::string_view request_key) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return typeError(*doc, "a key document");
  std::vector<jose::Jwk> out;
  const json::Value* entry = doc->Find("entry");
  if (entry && !entry->is_null()) {
    if (!entry->is_array()) return typeError(*entry, "a list of entries");
    for (const json::Value& e : entry->as_array()) {
      if (!e.is_object()) return typeError(e, "an entry");
      const json::Value* content = e.Find("content");
      // An entry without a key is skipped, whereas one whose key cannot be read fails the whole
      // list below.
      if (content == nullptr || content->is_null()) continue;
      auto key = jose::JwkFromJSON(*content);
      if (!key.ok()) return key.error();
      out.push_back(std::move(*key));
    }
  }
  // Reached when the list is absent, null or empty, or holds no entry with content; on success the
  // caller has at least one key.
  if (out.empty()) return errors::Errorf("jwks: no signing keys returned from %s", request_key);
  return out;
}

Result<std::vector<jose::Jwk>> Client::GetSigningKeys(const Context& ctx) {
  auto url = transport_.BuildURL(EndpointOf(EndpointID::kTokensKeys).path);
  if (!url.ok()) return url.error();
  const authn::QueryParams query{{"output_mode", "json"}};
  // The decoder is handed over with the URL and query, so fetching and caching stay in authn and
  // only the document format is known here.
  return authn::FetchSigningKeys(ctx, *jwkCache_, transport_, *url, &query, decodeOstreldSigningKeys);
}

Result<jose::Jwk> Client::GetSigningKey(const Context& ctx, std::string_view kid) {
  auto url = transport_.BuildURL(EndpointOf(EndpointID::kTokensKeys).path);
  if (!url.ok()) return url.error();
  const authn::QueryParams query{{"output_mode", "json"}};
  return authn::FetchSigningKey(ctx, *jwkCache_, transport_, *url, &query, decodeOstreldSigningKeys, kid);
}

// The provider is moved out of config, but the scheme is needed twice: transport_ is initialized
// before scheme_, so config.Scheme must not be moved into the transport.
Client::Client(ClientConfig config)
    : jwkCache_(&jwkCache()),
      tokenProvider_(std::move(config.TokenProvider)),
      transport_(httpx::NewHTTPTransport(config.Scheme, config.Host, config.MgmtPort,
                                         config.HttpClient ? config.HttpClient : httpx::SharedClient().OneAttempt())),
      scheme_(config.Scheme) {}

Client NewClient(ClientConfig config) { return Client(std::move(config)); }

// Replaces a ttl of zero or less, so the stored one is positive. The members are written without a
// lock: call this before the client is shared between threads.
void Client::SetCurrentContextCache(std::shared_ptr<utils::Cache<json::Value>> cache, std::chrono::nanoseconds ttl) {
  currentContextCache_ = std::move(cache);
  currentContextCacheTTL_ = ttl.count() > 0 ? ttl : defaultCurrentContextCacheTTL;
}

// Compares the exact lower-case text, so "http", "HTTPS" and an empty scheme are all refused.
Error Client::checkTLS() const {
  if (scheme_ == "https") return {};
  return errors::Errorf("ostreld: refusing to send a token over %q", scheme_);
}

// Asks the provider on each call and keeps nothing, so renewing a token is left to the provider.
Result<std::string> Client::accessToken() {
  if (!tokenProvider_) return errors::New("token provider is not configured");
  auto t = tokenProvider_->Retrieve();
  if (!t.ok()) return t.error();
  return t->AccessToken;
}

// Sends all questions in one POST. The token and the scheme are checked first, so a failure there
// costs no request.
Result<EvalContextResponses> Client::EvalContext(const Context& ctx,
                                                 const std::vector<authz::EvalContextRequest>& requests) {
  auto token = accessToken();
  if (!token.ok()) return token.error();
  if (Error e = checkTLS()) return e;
  const Endpoint& ep = EndpointOf(EndpointID::kEvalContext);
  auto url = transport_.BuildURL(ep.path);
  if (!url.ok()) return url.error();
  httpx::Params form = outputMode();
  // The whole list travels as one JSON text in a single form field, next to output_mode.
  form["requests"] = {json::Serialize(requestsJSON(requests), json::Escape::kRecord)};
  auto request = transport_.NewRequest(ctx, ep.method, *url, httpx::EncodeParams(form), nullptr);
  if (!request.ok()) return request.error();
  request->headers.Set("Authorization", "Bearer " + *token);
  request->headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto response = transport_.Send(std::move(*request));
  if (!response.ok()) return response.error();
  // Turned into an identity error rather than a plain one, because IsEvalContextDisabledError
  // reads the status and message from it.
  if (response->status != ep.status) return httpx::IdentityErrorFromResponse(*response);
  return decodeEvalContext(response->body);
}

// Grants only if the daemon gives exactly one response, each status in it is "allow" and each
// wanted capability is named. Asked for read and write, an answer of read=allow alone is denied.
Error Client::Authorize(const lib::Context& ctx, const authz::AuthorizationRequest& request) {
  // Without this check, a request with no capabilities and a response with no statuses would pass
  // both loops below and be granted.
  if (request.Capabilities.empty()) return authz::ErrEmptyCapabilities();
  std::vector<authz::EvalContextRequest> asked{{request.Context, request.Capabilities}};
  std::vector<authz::EvalContextResponse> responses;
  auto answer = EvalContext(ctx, asked);
  if (answer.ok()) {
    responses = std::move(answer->Responses);
  } else if (IsEvalContextDisabledError(answer.error())) {
    // Costs a further request unless the context is cached. A failure here is returned as it is,
    // not as a denial.
    auto caps = CurrentContext(ctx);
    if (!caps.ok()) return caps.error();
    responses = authz::EvaluateCapabilities(asked, *caps);
  } else {
    return answer.error();
  }
  // One question was asked, so no response or several cannot be matched to it and count as a
  // denial.
  if (responses.size() != 1) return authz::ErrDeniedCapability();
  const auto& statuses = responses.front().EvalResponse;
  // Covers capabilities that were not asked for too: one extra status other than "allow" denies
  // the request.
  for (const auto& s : statuses) {
    if (s.Status != "allow") return authz::ErrDeniedCapability();
  }
  for (const auto& wanted : request.Capabilities) {
    bool found = false;
    for (const auto& s : statuses) found = found || s.Capability == wanted;
    if (!found) return authz::ErrDeniedCapability();
  }
  return {};
}

// Reads the first entry and ignores later ones. An empty capability list is a valid answer; only a
// missing one is an error.
Result<std::vector<std::string>> extractCurrentContext(const ostreld::CurrentContext& c) {
  if (c.Entry.empty()) return errors::New("ostreld current_context response malformed: 'Entry' array is empty");
  if (!c.Entry.front().Capabilities) {
    return errors::New("ostreld current_context response malformed: 'Capabilities' are missing");
  }
  return *c.Entry.front().Capabilities;
}

Result<std::vector<std::string>> Client::CurrentContext(const Context& ctx) {
  auto token = accessToken();
  if (!token.ok()) return token.error();
  auto doc = fetchCurrentContext(ctx, *token, "Bearer");
  if (!doc.ok()) return doc.error();
  return extractCurrentContext(*doc);
}

// Uses the caller's token and never asks the provider, so it works on a client without one. The
// https check still applies.
Result<std::vector<std::string>> Client::FetchCurrentContext(const Context& ctx, std::string_view access_token,
                                                             std::string_view scheme) {
  auto doc = fetchCurrentContext(ctx, access_token, scheme.empty() ? "Bearer" : scheme);
  if (!doc.ok()) return doc.error();
  return extractCurrentContext(*doc);
}

// Inside the class, CurrentContext names the method, so the type needs its ostreld:: prefix. The
// scheme check comes before the cache lookup, so a client not set to https gets no cached answer
// either.
Result<ostreld::CurrentContext> Client::fetchCurrentContext(const Context& ctx, std::string_view token,
                                                            std::string_view scheme) {
  if (!transport_.HTTPClient()) return errors::New("ostreld http client is not initialized");
  if (Error e = checkTLS()) return e;
  const Endpoint& ep = EndpointOf(EndpointID::kCurrentContext);
  auto url = transport_.BuildURL(ep.path);
  if (!url.ok()) return url.error();
  const bool caching = currentContextCache_ && currentContextCacheTTL_.count() > 0 && !token.empty();
  // The URL, scheme and token all belong to the key, as in "<url>|Bearer|<token>"; without the
  // token, one caller would get another's capabilities.
  const std::string key = caching ? *url + "|" + std::string(scheme) + "|" + std::string(token) : "";
  if (caching) {
    // The cache holds the document as JSON text inside a string value. An entry of another type,
    // or one that no longer decodes, counts as a miss and the daemon is asked.
    if (auto hit = currentContextCache_->Get(ctx, key); hit && hit->value->is_string()) {
      ostreld::CurrentContext cached;
      auto parsed = json::Parse(hit->value->as_string());
      if (parsed.ok() && !UnmarshalJSON(*parsed, cached)) return cached;
    }
  }
  json::Value body;
  if (Error e = httpx::AuthorizedJSONRequestWithScheme(ctx, transport_, token, scheme, ep.method, *url,
                                                       &outputMode(), httpx::Into(body))) {
    return e;
  }
  ostreld::CurrentContext doc;
  if (Error e = UnmarshalJSON(body, doc)) return e;
  // Reached only after the answer was decoded, so failed requests are not cached and the next call
  // asks again.
  if (caching) {
    currentContextCache_->Set(ctx, key, json::Value(json::Serialize(MarshalJSON(doc))), currentContextCacheTTL_);
  }
  return doc;
}

}  // namespace lib::tavrin::identity::ostreld
