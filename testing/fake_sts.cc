/*
 * Plays the web-identity exchange: it checks the form parameters in turn, records the token, and
 * answers with the credentials last set. A lock guards the credentials and the token log, since
 * tests read and set them while requests are served.
 */
#include "testing/fake_sts.h"

namespace ambry::testing {

void FakeSts::SetCredentials(FakeRoleCredentials c) {
  std::lock_guard lock(mu_);
  creds_ = std::move(c);
}

std::vector<std::string> FakeSts::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

FakeResponse FakeSts::Handle(const FakeRequest& r) {
  if (r.Param("Action") != "AssumeRoleWithWebIdentity" || r.Param("Version") != "2011-06-15") {
    return FakeResponse::QueryError(400, "InvalidAction", "unknown action");
  }
  // The token itself is the proof of identity here, so a client that signs this call is refused.
  if (r.HasHeader("Authorization")) {
    return FakeResponse::QueryError(400, "InvalidParameterValue", "the web-identity exchange is not signed");
  }
  if (r.Param("RoleArn").empty() || r.Param("RoleSessionName").empty()) {
    return FakeResponse::QueryError(400, "ValidationError", "RoleArn and RoleSessionName are required");
  }
  std::lock_guard lock(mu_);
  const std::string token = r.Param("WebIdentityToken");
  // Recorded before the token is judged, so a refused token shows up in Tokens(), while requests
  // refused by the checks above do not.
  tokens_.push_back(token);
  // A test sends the literal token "expired" to get the refusal.
  if (token.empty() || token == "expired") {
    return FakeResponse::QueryError(400, "InvalidIdentityToken", "The web identity token is not valid");
  }
  return FakeResponse::XML(
      "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" +
      creds_.access_key + "</AccessKeyId><SecretAccessKey>" + creds_.secret_key + "</SecretAccessKey><SessionToken>" +
      creds_.session_token + "</SessionToken><Expiration>" + creds_.expiration +
      "</Expiration></Credentials><SubjectFromWebIdentityToken>sub</SubjectFromWebIdentityToken>"
      "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
}

}  // namespace ambry::testing
