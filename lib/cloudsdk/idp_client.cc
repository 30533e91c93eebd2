#include "lib/cloudsdk/idp_client.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <vector>

#include "lib/cloudsdk/http_error.h"
#include "lib/http/curl_round_tripper.h"
#include "lib/json/value.h"

namespace lib::cloudsdk {
namespace {

constexpr std::string_view kProductionHost = "https://login.invalid/";

std::string Base64Std(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += (i + 1 < bytes.size()) ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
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
    for (const auto& [k, v] : body.as_object()) out += k + ":" + ValueText(v) + " \n";
  }
  return out;
}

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
      auto n = e->AsInt64();
      if (!n) return errors::New("json: cannot decode expires_in as an integer");
      c.ExpiresIn = *n;
    }
  } else if (!parsed->is_null()) {
    return errors::New("json: cannot decode a token grant from " + std::string(json::TypeName(parsed->type())));
  }
  c.StartTime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return c;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string s = Base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return out;
}

Client::Client(std::string host, http::RoundTripperPtr transport, std::string ca_file)
    : ProviderHost(host.empty() ? std::string(kProductionHost) : std::move(host)), transport_(std::move(transport)) {
  if (ProviderHost.back() != '/') ProviderHost += '/';
  if (!transport_) {
    http::CurlOptions o;
    o.connect_timeout = std::chrono::milliseconds(5'000);
    o.ca_file = std::move(ca_file);
    transport_ = http::NewCurlRoundTripper(o);
  }
}

Result<http::ClientResponse> Client::formPost(const std::string& path, const std::map<std::string, std::string>& form,
                                              const std::string& basic_auth) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = ProviderHost + path;
  req.body = FormEncode(form);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!basic_auth.empty()) req.headers.Set("Authorization", "Basic " + Base64Std(basic_auth));
  auto [ctx, cancel] = WithTimeout(lib::Context::Background(), Timeout);
  req.context = ctx;
  auto r = transport_->RoundTrip(std::move(req));
  cancel();
  return r;
}

Result<Context> Client::ClientFlow(const std::string& client_id, const std::string& client_secret,
                                   const std::string& scope) const {
  auto r = formPost(TokenPath, {{"grant_type", "client_credentials"}, {"scope", scope}},
                    client_id + ":" + client_secret);
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get response from token endpoint");
  if (r->status == 200) return Decode(*r);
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
  return errors::Wrap(errors::New(std::to_string(r->status)), "failed to get successful response from token endpoint");
}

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
  auto client = std::make_shared<const Client>(std::move(host), std::move(transport), std::move(ca_file));
  return std::make_shared<ClientCredentialsRetriever>(std::move(client), std::move(client_id),
                                                      Credential(std::move(client_secret)), std::move(scope));
}

Result<CodeChallenge> CreateCodeChallenge(int n) {
  if (n < 43 || n > 128) return errors::New("invalid argument");
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~";
  std::vector<unsigned char> raw(n);
  if (RAND_bytes(raw.data(), n) != 1) return errors::New("crypto/rand: read failed");
  std::string chars;
  for (unsigned char b : raw) chars += kChars[b % kChars.size()];
  CodeChallenge out;
  out.verifier = Base64URL(chars);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(out.verifier.data()), out.verifier.size(), digest);
  out.challenge = Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return out;
}

}  // namespace lib::cloudsdk
