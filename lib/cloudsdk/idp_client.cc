/*
 * Obtains token grants from an identity provider over HTTP. Client offers three ways to a grant:
 * client credentials, a refresh token, and a user login that ends in an authorization code
 * exchange with PKCE. Each posts a form to the token endpoint through formPost and send, and a 200
 * answer goes to Decode, which stamps it with the local time. The login flow has a fixed order,
 * since each step needs the result of the one before: CSRF token, session token, authorize
 * redirect, code exchange. ClientCredentialsRetriever wraps the first way for callers that need a
 * TokenRetriever.
 */
#include "lib/cloudsdk/idp_client.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "lib/base64/base64.h"
#include "lib/cloudsdk/http_error.h"
#include "lib/http/curl_round_tripper.h"
#include "lib/http/percent_decode.h"
#include "lib/http/percent_encode.h"
#include "lib/json/value.h"

namespace lib::cloudsdk {
namespace {

constexpr std::string_view kProductionHost = "https://login.invalid/";

// The result is a view into the caller's text, so it must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A form key or value decoded; one with a malformed escape as sent.
std::string formValue(std::string_view text) { return http::QueryUnescape(text).value_or(std::string(text)); }

// The first value of each key.
std::map<std::string, std::string> FormDecode(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    // Without another '&' find gives npos and the pair is the whole rest.
    std::string_view pair = query.substr(0, query.find('&'));
    // Skips the pair and its '&'. The last pair has none, so min keeps the step inside the text:
    // for "a=1&b=2" it removes 4 characters, then 3 rather than 4.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    // emplace does not replace an existing key, so "code=a&code=b" yields a. A pair without '='
    // becomes a key with an empty value.
    out.emplace(formValue(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : formValue(pair.substr(eq + 1)));
  }
  return out;
}

// A body as a JSON object; null gives an empty value.
Result<json::Value> Load(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  // Callers look members up by name, so an array or a plain value is refused with its type in the
  // error.
  if (!parsed->is_object() && !parsed->is_null()) {
    return errors::New("json: cannot unmarshal " + std::string(json::TypeName(parsed->type())) +
                       " into a map of string to any");
  }
  return std::move(*parsed);
}

Result<std::string> Gets(const json::Value& m, std::string_view key) {
  const json::Value* v = m.Find(key);
  // A missing key and a value of the wrong type give different errors, which tells an incomplete
  // answer from a malformed one.
  if (v == nullptr) return errors::New("key error: '" + std::string(key) + "'");
  if (!v->is_string()) return errors::New("type error: " + std::string(json::TypeName(v->type())));
  return std::string(v->as_string());
}

std::string ValueText(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::Serialize(v);
}

// The status text, and when the body is a JSON object its members.
std::string Listing(const http::ClientResponse& r, const json::Value& body) {
  std::string out = StatusText(r.status);
  if (body.is_object()) {
    out += "\nResponse body: \n";
    // One line per member: {"error":"denied"} adds "error:denied " under the body heading.
    for (const auto& [k, v] : body.as_object()) out += k + ":" + ValueText(v) + " \n";
  }
  return out;
}

// Reads a grant leniently: a missing text member, or one of another type, becomes an empty string,
// and a null body gives a grant with just its start time. Only malformed JSON, a body of another
// type or a bad expires_in fails.
Result<Context> Decode(const http::ClientResponse& r) {
  auto parsed = json::Parse(r.body);
  if (!parsed.ok()) return parsed.error();
  Context c;
  if (parsed->is_object()) {
    auto text = [&](std::string_view k) {
      const json::Value* v = parsed->Find(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    c.TokenType = text("token_type");
    c.AccessToken = text("access_token");
    c.Scope = text("scope");
    c.IDToken = text("id_token");
    c.RefreshToken = text("refresh_token");
    if (const json::Value* e = parsed->Find("expires_in")) {
      // The renewal time depends on this number, so a value that is no integer fails the whole
      // grant instead of passing as a missing one.
      auto n = e->AsInt64();
      if (!n) return errors::New("json: cannot decode expires_in as an integer");
      c.ExpiresIn = *n;
    }
  } else if (!parsed->is_null()) {
    return errors::New("json: cannot decode a token grant from " + std::string(json::TypeName(parsed->type())));
  }
  // The lifetime is counted from the moment the answer is decoded, in whole seconds of the system
  // clock; whoever checks the expiry must use the same time base.
  c.StartTime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return c;
}

}  // namespace

// The map is sorted by key, so equal values give the same text however they were listed: b=2 and
// a=1 become "a=1&b=2".
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

// An empty host selects the built-in one. ca_file matters only when no transport is passed; a
// given transport brings its own settings.
Client::Client(std::string host, http::RoundTripperPtr transport, std::string ca_file)
    : ProviderHost(host.empty() ? std::string(kProductionHost) : std::move(host)), transport_(std::move(transport)) {
  // The methods append their paths straight to the host, so it must end in a slash. back() is
  // valid because an empty host was replaced above.
  if (ProviderHost.back() != '/') ProviderHost += '/';
  if (!transport_) {
    http::CurlOptions o;
    // Bounds the connection phase alone; send() limits the whole call with Timeout.
    o.connect_timeout = std::chrono::milliseconds(5'000);
    o.ca_file = std::move(ca_file);
    transport_ = http::NewCurlRoundTripper(o);
  }
}

Result<http::ClientResponse> Client::send(http::ClientRequest req) const {
  // The limit applies to each call, not to a flow: PKCEFlow makes four sends, so it may take up to
  // four times Timeout.
  auto [ctx, cancel] = WithTimeout(lib::Context::Background(), Timeout);
  req.context = ctx;
  auto r = transport_->RoundTrip(std::move(req));
  // Runs whether the call succeeded or failed, because the result is first checked by the callers.
  cancel();
  return r;
}

Result<http::ClientResponse> Client::formPost(const std::string& path, const std::map<std::string, std::string>& form,
                                              const std::string& basic_auth) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = ProviderHost + path;
  req.body = FormEncode(form);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Given as "id:secret". An empty text sends no Authorization header; Refresh and PKCEFlow name
  // the client in the form instead.
  if (!basic_auth.empty()) req.headers.Set("Authorization", "Basic " + base64::EncodeBase64(basic_auth));
  return send(std::move(req));
}

Result<Context> Client::ClientFlow(const std::string& client_id, const std::string& client_secret,
                                   const std::string& scope) const {
  auto r = formPost(TokenPath, {{"grant_type", "client_credentials"}, {"scope", scope}},
                    client_id + ":" + client_secret);
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get response from token endpoint");
  if (r->status == 200) return Decode(*r);
  // Stays null when the body is empty, and Listing then prints the status alone.
  json::Value body;
  if (!r->body.empty()) {
    auto parsed = json::Parse(r->body);
    if (!parsed.ok()) return errors::Wrap(parsed.error(), "failed to parse response body from token endpoint");
    body = std::move(*parsed);
  }
  return errors::Wrap(errors::New(Listing(*r, body)), "failed to get a successful response from token endpoint");
}

Result<Context> Client::Refresh(const std::string& client_id, const std::string& scope,
                                const std::string& refresh_token) const {
  auto r = formPost(TokenPath,
                    {{"client_id", client_id},
                     {"grant_type", "refresh_token"},
                     {"refresh_token", refresh_token},
                     {"scope", scope}},
                    "");
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get valid response from token endpoint");
  if (r->status == 200) return Decode(*r);
  // Only the status number goes into the error; the body is left out.
  return errors::Wrap(errors::New(std::to_string(r->status)), "failed to get successful response from token endpoint");
}

Result<Client::CsrfToken> Client::GetCsrfToken() const {
  http::ClientRequest req;
  req.method = "GET";
  req.url = ProviderHost + CsrfTokenPath;
  req.headers.Set("Accept", "application/json");
  auto r = send(std::move(req));
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get valid response from csrfToken endpoint");
  if (r->status != 200) {
    return errors::Wrap(errors::New(StatusText(r->status)), "unexpected status response from csrfToken endpoint");
  }
  CsrfToken out;
  for (std::string_view field : r->headers.Values("Set-Cookie")) {
    // The part before the first ';' is the name and value, the rest are attributes: "csrf=abc;
    // Path=/" gives the name csrf and the value abc, while the full field is kept beside them.
    std::string_view pair = field.substr(0, field.find(';'));
    // Splits at the first '=', so a value may itself contain '=', as padded base64 does.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    out.cookies.push_back(Cookie{std::string(Trim(pair.substr(0, eq))), std::string(Trim(pair.substr(eq + 1))),
                                 std::string(field)});
  }
  // The first cookie named csrf supplies the token. The others are returned too, because the login
  // request sends every cookie back.
  for (const Cookie& c : out.cookies) {
    if (c.name == "csrf") {
      out.token = c.value;
      return out;
    }
  }
  return errors::Wrap(errors::New("missing cookies"), "failed to get successful response from csrfToken endpoint");
}

// Logs the user in and returns a one-off text for the authorize step, not an access token. It
// fetches its own CSRF token first, so each call makes two requests.
Result<std::string> Client::GetSessionToken(const std::string& user, const std::string& password) const {
  auto csrf = GetCsrfToken();
  if (!csrf.ok()) return errors::Wrap(csrf.error(), "failed to get valid response from csrfToken endpoint");
  json::Value body = json::Object();
  body.Set("csrfToken", csrf->token);
  body.Set("password", password);
  body.Set("username", user);
  http::ClientRequest req;
  req.method = "POST";
  req.url = ProviderHost + AuthnPath;
  req.body = json::Serialize(body);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  // The cookies must come from the same answer as the token in the body, hence both are taken from
  // one CsrfToken.
  for (const Cookie& c : csrf->cookies) req.headers.Add("Cookie", c.name + "=" + c.value);
  auto r = send(std::move(req));
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get valid response from authn endpoint");
  // Loaded before the status is checked so that the error for a failed login can list the body's
  // members.
  auto loaded = Load(r->body);
  if (!loaded.ok()) return errors::Wrap(loaded.error(), "failed to parse response body from authn endpoint");
  if (r->status != 200) {
    return errors::Wrap(errors::New(Listing(*r, *loaded)), "unexpected status response from authn endpoint");
  }
  auto status = Gets(*loaded, "status");
  if (!status.ok()) return errors::Wrap(status.error(), "unable to get status data from authn endpoint");
  // A 200 answer alone does not mean the login is complete; any other status text becomes the
  // error.
  if (*status != "SUCCESS") return errors::Wrap(errors::New(*status), "unexpected status data from authn endpoint");
  auto token = Gets(*loaded, "sessionToken");
  if (!token.ok()) {
    return errors::Wrap(token.error(), "failed to parse session token data from authn endpoint response");
  }
  return token;
}

Result<Context> Client::PKCEFlow(const std::string& client_id, const std::string& redirect_uri,
                                 const std::string& scope, const std::string& user, const std::string& password) const {
  auto session = GetSessionToken(user, password);
  if (!session.ok()) return errors::Wrap(session.error(), "failed to get session token");
  // 50 lies within the 43 to 128 that CreateCodeChallenge accepts.
  auto cc = CreateCodeChallenge(50);
  if (!cc.ok()) return errors::Wrap(cc.error(), "failed to get challenge code");
  // 24 random bytes become 32 characters. The state ties the redirect to this call and is compared
  // below.
  auto state = RandomToken(24);
  auto nonce = RandomToken(24);
  if (!state.ok()) return errors::Wrap(state.error(), "failed to get challenge code");
  if (!nonce.ok()) return errors::Wrap(nonce.error(), "failed to get challenge code");
  http::ClientRequest req;
  req.method = "GET";
  // Only the challenge is sent here. The verifier stays back until the code exchange, where it
  // proves that both requests come from the same client.
  req.url = ProviderHost + AuthorizePath + "?" +
            FormEncode({{"client_id", client_id},
                        {"code_challenge", cc->challenge},
                        {"code_challenge_method", "S256"},
                        {"nonce", *nonce},
                        {"redirect_uri", redirect_uri},
                        {"response_type", "code"},
                        {"scope", scope},
                        {"session_token", *session},
                        {"state", *state}});
  req.headers.Set("Accept", "application/json");
  auto r = send(std::move(req));
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get valid response from authorize endpoint");
  // The code travels in the redirect's Location header, so the redirect itself must come back; a
  // 200 from a page it leads to would be refused.
  if (r->status != 302) {
    return errors::Wrap(errors::New(std::to_string(r->status)),
                        "failed to get successful response from authorize endpoint");
  }
  // A view into r's headers, so r has to live until the parameters are copied out.
  std::string_view location = r->headers.Get("Location");
  size_t q = location.find('?');
  if (location.empty() || location.find_first_of(" \t\r\n") != std::string_view::npos) {
    return errors::Wrap(errors::New("invalid URL \"" + std::string(location) + "\""), "failed to parse location header");
  }
  std::map<std::string, std::string> params;
  if (q != std::string_view::npos) {
    std::string_view query = location.substr(q + 1);
    // Cuts off the fragment: in "code=a&state=b#f" the state would otherwise read "b#f" and fail
    // the comparison.
    query = query.substr(0, query.find('#'));
    params = FormDecode(query);
  }
  // A redirect that does not carry our state back is not ours to trust.
  if (params["state"] != *state) {
    return errors::Wrap(errors::New("state mismatch"), "failed to retrieve valid authorization code from the redirect url");
  }
  // operator[] gives an empty text for a missing key, so a redirect without a state already failed
  // the comparison, and one without a code fails the next check.
  const std::string code = params["code"];
  if (code.empty()) {
    return errors::Error::Make<errors::FormattedFailure>(
        "failed to retrieve valid authorization code from the redirect url: ", Error());
  }
  // Redeems the code with the verifier behind the earlier challenge and the same redirect_uri as
  // in the authorize request. No Basic header is sent, as this flow has no client secret.
  auto t = formPost(TokenPath,
                    {{"client_id", client_id},
                     {"code", code},
                     {"code_verifier", cc->verifier},
                     {"grant_type", "authorization_code"},
                     {"redirect_uri", redirect_uri}},
                    "");
  if (!t.ok()) return errors::Wrap(t.error(), "failed to get valid response from token endpoint");
  if (t->status == 200) return Decode(*t);
  auto body = Load(t->body);
  if (!body.ok()) return errors::Wrap(body.error(), "failed to parse response body from token endpoint");
  return errors::Wrap(errors::New(Listing(*t, *body)), "failed to get a successful response from token endpoint");
}

// Fetches a new grant at each call and keeps nothing; holding a grant until it nears its expiry is
// left to the caller.
Result<Context> ClientCredentialsRetriever::GetTokenContext() {
  auto c = client->ClientFlow(ClientID, ClientSecret.ClearText(), Scope);
  if (!c.ok()) return errors::Wrap(c.error(), "failed to get token in client credentials flow");
  return c;
}

std::shared_ptr<ClientCredentialsRetriever> NewClientCredentialsRetriever(std::string client_id,
                                                                          std::string client_secret, std::string scope,
                                                                          std::string host,
                                                                          http::RoundTripperPtr transport,
                                                                          std::string ca_file) {
  // The retriever shares ownership of the client, so the client lives at least as long as the
  // retriever.
  auto client = std::make_shared<const Client>(std::move(host), std::move(transport), std::move(ca_file));
  return std::make_shared<ClientCredentialsRetriever>(std::move(client), std::move(client_id),
                                                      Credential(std::move(client_secret)), std::move(scope));
}

// n counts random bytes, not characters, and must not be negative. A failed read from the
// generator is returned as an error, so no predictable token is handed out.
Result<std::string> RandomToken(int n) {
  std::string raw(size_t(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), n) != 1) return errors::New("crypto/rand: read failed");
  return base64::EncodeBase64Url(raw);
}

Result<CodeChallenge> CreateCodeChallenge(int n) {
  // Limits the number of random characters, before they are encoded.
  if (n < 43 || n > 128) return errors::New("invalid argument");
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~";
  std::vector<unsigned char> raw(n);
  if (RAND_bytes(raw.data(), n) != 1) return errors::New("crypto/rand: read failed");
  std::string chars;
  for (unsigned char b : raw) chars += kChars[b % kChars.size()];
  CodeChallenge out;
  out.verifier = base64::EncodeBase64Url(chars);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the encoded verifier, not the raw characters, because the provider hashes the text it
  // receives in the code exchange.
  SHA256(reinterpret_cast<const unsigned char*>(out.verifier.data()), out.verifier.size(), digest);
  // The digest is binary and may hold zero bytes, so its length of 32 is passed explicitly instead
  // of being read up to a terminator.
  out.challenge = base64::EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return out;
}

}  // namespace lib::cloudsdk
