/*
 * Answers an identity provider's requests from state held in memory, with Handle locked from start
 * to end. The interactive sign-in is a chain in which each step hands out what the next must
 * present: /csrfToken a csrf token, /authn a session token, /authorize a code, and /token a grant.
 * Other grant types at /token take a separate path, the one that the scripted mode and the basic
 * credentials apply to. serial_ numbers csrf tokens, sessions and codes together, while grants
 * have a count of their own.
 */
#include "testing/fake_identity_provider.h"

#include <openssl/evp.h>

#include <vector>

#include "lib/base64/base64.h"
#include "lib/http/headers.h"
#include "lib/json/value.h"

namespace ambry::testing {
namespace {

// want is the plain "id:secret"; text that does not decode counts as a mismatch, not as an error.
bool basicMatches(std::string_view text, const std::string& want) {
  lib::Result<std::string> got = lib::base64::DecodeBase64(text);
  return got.ok() && *got == want;
}

// The base64url form of the verifier's SHA-256 digest (n is 32), to be compared with the challenge
// kept from /authorize.
std::string S256(const std::string& verifier) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
  return lib::base64::EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(d), n));
}

}  // namespace

void FakeIdentityProvider::SetMode(Mode m) {
  std::lock_guard l(mu_);
  mode_ = m;
}

void FakeIdentityProvider::SetExpiresIn(int seconds) {
  std::lock_guard l(mu_);
  expires_in_ = seconds;
}

void FakeIdentityProvider::SetStall(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  stall_ = d;
}

void FakeIdentityProvider::AddUser(std::string name, std::string password) {
  std::lock_guard l(mu_);
  users_[std::move(name)] = std::move(password);
}

// Once set, even to an empty text, it replaces the state in each later redirect; no method here
// clears it.
void FakeIdentityProvider::SetRedirectState(std::string state) {
  std::lock_guard l(mu_);
  redirect_state_ = std::move(state);
}

std::vector<std::string> FakeIdentityProvider::AuthorizeQueries() const {
  std::lock_guard l(mu_);
  return authorize_queries_;
}

// The caller must hold mu_: locking here again would deadlock, as std::mutex is not recursive. The
// count goes up before it is used, so the first token is "token-1" and Grants() gives the number
// of the latest.
FakeResponse FakeIdentityProvider::grant(const std::string& scope) {
  FakeResponse r;
  r.stall = stall_;
  ++grants_;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = R"({"token_type":"Bearer","access_token":"token-)" + std::to_string(grants_) + R"(","expires_in":)" +
           std::to_string(expires_in_) + R"(,"scope":")" + scope + "\"}";
  return r;
}

int FakeIdentityProvider::Grants() const {
  std::lock_guard l(mu_);
  return grants_;
}

