// The client of the Dorra identity service (resource groups and their
// public keys) and of the identity service's SAML and Okta administration.
// Requests are sent from the operation table; every name in a path is one
// escaped segment ("." and ".." refused), and the bearer token goes out
// only over https.
// Thread-safe: read-only after construction; calls may run concurrently.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/client.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/http_transport.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/httpx/verbs.h"
#include "lib/tavrin/identity/authn/key_retrieval.h"
#include "lib/tavrin/identity/dorra/records.h"

namespace lib::tavrin::identity::dorra {

inline constexpr std::string_view kDorraComponent = "identity/dorra";

enum class OperationID {
  kCreateDorraResourceGroup,
  kGetDorraResourceGroup,
  kListDorraResourceGroups,
  kDeleteDorraResourceGroup,
  kAddDorraResourceGroupPublicKey,
  kListDorraResourceGroupPublicKeys,
  kGetDorraResourceGroupPublicKey,
  kDeleteDorraResourceGroupPublicKey,
  kDeleteDorraResourceGroupPublicKeys,
  kCreateSamlClient,
  kListSamlClients,
  kGetSamlClient,
  kUpdateSamlClient,
  kDeleteSamlClient,
  kListOktaAppsAsAdmin,
  kGetOktaAppAsAdmin,
  kUpdateOktaAppAsAdmin,
  kGetOktaClientAsAdmin,
  kUpdateOktaClientAsAdmin,
  kDeleteOktaClientAsAdmin,
  kRegisterOktaClientAsAdmin,
};

struct Operation {
  OperationID id;
  std::string_view name;  // also the operation mark
  std::string_view method;
  std::string_view path;  // each "%s" one escaped segment
  int accepted[2];        // 0: unused
  bool body;
  std::string_view result;
};
std::span<const Operation> Operations();
const Operation& OperationOf(OperationID id);

struct ServerOptions {
  std::string Scheme{}, Host{}, Port{}, AuthHost{}, AuthPort{};
  lib::http::RoundTripperPtr HttpClient{};  // none: one attempt of the shared client
  std::string Issuer{}, Tenant{}, RGID{}, KeyID{}, Region{};
  bool EnableMultiRegion = false;
  httpx::Client* Via = nullptr;  // the verbs' retrying client; none: the shared one
};

// The key lists of every Dorra client, under each key or configuration URL.
authn::ResponseCache& jwkCache();

// One JSON Web Key with its material, else {"keys": [...]}: a decoding
// failure is returned; an empty list is "jwks: no signing keys returned
// from <url>".
Result<std::vector<jose::Jwk>> decodeSigningKeys(std::string_view body, std::string_view url);

class Client : public authn::SigningKeySource {
 public:
  // Through the issuer's discovery when Issuer is set, else at the resource
  // group's key path; no token is sent.
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) override;
  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) override;
  Error EnsureDorraResourceGroupExists(const Context& ctx, std::string_view tenant, std::string_view rg,
                                       std::string_view service_url) const;
  Result<DorraRg> CreateDorraResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg,
                                           std::string_view service_url) const;
  Result<DorraRg> GetDorraResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const;
  Result<std::vector<DorraRg>> ListDorraResourceGroups(const Context& ctx, std::string_view tenant) const;
  Error DeleteDorraResourceGroup(const Context& ctx, std::string_view tenant, std::string_view rg) const;
  Result<Jwk> AddDorraResourceGroupPublicKey(const Context& ctx, std::string_view tenant, std::string_view rg,
                                             const Jwk& key) const;
  Result<std::vector<Jwk>> ListDorraResourceGroupPublicKeys(const Context& ctx, std::string_view tenant,
                                                            std::string_view rg) const;
  Result<Jwk> GetDorraResourceGroupPublicKey(const Context& ctx, std::string_view tenant, std::string_view rg,
                                             std::string_view kid) const;
  Error DeleteDorraResourceGroupPublicKey(const Context& ctx, std::string_view tenant, std::string_view rg,
                                          std::string_view kid) const;
  Error DeleteDorraResourceGroupPublicKeys(const Context& ctx, std::string_view tenant, std::string_view rg) const;
  Result<SamlClientInfo> CreateSamlClient(const Context& ctx, std::string_view tenant,
                                          const SamlClientInfo& client) const;
  Result<std::vector<std::string>> ListSamlClients(const Context& ctx, std::string_view tenant) const;
  Result<SamlClientInfo> GetSamlClient(const Context& ctx, std::string_view tenant, std::string_view name) const;
  Result<SamlClientInfo> UpdateSamlClient(const Context& ctx, std::string_view tenant, std::string_view name,
                                          const SamlClientInfo& client) const;
  Error DeleteSamlClient(const Context& ctx, std::string_view tenant, std::string_view name) const;
  // The first query given, else page_size=1000; one page only.
  Result<OktaAppList> ListOktaAppsAsAdmin(const Context& ctx,
                                          const std::optional<httpx::Params>& query = std::nullopt) const;
  Result<OktaApp> GetOktaAppAsAdmin(const Context& ctx, std::string_view name) const;
  // The app's "id" must be a text.
  Result<OktaApp> UpdateOktaAppAsAdmin(const Context& ctx, const OktaApp& app) const;
  Result<OIDCClient> GetOktaClientAsAdmin(const Context& ctx, std::string_view name) const;
  // The client's "client_id" must be set.
  Result<OIDCClient> UpdateOktaClientAsAdmin(const Context& ctx, const OIDCClient& client) const;
  Error DeleteOktaClientAsAdmin(const Context& ctx, std::string_view client_id) const;
  Result<OIDCClient> RegisterOktaClientAsAdmin(const Context& ctx, const OIDCClient& client) const;

  // The URL of a path whose "%s" take args, each one segment.
  Result<std::string> RequestURL(std::string_view path, const std::vector<std::string>& args) const;
  // The resource group's key URL.
  Result<std::string> keyURL() const;
  const std::string& Token() const { return token_; }
  const httpx::HTTPTransport& transport() const { return transport_; }

 private:
  friend Client NewClient(std::string token, ServerOptions options);

  // Sends op; out reads a decoded answer (none: not read).
  Error send(const Context& ctx, const Operation& op, const std::vector<std::string>& args,
             const lib::json::Value* body, const httpx::Params* query, const httpx::Decoder& out) const;

  std::string token_;
  std::string scheme_;
  httpx::HTTPTransport transport_;
  httpx::Client* via_ = nullptr;
  std::string issuer_, tenant_, rgid_, keyID_;
};

Client NewClient(std::string token, ServerOptions options);

}  // namespace lib::tavrin::identity::dorra
