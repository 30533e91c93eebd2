// Test support: an independent OpenID provider (testing/oidc_provider/,
// oidc-provider under Node.js) for an issuer under a path prefix, serving
// discovery, its key set and client_credentials JWT access tokens. Started
// by the constructor with a throw-away certificate authority, stopped by
// its pid in the destructor.
// Thread-safe: the accessors and AccessToken may be called from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/http/client.h"
#include "testing/tls_certs.h"

namespace ambry::testing {

class OidcProvider {
 public:
  // prefix: the issuer's path ("/acme/dorra/v1/rg/g1"). A failure to start
  // throws std::runtime_error (failing the test).
  explicit OidcProvider(std::string_view prefix);
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  // "https://localhost:<port><prefix>".
  const std::string& issuer() const { return issuer_; }
  const std::string& ca_file() const { return certs_.ca_file(); }
  // An RS256 access token for the client "svc" (audience "ambry", claim
  // "tenant": "acme").
  std::string AccessToken() const;

 private:
  TlsCerts certs_;
  pid_t pid_ = -1;
  std::string issuer_;
  lib::http::RoundTripperPtr client_;
};

}  // namespace ambry::testing
