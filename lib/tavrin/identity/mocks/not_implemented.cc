// The operations the in-memory identity service does not implement. Each
// answers ErrMockNotImplemented whatever its arguments; none touches the
// state, so none takes the lock.
#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {

// To implement one of these operations, take state().mux as the other operations do, shared for
// reading and exclusive for changing, and drop its entry from the table in NotImplementedTest,
// which fails an operation that waits for the lock. Being const does not make an operation
// read-only: const methods such as DeletePrincipal change the state too.
Error mockAPIClient::UpdateGroup(const Context&, std::string_view, std::string_view,
                                 const std::optional<std::string>&, const std::optional<std::string>&) const {
  return ErrMockNotImplemented();
}
// The Error converts into the Result, so no GroupRole is built; a caller must test ok() before
// using the value. A role that the group does hold gets this answer as well, not just a missing
// one.
Result<trova::GroupRole> mockAPIClient::GetGroupRole(const Context&, std::string_view, std::string_view,
                                                     std::string_view) const {
  return ErrMockNotImplemented();
}

// An Error-returning operation signals success with an empty Error, so a caller that drops this
// answer would wrongly take the role as updated.
Error mockAPIClient::UpdateRole(const Context&, std::string_view, std::string_view, const std::optional<std::string>&,
                                const std::optional<std::string>&) const {
  return ErrMockNotImplemented();
}
Result<trova::RolePermission> mockAPIClient::GetRolePermission(const Context&, std::string_view, std::string_view,
                                                               std::string_view) const {
  return ErrMockNotImplemented();
}
// Failing instead of returning an empty list keeps callers from reading the answer as "this role
// has no permissions". The same holds for the other list operations here.
Result<trova::RolePermissionList> mockAPIClient::ListRolePermissions(const Context&, std::string_view,
                                                                     std::string_view, const Query&) const {
  return ErrMockNotImplemented();
}

// Principals do exist in the state, and CreatePrincipal adds to them, but they can be read back
// only one at a time through GetPrincipal, by a name the caller already knows.
Result<runtime::PrincipalList> mockAPIClient::ListPrincipals(const Context&, const Query&) const {
  return ErrMockNotImplemented();
}
// Neither the old nor the new password is looked at, so a wrong old one gets the same answer as a
// right one.
Error mockAPIClient::UpdatePassword(const Context&, std::string_view, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}

// CreatePrincipalWithLabel takes a key and ignores it, while this operation fails openly, so a
// test cannot give a principal a public key by either road.
Result<trova::PrincipalKey> mockAPIClient::AddPrincipalPublicKey(const Context&, std::string_view,
                                                                 const trova::ECJwk&) const {
  return ErrMockNotImplemented();
}
Result<std::vector<trova::PrincipalKey>> mockAPIClient::GetPrincipalPublicKeys(const Context&,
                                                                               std::string_view) const {
  return ErrMockNotImplemented();
}
Result<trova::PrincipalKey> mockAPIClient::GetPrincipalPublicKey(const Context&, std::string_view,
                                                                 std::string_view) const {
  return ErrMockNotImplemented();
}
Result<trova::PrincipalKey> mockAPIClient::UpdatePrincipalPublicKey(const Context&, std::string_view,
                                                                    std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}
// The answer is the same for a key that was never added, unlike DeletePrincipal, which tells a
// missing entry apart with ErrMockNotFound.
Error mockAPIClient::DeletePrincipalPublicKey(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}

// The resource group itself may well be in the state, as "rg" of "alpha" is in NotImplementedTest;
// the answer does not depend on that.
Result<trova::ResourceGroupMember> mockAPIClient::AddTrovaResourceGroupMember(const Context&, std::string_view,
                                                                              std::string_view,
                                                                              std::string_view) const {
  return ErrMockNotImplemented();
}
Result<trova::ResourceGroupMember> mockAPIClient::GetTrovaResourceGroupMember(const Context&, std::string_view,
                                                                              std::string_view,
                                                                              std::string_view) const {
  return ErrMockNotImplemented();
}
Result<trova::ResourceGroupMemberList> mockAPIClient::ListTrovaResourceGroupMembers(const Context&,
                                                                                    std::string_view,
                                                                                    std::string_view,
                                                                                    const Query&) const {
  return ErrMockNotImplemented();
}
Error mockAPIClient::RemoveTrovaResourceGroupMember(const Context&, std::string_view, std::string_view,
                                                    std::string_view) const {
  return ErrMockNotImplemented();
}

