// Token validation against the principals and tenant memberships, the
// permission sets of a token's principal, and token issue and exchange,
// which record nothing.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Held by no principal, so a client acting with it never validates.
constexpr std::string_view kPlaceholderToken = "mocky";

}  // namespace

// Walks Principals in order and answers for the first one that holds token_ and is listed in the
// Members of the named tenant. The token alone is not enough: alice's token asked about a tenant
// that lists only bob ends in ErrMockNotAuthorized.
Result<runtime::ValidateInfo> mockAPIClient::ValidateToken(const Context&, std::string_view tenant,
                                                           const std::optional<std::vector<std::string>>& include) {
  // Checked before the search, where an empty token_ would match a principal whose Token is empty.
  if (token_.empty()) return runtime::ErrNoTokenSet();
  bool withPrincipal = false, withTenant = false;
  if (include) {
    for (const std::string& part : *include) {
      // A flag once set stays set, so the values may come in any order and repeat. The match is
      // exact, and other values are ignored without an error.
      withPrincipal = withPrincipal || part == "principal";
      withTenant = withTenant || part == "tenant";
    }
  }
  const mockState& s = state();
  // Held until the return, so the principals and tenants are read as one state and the names are
  // copied into info while it cannot change.
  std::shared_lock lock(s.mux);
  for (const MockPrincipal& p : s.Principals) {
    if (p.Token != token_) continue;
    for (const MockTenant& t : s.Tenants) {
      // A principal that fails here does not end the search, as a later one may hold the same
      // token and be a member.
      if (t.Name != tenant || !isContained(p.Name, t.Members)) continue;
      runtime::ValidateInfo info;
      info.Name = p.Name;
      info.ClientId = "mockclient";
      if (withPrincipal) {
        info.Principal_.Name = p.Name;
        info.Principal_.Kind = runtime::PrincipalKind{p.Kind};
      }
      if (withTenant) info.Tenant_.Name = t.Name;
      return info;
    }
  }
  // An unknown token, an unknown tenant and a missing membership all end here, so the caller
  // cannot tell them apart.
  return ErrMockNotAuthorized();
}

// The name comes from the context, not from token_, which only has to be non-empty. The answer is
// one set of kind "principal"; a tenant that does not exist gives that set with no permissions
// rather than an error.
Result<std::vector<runtime::PermissionSet>> mockAPIClient::GetTokenPermissions(const Context& ctx,
                                                                               std::string_view tenant) {
  Result<std::string> name =
      runtime::ValueFrom<std::string>(ctx, runtime::IdentityPrincipalNameContextKey, runtime::ErrNoPrincipalNameSet());
  if (!name.ok()) return name.error();
  if (token_.empty()) return runtime::ErrNoTokenSet();
  const mockState& s = state();
  std::shared_lock lock(s.mux);
  runtime::PermissionSet set;
  set.Kind = "principal";
  set.Name = *name;
  set.Permissions = s.memberPermissions(tenant, *name);
  return std::vector<runtime::PermissionSet>{std::move(set)};
}

Result<trova::TrovaPublicKeys> mockAPIClient::GetTrovaSigningKeys(const Context&) { return ErrMockNotImplemented(); }

// The shared answer of the four issuing calls. The grant type is handed back as the Scope, so
// "password" in gives Scope "password".
trova::TokenInfo mockAPIClient::tokenInfo(std::string_view grant_type) const {
  trova::TokenInfo info;
  info.AccessToken = std::string(kPlaceholderToken);
  info.TokenType = "Bearer";
  info.ExpiresIn = state().TokenExpiry;
  info.Scope = std::string(grant_type);
  return info;
}

Result<trova::TokenInfo> mockAPIClient::CreateToken(const Context&, std::string_view, std::string_view,
                                                    std::string_view grant_type) const {
  return tokenInfo(grant_type);
}

Result<trova::TokenInfo> mockAPIClient::CreateTenantToken(const Context&, std::string_view, std::string_view,
                                                          std::string_view, std::string_view grant_type) const {
  return tokenInfo(grant_type);
}

// Takes no grant type, so the scope is fixed; the signer is not read.
Result<trova::TokenInfo> mockAPIClient::CreateTokenFromClientAssertion(const Context&, const trova::ClaimsSigner&,
                                                                       std::string_view) const {
  return tokenInfo("client_credentials");
}

Result<trova::TokenInfo> mockAPIClient::CreateTenantTokenFromClientAssertion(const Context&, std::string_view,
                                                                             const trova::ClaimsSigner&,
                                                                             std::string_view) const {
  return tokenInfo("client_credentials");
}

Result<trova::TokenInfo> mockAPIClient::TokenExchange(const Context&, std::string_view,
                                                      std::string_view subject_token,
                                                      std::string_view actor_token) const {
  // The subject is checked first, so with both tokens empty the error names subjectToken. The
  // actor token must be present but does not affect the answer, which hands the subject token back
  // for one hour with an empty Scope.
  if (subject_token.empty()) return errors::New("invalid subjectToken");
  if (actor_token.empty()) return errors::New("invalid actorToken");
  trova::TokenInfo info;
  info.AccessToken = std::string(subject_token);
  info.TokenType = "Bearer";
  info.ExpiresIn = std::chrono::hours(1);
  return info;
}

}  // namespace lib::tavrin::identity::mocks
