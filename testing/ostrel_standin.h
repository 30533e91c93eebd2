// Test support: a stand-in for the Ostrel server's REST API over HTTPS on
// 127.0.0.1, port 0. It serves POST "/oauth2/v1/token": it checks the form
// (keys in sorted order), the RS256 assertion against the client's public
// key, "iss" = "sub" = the client ID, "aud" "ostrel" and an "exp" still
// ahead, and answers 200 {"access_token", "token_type": "Bearer",
// "expires_in"}. What it answers can be changed per test.
// Its REST API answers requests that carry "Authorization: Bearer" with an
// issued token or the session token (401 otherwise): the settings
// "/services/properties/server/{ambry,postgres}/disabled" ("false"),
// "/services/properties/server/ambry/defaultAmbryType" ("local") and the
// password store entry "postgres:ambry.vyx"; other paths give 404.
// Thread-safe: requests are served on the server's threads; the setters and
// getters may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/cloud_fake.h"
#include "testing/tls_certs.h"

namespace ambry::testing {

class OstrelStandIn {
 public:
  struct Answer {
    // Above zero: this status with body instead of a token.
    int status = 0;
    std::string body;
    // The token's fields; the token is "token-<n>" for the n-th one issued.
    bool empty_token = false;
    long long expires_in = 3600;
    std::chrono::milliseconds delay{0};
  };

  // now: the time "exp" is checked against (the system clock when empty);
  // options: the certificates to serve with, when not made ones.
  OstrelStandIn(std::string client_id, std::string public_key_pem,
                std::function<std::chrono::system_clock::time_point()> now = {}, CloudFake::Options options = {});

  // One path's answer instead of the served one: status, body, a
  // "Retry-After" header when not empty, a delay; for the next `times`
  // requests (all of them when negative).
  struct APIAnswer {
    int status = 200;
    std::string body;
    std::string retry_after;
    std::chrono::milliseconds delay{0};
    int times = -1;
  };

  // The authority of the server's certificate (for 127.0.0.1 and localhost).
  const TlsCerts& CA() const { return server_.CA(); }
  // "https://127.0.0.1:<port>"
  std::string Endpoint() const;
  void SetAnswer(Answer a);
  // The token accepted besides the issued ones.
  void SetSessionToken(std::string token);
  // The text of one setting, by path below "/services/properties/".
  void SetSetting(const std::string& file_stanza_key, std::string value);
  void SetPassword(std::string password);
  // path: without the query.
  void SetAPIAnswer(const std::string& path, APIAnswer a);
  // REST API requests received for path (without the query).
  int APIRequests(const std::string& path) const;
  // Token requests received, and why the ones refused were refused.
  int Requests() const;
  std::vector<std::string> Refusals() const;
  // The assertions received, as sent.
  std::vector<std::string> Assertions() const;

 private:
  std::string check(const std::string& body);
  FakeResponse serve(const FakeRequest& r);
  FakeResponse serveAPI(const FakeRequest& r);

  const std::string client_id_;
  const std::string public_key_pem_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  mutable std::mutex mu_;
  Answer answer_;                        // guarded by mu_
  int requests_ = 0;                     // guarded by mu_
  int issued_ = 0;                       // guarded by mu_
  std::vector<std::string> refusals_;    // guarded by mu_
  std::vector<std::string> assertions_;  // guarded by mu_
  std::string session_token_;                        // guarded by mu_
  std::map<std::string, std::string> settings_;      // guarded by mu_
  std::string password_ = "vyx-password";            // guarded by mu_
  std::map<std::string, APIAnswer> api_answers_;     // guarded by mu_
  std::map<std::string, int> api_requests_;          // guarded by mu_
  CloudFake server_;  // last: its threads use the members above
};

}  // namespace ambry::testing