// CreateKey fails as well, so a test cannot set up a key through this group of operations and then
// list it.
Result<trova::ApiKeyList> mockAPIClient::ListKeys(const Context&, std::string_view, const Query&) const {
  return ErrMockNotImplemented();
}
Result<trova::ApiKey> mockAPIClient::GetKey(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}
Error mockAPIClient::DeleteKey(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}
// No secret is generated and the time is not read, so a past one is answered like a future one.
Result<trova::ApiKeySecret> mockAPIClient::CreateKey(const Context&, std::string_view, std::string_view,
                                                     const trova::TextList&, const DateTime&) const {
  return ErrMockNotImplemented();
}
Result<trova::ApiKey> mockAPIClient::UpdateKey(const Context&, std::string_view, std::string_view,
                                               const trova::TextList&) const {
  return ErrMockNotImplemented();
}

// The key is neither checked nor stored; even a default-constructed Jwk, as the test passes, gets
// this answer rather than a complaint about its contents.
Result<dorra::Jwk> mockAPIClient::AddDorraResourceGroupPublicKey(const Context&, std::string_view, std::string_view,
                                                                 const dorra::Jwk&) const {
  return ErrMockNotImplemented();
}
Result<std::vector<dorra::Jwk>> mockAPIClient::ListDorraResourceGroupPublicKeys(const Context&, std::string_view,
                                                                                std::string_view) const {
  return ErrMockNotImplemented();
}
Result<dorra::Jwk> mockAPIClient::GetDorraResourceGroupPublicKey(const Context&, std::string_view, std::string_view,
                                                                 std::string_view) const {
  return ErrMockNotImplemented();
}
Error mockAPIClient::DeleteDorraResourceGroupPublicKey(const Context&, std::string_view, std::string_view,
                                                       std::string_view) const {
  return ErrMockNotImplemented();
}
// The plural form names the group alone, where the singular one also takes a key. The names differ
// by one letter, so mind which one a caller means when giving either a body.
Error mockAPIClient::DeleteDorraResourceGroupPublicKeys(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}

Result<trova::ServiceAccountPeers> mockAPIClient::ListServiceAccountPeers(const Context&, std::string_view) const {
  return ErrMockNotImplemented();
}
Result<trova::ServiceAccountList> mockAPIClient::ListServiceAccounts(const Context&, const Query&) const {
  return ErrMockNotImplemented();
}
// With no argument but the context, this shows most plainly that the answer is a constant.
Result<trova::ImmutableApps> mockAPIClient::ListImmutableApps(const Context&) const {
  return ErrMockNotImplemented();
}
Result<trova::ServiceAccountPeers> mockAPIClient::ListImmutableAppPeers(const Context&, std::string_view) const {
  return ErrMockNotImplemented();
}

// A successful call would hand back a provider body. Here the Result holds only the error, so the
// body passed in is not echoed either.
Result<trova::IdentityProviderBody> mockAPIClient::CreateIdentityProvider(const Context&, std::string_view,
                                                                          const trova::IdentityProviderBody&) const {
  return ErrMockNotImplemented();
}
Result<trova::IdentityProviderBody> mockAPIClient::GetIdentityProvider(const Context&, std::string_view,
                                                                       std::string_view) const {
  return ErrMockNotImplemented();
}
Error mockAPIClient::DeleteIdentityProvider(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}
Result<std::vector<trova::IdentityProviderBody>> mockAPIClient::ListIdentityProvider(const Context&,
                                                                                     std::string_view,
                                                                                     const Query&) const {
  return ErrMockNotImplemented();
}
// The provider to change is named by the ID inside the body, not by an argument of its own;
// UpdateSamlClient below takes the name separately.
Result<trova::IdentityProviderBody> mockAPIClient::UpdateIdentityProvider(const Context&, std::string_view,
                                                                          const trova::IdentityProviderBody&) const {
  return ErrMockNotImplemented();
}

Result<trova::UserCodeValidateInfo> mockAPIClient::ValidateUserCode(const Context&, std::string_view,
                                                                    std::string_view) const {
  return ErrMockNotImplemented();
}
// True and false are answered alike, so neither a consent nor a refusal is recorded.
Error mockAPIClient::ConsentUserCode(const Context&, std::string_view, std::string_view, bool) const {
  return ErrMockNotImplemented();
}

Result<dorra::SamlClientInfo> mockAPIClient::CreateSamlClient(const Context&, std::string_view,
                                                              const dorra::SamlClientInfo&) const {
  return ErrMockNotImplemented();
}
// Lists plain strings, not SamlClientInfo values, so details would need a GetSamlClient call for
// each entry.
Result<std::vector<std::string>> mockAPIClient::ListSamlClients(const Context&, std::string_view) const {
  return ErrMockNotImplemented();
}
Result<dorra::SamlClientInfo> mockAPIClient::GetSamlClient(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}
Result<dorra::SamlClientInfo> mockAPIClient::UpdateSamlClient(const Context&, std::string_view, std::string_view,
                                                              const dorra::SamlClientInfo&) const {
  return ErrMockNotImplemented();
}
Error mockAPIClient::DeleteSamlClient(const Context&, std::string_view, std::string_view) const {
  return ErrMockNotImplemented();
}

}  // namespace lib::tavrin::identity::mocks