FakeResponse FakeIdentityProvider::Handle(const FakeRequest& request) {
  std::lock_guard l(mu_);
  FakeResponse r;
  r.stall = stall_;
  // Fills in the shared r and returns a copy, so refusals keep the stall set above.
  auto refuse = [&](int status, std::string_view error) {
    r.status = status;
    r.body = std::string(R"({"error":")") + std::string(error) + "\"}";
    return r;
  };
  const std::string path = request.Path();
  if (request.method == "GET" && path == "/csrfToken") {
    std::string token = "csrf-" + std::to_string(++serial_);
    csrf_.insert(token);
    // An unrelated cookie comes first, so a client that reads only the first Set-Cookie header
    // fails at /authn.
    r.headers.emplace_back("Set-Cookie", "other=1; Path=/");
    r.headers.emplace_back("Set-Cookie", "csrf=" + token + "; Path=/; HttpOnly");
    return r;
  }
  if (request.method == "POST" && path == "/authn") {
    std::string cookie = request.Header("Cookie");
    auto body = lib::json::Parse(request.body);
    if (!body.ok() || !body->is_object()) return refuse(400, "invalid_request");
    auto text = [&](std::string_view k) {
      const lib::json::Value* v = body->Find(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    bool cookie_ok = false;
    for (const auto& [n, v] : request.headers) {
      // The header's whole value must be "csrf=<token>"; sending another cookie along with it does
      // not match.
      if (lib::http::EqualFold(n, "Cookie") && v == "csrf=" + text("csrfToken")) cookie_ok = true;
    }
    // The cookie must agree with the body, and the token must be one handed out here. A missing
    // csrfToken reads as empty text, which is never in csrf_. Tokens are not used up by a sign-in.
    if (!cookie_ok || !csrf_.contains(text("csrfToken"))) return refuse(403, "csrf");
    auto u = users_.find(text("username"));
    // An unknown user and a wrong password get the same answer. The status stays at FakeResponse's
    // default, so a client has to read the body to notice the refusal.
    if (u == users_.end() || u->second != text("password")) {
      r.body = R"({"status":"LOCKED_OUT"})";
      return r;
    }
    std::string session = "session-" + std::to_string(++serial_);
    sessions_.insert(session);
    r.body = R"({"status":"SUCCESS","sessionToken":")" + session + "\"}";
    return r;
  }
  if (request.method == "GET" && path == "/authorize") {
    // Recorded before the checks, so refused calls are listed too.
    authorize_queries_.push_back(request.Query());
    if (!sessions_.contains(request.Param("session_token")) || request.Param("code_challenge_method") != "S256" ||
        request.Param("response_type") != "code") {
      return refuse(400, "invalid_request");
    }
    std::string code = "code-" + std::to_string(++serial_);
    // Ties the code to the challenge, client and redirect address, which the trade at /token must
    // match.
    codes_[code] = Pending{request.Param("code_challenge"), request.Param("client_id"), request.Param("redirect_uri")};
    r.status = 302;
    // "?code=" is appended as it is, so the redirect address must not have a query of its own.
    r.headers.emplace_back("Location", request.Param("redirect_uri") + "?code=" + code +
                                           "&state=" + redirect_state_.value_or(request.Param("state")));
    return r;
  }
  // Handled ahead of the mode switch, so SetMode has no effect on trading a code.
  if (request.method == "POST" && path == "/token" && request.Param("grant_type") == "authorization_code") {
    auto p = codes_.find(request.Param("code"));
    if (p == codes_.end() || p->second.client_id != request.Param("client_id") ||
        p->second.redirect_uri != request.Param("redirect_uri") ||
        p->second.challenge != S256(request.Param("code_verifier"))) {
      return refuse(400, "invalid_grant");
    }
    // A code works once: a second trade gets invalid_grant. A refused trade leaves it in place, so
    // a retry with the right verifier still succeeds.
    codes_.erase(p);
    return grant("openid");
  }
  if (request.method != "POST" || request.Path() != "/token" ||
      request.Header("Content-Type") != "application/x-www-form-urlencoded") {
    r.status = 404;
    r.body = R"({"error":"not_found"})";
    return r;
  }
  // The mode decides before the credentials are looked at: kInvalidClient answers 401 even to the
  // right ones.
  switch (mode_) {
    case Mode::kInvalidClient:
      r.status = 401;
      r.body = R"({"error":"invalid_client"})";
      return r;
    case Mode::kRedirect:
      r.status = 302;
      r.headers.emplace_back("Location", "https://127.0.0.1/elsewhere");
      return r;
    case Mode::kHTMLError:
      r.status = 500;
      r.body = "<html><body>down</body></html>";
      r.headers.emplace_back("Content-Type", "text/html");
      return r;
    case Mode::kGrant:
      break;
  }
  std::string auth = request.Header("Authorization");
  // 6 is the length of "Basic ". A request without a grant_type is also answered as
  // invalid_client.
  if (auth.rfind("Basic ", 0) != 0 || !basicMatches(auth.substr(6), id_ + ":" + secret_) ||
      request.Param("grant_type").empty()) {
    r.status = 401;
    r.body = R"({"error":"invalid_client"})";
    return r;
  }
  return grant(request.Param("scope"));
}

}  // namespace ambry::testing
