/*
 * Plays the metadata service's exchange: PUT for a session token, GET of the role's name, then GET
 * of that role's credentials. Handle tests method, token and path in that order, so a GET without
 * the token gets 401 whatever its path. Role, credentials, stall and read count share mu_.
 */
#include "testing/fake_metadata.h"

namespace ambry::testing {

namespace {

constexpr std::string_view kToken = "imds-session-token";
constexpr std::string_view kCredentialsPath = "/latest/meta-data/iam/security-credentials/";

FakeResponse text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

}  // namespace

void FakeMetadata::SetRole(std::string role, FakeRoleCredentials c) {
  std::lock_guard lock(mu_);
  // Changed under one lock, so no request sees the new role with the old credentials.
  role_ = std::move(role);
  creds_ = std::move(c);
}

void FakeMetadata::SetStall(std::chrono::milliseconds stall) {
  std::lock_guard lock(mu_);
  stall_ = stall;
}

int FakeMetadata::CredentialReads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

FakeResponse FakeMetadata::Handle(const FakeRequest& r) {
  std::lock_guard lock(mu_);
  FakeResponse out;
  if (r.method == "PUT" && r.target == "/latest/api/token") {
    out = r.Header("X-aws-ec2-metadata-token-ttl-seconds").empty() ? text(400, "") : text(200, std::string(kToken));
  } else if (r.method != "GET") {
    out = text(405, "");
  } else if (r.Header("X-aws-ec2-metadata-token") != kToken) {
    out = text(401, "");
  } else if (r.target == kCredentialsPath) {
    // Without a role the listing is 404, as for an instance that has none.
    out = role_.empty() ? text(404, "") : text(200, role_ + "\n");
  } else if (r.target == std::string(kCredentialsPath) + role_ && !role_.empty()) {
    // Only answered credentials count; role listings and refusals do not.
    ++reads_;
    out = text(200, "{\"Code\":\"Success\",\"LastUpdated\":\"2024-01-01T00:00:00Z\",\"Type\":\"AWS-HMAC\","
                    "\"AccessKeyId\":\"" + creds_.access_key + "\",\"SecretAccessKey\":\"" + creds_.secret_key +
                    "\",\"Token\":\"" + creds_.session_token + "\",\"Expiration\":\"" + creds_.expiration + "\"}");
  } else {
    out = text(404, "");
  }
  // Set last, because each branch replaces out as a whole.
  out.stall = stall_;
  return out;
}

}  // namespace ambry::testing
