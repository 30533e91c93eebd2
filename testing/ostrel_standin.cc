/*
 * Answers a token endpoint and a small settings API from one fake server. serve passes token
 * requests to check, which verifies the form and its signed assertion, and then issues numbered
 * tokens; other paths go to serveAPI, which accepts those tokens or the session token. Tests steer
 * the answers through the setters and read back counts, refusals and assertions. The state they
 * share with the handlers is guarded by mu_.
 */
#include "testing/ostrel_standin.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>
#include "lib/base64/base64.h"
#include "lib/json/value.h"

namespace ambry::testing {

namespace {

std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool verifyRS256(const std::string& public_pem, std::string_view input, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // RS256 is an RSA PKCS #1 v1.5 signature over SHA-256, the default padding for an RSA key here.
  // An unreadable PEM gives a null key and so false.
  const bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// An absent member and one of another type both give "", so a comparison with a fixed non-empty
// text refuses either.
std::string text(const lib::json::Value& v, std::string_view key) {
  const lib::json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

// An empty now falls back to the system clock; a test can pass its own to move the expiry check.
// The server's callback captures this, so the object must outlive the server.
OstrelStandIn::OstrelStandIn(std::string client_id, std::string public_key_pem,
                             std::function<std::chrono::system_clock::time_point()> now, CloudFake::Options options)
    : client_id_(std::move(client_id)),
      public_key_pem_(std::move(public_key_pem)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      settings_{{"server/ambry/disabled", "false"},
                {"server/postgres/disabled", "false"},
                {"server/ambry/defaultAmbryType", "local"}},
      server_([this](const FakeRequest& r) { return serve(r); }, std::move(options)) {}

void OstrelStandIn::SetSessionToken(std::string token) {
  std::lock_guard lock(mu_);
  session_token_ = std::move(token);
}

void OstrelStandIn::SetSetting(const std::string& file_stanza_key, std::string value) {
  std::lock_guard lock(mu_);
  // The key is the rest of the path after /services/properties/, such as "server/ambry/disabled".
  settings_[file_stanza_key] = std::move(value);
}

void OstrelStandIn::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

void OstrelStandIn::SetAPIAnswer(const std::string& path, APIAnswer a) {
  std::lock_guard lock(mu_);
  // Replaces the earlier answer for the path, including what was left of its count.
  api_answers_[path] = std::move(a);
}

int OstrelStandIn::APIRequests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = api_requests_.find(path);
  return it == api_requests_.end() ? 0 : it->second;
}

FakeResponse OstrelStandIn::serveAPI(const FakeRequest& r) {
  std::lock_guard lock(mu_);
  const std::string path = r.Path();
  // Counted before the authorization check, so requests answered 401 count as well.
  ++api_requests_[path];
  const std::string auth = r.Header("Authorization");
  bool known = !session_token_.empty() && auth == "Bearer " + session_token_;
  // The issued tokens are token-1 up to token-issued_. With two issued, "Bearer token-2" passes
  // and "Bearer token-3" gets 401. Their expires_in plays no part here.
  for (int i = 1; i <= issued_ && !known; ++i) known = auth == "Bearer token-" + std::to_string(i);
  if (!known) return FakeResponse{401, "unauthorized", {}, {}};
  // A scripted answer comes before the settings and the password, but after the authorization
  // check. A positive times counts down, a negative one lasts, and 0 falls through to the normal
  // answers: with 2, the third request gets the normal one.
  if (auto it = api_answers_.find(path); it != api_answers_.end() && it->second.times != 0) {
    APIAnswer& a = it->second;
    if (a.times > 0) --a.times;
    FakeResponse out{a.status, a.body, {}, a.delay};
    if (!a.retry_after.empty()) out.headers.emplace_back("Retry-After", a.retry_after);
    return out;
  }
  constexpr std::string_view kProperties = "/services/properties/";
  if (r.method == "GET" && path.starts_with(kProperties)) {
    auto it = settings_.find(path.substr(kProperties.size()));
    if (it != settings_.end()) return FakeResponse{200, it->second, {{"Content-Type", "text/plain"}}, {}};
  }
  if (r.method == "GET" && path == "/servicesNS/nobody/system/storage/passwords/postgres:ambry.vyx" &&
      r.Query() == "output_mode=json") {
    std::string body = R"({"messages":[],"entry":[{"name":"postgres:ambry.vyx","content":{"clear_password":)";
    // Quoting keeps a password with quotes or backslashes valid inside the JSON.
    lib::json::AppendQuoted(body, password_);
    return FakeResponse{200, body + "}}]}", {{"Content-Type", "application/json"}}, {}};
  }
  return FakeResponse{404, "not found", {}, {}};
}

FakeResponse OstrelStandIn::serve(const FakeRequest& r) {
  if (r.Path() != "/oauth2/v1/token") return serveAPI(r);
  if (r.method != "POST") return FakeResponse{404, "", {}, {}};
  // Runs before the block below takes mu_, because check locks it too.
  std::string refusal = check(r.body);
  if (r.Header("Content-Type") != "application/x-www-form-urlencoded") refusal = "wrong content type";
  Answer a;
  int n = 0;
  {
    // One lock covers the count, the copy of the answer and the token number, so concurrent
    // requests get different tokens. A refusal or a forced status uses up no number.
    std::lock_guard lock(mu_);
    ++requests_;
    a = answer_;
    if (!refusal.empty()) refusals_.push_back(refusal);
    if (refusal.empty() && a.status == 0) n = ++issued_;
  }
  FakeResponse out;
  // The delay applies to refusals and forced statuses too.
  out.stall = a.delay;
  if (!refusal.empty()) {
    out.status = 401;
    out.body = refusal;
    return out;
  }
  if (a.status != 0) {
    out.status = a.status;
    out.body = a.body;
    return out;
  }
  // An empty token has still used its number: the next normal answer after a first empty one is
  // token-2.
  const std::string token = a.empty_token ? "" : "token-" + std::to_string(n);
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":)" +
             std::to_string(a.expires_in) + "}";
  return out;
}

std::string OstrelStandIn::Endpoint() const { return server_.URL(); }

void OstrelStandIn::SetAnswer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = std::move(a);
}

int OstrelStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> OstrelStandIn::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

std::vector<std::string> OstrelStandIn::Assertions() const {
  std::lock_guard lock(mu_);
  return assertions_;
}

std::string OstrelStandIn::check(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> form;
  size_t start = 0;
  // The <= lets an empty body or a trailing '&' yield an empty pair, which is then refused for
  // lacking '='.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string_view pair(body.data() + start, amp - start);
    // Split before decoding, so an escaped %3D in a key or value is not taken for the separator.
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return "form pair without '='";
    form.emplace_back(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
    start = amp + 1;
  }
  // The keys must come in exactly this order, with none missing, added or repeated; the indexes
  // below rely on it.
  const std::vector<std::string> want = {"client_assertion", "client_assertion_type", "client_id", "grant_type"};
  if (form.size() != want.size()) return "form has " + std::to_string(form.size()) + " keys";
  for (size_t i = 0; i < want.size(); ++i) {
    if (form[i].first != want[i]) return "form key " + std::to_string(i) + " is " + form[i].first;
  }
  if (form[1].second != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") return "wrong assertion type";
  if (form[2].second != client_id_) return "wrong client_id";
  if (form[3].second != "client_credentials") return "wrong grant_type";
  const std::string& jws = form[0].second;
  {
    std::lock_guard lock(mu_);
    // Recorded before the token itself is examined, so Assertions also lists ones refused further
    // down.
    assertions_.push_back(jws);
  }
  const size_t dot1 = jws.find('.'), dot2 = jws.rfind('.');
  // Equal positions mean a single dot. For "h.p.s" the dots are at 1 and 3, and the middle part
  // has length 3 - 1 - 1 = 1.
  if (dot1 == std::string::npos || dot1 == dot2) return "assertion is not a compact JWS";
  lib::Result<std::string> header = lib::base64::DecodeBase64Url(jws.substr(0, dot1));
  lib::Result<std::string> payload = lib::base64::DecodeBase64Url(jws.substr(dot1 + 1, dot2 - dot1 - 1));
  lib::Result<std::string> sig = lib::base64::DecodeBase64Url(jws.substr(dot2 + 1));
  if (!header || !payload || !sig) return "assertion parts are not base64url";
  lib::Result<lib::json::Value> h = lib::json::Parse(*header), c = lib::json::Parse(*payload);
  if (!h.ok() || !c.ok() || !h->is_object() || !c->is_object()) return "assertion parts are not JSON objects";
  if (text(*h, "alg") != "RS256" || text(*h, "typ") != "JWT") return "wrong header";
  // The signature covers the encoded header and payload with the dot between them, not the decoded
  // JSON.
  if (!verifyRS256(public_key_pem_, std::string_view(jws).substr(0, dot2), *sig)) return "bad signature";
  if (text(*c, "iss") != client_id_ || text(*c, "sub") != client_id_) return "wrong iss or sub";
  const lib::json::Value* aud = c->Find("aud");
  // An audience given as an array is refused, even one holding just this text.
  if (aud == nullptr || !aud->is_string() || aud->as_string() != "ostrel") return "aud is not the text \"ostrel\"";
  const lib::json::Value* exp = c->Find("exp");
  const lib::json::Value* iat = c->Find("iat");
  if (exp == nullptr || !exp->AsInt64() || iat == nullptr || !iat->AsInt64()) return "exp or iat missing";
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  if (*exp->AsInt64() <= now) return "assertion expired";
  // With iat 1000, exp must be exactly 4600, and the assertion is refused as expired once the
  // clock reaches 4600. iat itself is not compared with the clock.
  if (*exp->AsInt64() - *iat->AsInt64() != 3600) return "assertion lifetime is not one hour";
  if (c->Find("nbf") != nullptr || c->Find("jti") != nullptr) return "unexpected claims";
  return "";
}

}  // namespace ambry::testing
