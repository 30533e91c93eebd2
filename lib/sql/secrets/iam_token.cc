#include "lib/sql/secrets/iam_token.h"

#include "lib/errors/error.h"
#include "lib/sql/secrets/sigv4.h"

namespace lib::sql::secrets {

namespace {

// The endpoint becomes the token's prefix and the signed host: nothing that
// would end the authority part of a URL or break the signed text.
bool validEndpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.front() == ':') return false;
  for (unsigned char c : endpoint) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

}  // namespace

lib::Result<std::string> BuildAuthToken(std::string_view endpoint, std::string_view region, std::string_view user,
                                        const Credentials& creds, std::chrono::system_clock::time_point now) {
  if (!validEndpoint(endpoint)) return lib::errors::Errorf("IAM authentication token: invalid endpoint %q", endpoint);
  if (region.empty()) return lib::errors::New("IAM authentication token: no region");
  if (user.empty()) return lib::errors::New("IAM authentication token: no database user");

  sigv4::PresignRequest req;
  req.host = std::string(endpoint);
  req.path = "/";
  req.query = {{"Action", "connect"}, {"DBUser", std::string(user)}};
  req.region = std::string(region);
  req.service = "rds-db";
  req.expires = std::chrono::seconds(900);
  req.payload_hash = sigv4::HexSha256("");
  lib::Result<std::string> query = sigv4::PresignQuery(req, creds, now);
  if (!query.ok()) return query.error();
  std::string token(endpoint);
  token += "/?";
  token += *query;
  return token;
}

}  // namespace lib::sql::secrets
