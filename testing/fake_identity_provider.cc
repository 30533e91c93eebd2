#include "testing/fake_identity_provider.h"

#include <openssl/evp.h>

#include <vector>

namespace ambry::testing {
namespace {

std::string Base64Decode(const std::string& in) {
  std::vector<unsigned char> out(in.size() + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  return std::string(reinterpret_cast<char*>(out.data()), size_t(n) - pad);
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

int FakeIdentityProvider::Grants() const {
  std::lock_guard l(mu_);
  return grants_;
}

FakeResponse FakeIdentityProvider::Handle(const FakeRequest& request) {
  std::lock_guard l(mu_);
  FakeResponse r;
  r.stall = stall_;
  if (request.method != "POST" || request.Path() != "/token" ||
      request.Header("Content-Type") != "application/x-www-form-urlencoded") {
    r.status = 404;
    r.body = R"({"error":"not_found"})";
    return r;
  }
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
  if (auth.rfind("Basic ", 0) != 0 || Base64Decode(auth.substr(6)) != id_ + ":" + secret_ ||
      request.Param("grant_type").empty()) {
    r.status = 401;
    r.body = R"({"error":"invalid_client"})";
    return r;
  }
  ++grants_;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = R"({"token_type":"Bearer","access_token":"token-)" + std::to_string(grants_) +
           R"(","expires_in":)" + std::to_string(expires_in_) + R"(,"scope":")" + request.Param("scope") + "\"}";
  return r;
}

}  // namespace ambry::testing
