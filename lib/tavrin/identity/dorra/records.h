// The wire records of the Dorra service and of the identity service's SAML
// and Okta administration, with their JSON forms.
// Thread-safe: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/errors/result.h"
#include "lib/json/value.h"
#include "lib/tavrin/identity/runtime/date_time.h"

namespace lib::tavrin::identity::dorra {

struct DorraRg {
  std::string Rg;          // "rg"
  std::string Tenant;      // "tenant", left out when empty
  std::string ServiceUrl;  // "service_url", left out when empty
  bool operator==(const DorraRg&) const = default;
};

// An RSA public key as the service stores it; members left out when empty.
struct Jwk {
  std::string Kty, Use, Kid, Alg, N, E;
  bool operator==(const Jwk&) const = default;
};
struct Jwks {
  std::vector<Jwk> Keys;
};

// Every member is written, null when absent.
struct SamlClientInfo {
  std::optional<std::string> Name, DisplayName, Description, Logo, SignOnUri, LogoutUri;
  std::optional<std::vector<std::string>> AllowedReplyUris;
  std::optional<std::string> CreatedBy;
  std::optional<runtime::DateTime> CreatedAt;
  std::optional<std::string> UpdatedBy;
  std::optional<runtime::DateTime> UpdatedAt;
  bool operator==(const SamlClientInfo&) const = default;
};

// Members left out when absent.
struct OIDCClient {
  std::optional<std::string> ApplicationType, ClientId;
  std::optional<int32_t> ClientIdIssuedAt;
  std::optional<std::string> ClientName, ClientSecret, ClientUri, ConsentMethod;
  std::optional<std::vector<std::string>> GrantTypes;
  std::optional<std::string> InitiateLoginUri;
  std::optional<std::vector<std::string>> PostLogoutRedirectUris, RedirectUris, ResponseTypes;
  std::optional<std::string> TokenEndpointAuthMethod;
  bool operator==(const OIDCClient&) const = default;
  std::string MarshalJson() const;
};

// A free-form object.
using OktaApp = lib::json::Value;
struct OktaAppList {
  std::vector<OktaApp> Apps;
  std::string MarshalJson() const;
};

lib::json::Value MarshalJSON(const DorraRg& r);
Error UnmarshalJSON(const lib::json::Value& v, DorraRg& out);
lib::json::Value MarshalJSON(const Jwk& k);
Error UnmarshalJSON(const lib::json::Value& v, Jwk& out);
Error UnmarshalJSON(const lib::json::Value& v, Jwks& out);
lib::json::Value MarshalJSON(const SamlClientInfo& s);
Error UnmarshalJSON(const lib::json::Value& v, SamlClientInfo& out);
lib::json::Value MarshalJSON(const OIDCClient& c);
Error UnmarshalJSON(const lib::json::Value& v, OIDCClient& out);
Error UnmarshalJSON(const lib::json::Value& v, OktaAppList& out);
Error UnmarshalJSON(const lib::json::Value& v, std::vector<DorraRg>& out);
Error UnmarshalJSON(const lib::json::Value& v, std::vector<std::string>& out);

}  // namespace lib::tavrin::identity::dorra
