// Trova and Dorra resource groups of the in-memory identity service. Every
// operation here, reads included, holds the lock exclusively.
#include <mutex>

#include "lib/errors/error.h"
#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {
namespace {

// The tenant's Trova resource group, or none.
const MockResourceGroup* findTrovaGroup(const mockState& s, std::string_view tenant, std::string_view rg) {
  // Both levels are searched with find, which unlike operator[] adds no empty inner table for an
  // unknown tenant. Null stands for a missing tenant key and a missing group alike. The pointer
  // leads into the table, so it may be used only while the lock is held and the group is not
  // erased.
  auto groups = s.ResourceGroups.find(std::string(tenant));
  if (groups == s.ResourceGroups.end()) return nullptr;
  auto g = groups->second.find(std::string(rg));
  return g == groups->second.end() ? nullptr : &g->second;
}

// Overwrites without looking: a group already stored under the name would lose its creation time
// and creator. Callers therefore check with findTrovaGroup first, under the same lock. The creator
// recorded is the service's own principal, and the returned reference leads into the table.
MockResourceGroup& addTrovaGroup(mockState& s, std::string_view tenant, std::string_view rg) {
  MockResourceGroup g{std::string(tenant), std::string(rg), s.Now(), s.Principal.Name};
  // std::move is only a cast; the strings leave g in the assignment itself, after both subscripts
  // have read their keys from it.
  return s.ResourceGroups[g.Tenant][g.Rg] = std::move(g);
}

// The table maps a group's name straight to its service URL, so the pointer is to the URL and null
// means there is no such group.
const std::string* findDorraGroup(const mockState& s, std::string_view tenant, std::string_view rg) {
  auto groups = s.DorraRgs.find(std::string(tenant));
  if (groups == s.DorraRgs.end()) return nullptr;
  auto g = groups->second.find(std::string(rg));
  return g == groups->second.end() ? nullptr : &g->second;
}

// The argument checks shared by the Dorra operations, in their order:
// tenant, then resource group, each reported under the operation's prefix.
Error missingDorraArgument(std::string_view prefix, std::string_view tenant, std::string_view rg) {
  // An empty Error tests false, which lets callers write the check as an if with a declaration.
  // For prefix "get Dorra RG", tenant "alpha" and an empty rg the text is: get Dorra RG: missing
  // rg (tenant="alpha").
  if (tenant.empty()) return errors::Errorf("%s: missing tenant", prefix);
  if (rg.empty()) return errors::Errorf("%s: missing rg (tenant=%q)", prefix, tenant);
  return Error();
}

// Separate from missingDorraArgument because its two callers test the URL at different moments:
// create before it looks at the table, ensure only once the group proves to be new.
Error missingServiceUrl(std::string_view prefix, std::string_view tenant, std::string_view rg) {
  return errors::Errorf("%s: missing serviceUrl (tenant=%q, rg=%q)", prefix, tenant, rg);
}

}  // namespace

// The lookup and the insertion share one exclusive lock, so of two callers creating the same name
// one gets the conflict. The tenant only has to be in the table; its status is not looked at.
Result<trova::ResourceGroup> mockAPIClient::CreateTrovaResourceGroup(const Context&, std::string_view tenant,
                                                                     std::string_view rg) const {
  std::unique_lock lock(state().mux);
  if (state().getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  if (findTrovaGroup(state(), tenant, rg) != nullptr) return ErrMockConflict();
  // The result is built from the table's reference before the lock is released at the end of the
  // scope.
  return addTrovaGroup(state(), tenant, rg);
}

// Arguments are checked before the tenant is looked up, so an empty rg is reported as missing even
// for an unknown tenant. Repeating the call is harmless: an existing group keeps its creation time
// and creator.
Error mockAPIClient::EnsureTrovaResourceGroupExists(const Context&, std::string_view tenant,
                                                    std::string_view rg) const {
  if (tenant.empty()) return errors::New("ensure rg exists in Trova: missing tenant");
  if (rg.empty()) return errors::Errorf("ensure rg exists in Trova: missing rg (tenant=%q)", tenant);
  std::unique_lock lock(state().mux);
  if (state().getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  if (findTrovaGroup(state(), tenant, rg) == nullptr) addTrovaGroup(state(), tenant, rg);
  return Error();
}

Result<trova::ResourceGroup> mockAPIClient::GetTrovaResourceGroup(const Context&, std::string_view tenant,
                                                                  std::string_view rg) const {
  std::unique_lock lock(state().mux);
  if (state().getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  const MockResourceGroup* g = findTrovaGroup(state(), tenant, rg);
  // The same error as for an unknown tenant, so a caller cannot tell the two apart.
  if (g == nullptr) return ErrMockNotFoundTrovaError();
  return *g;
}

Result<trova::ResourceGroupList> mockAPIClient::ListTrovaResourceGroups(const Context&, std::string_view tenant,
                                                                        const Query&) const {
  std::unique_lock lock(state().mux);
  if (state().getMockTenant(tenant) == nullptr) return ErrMockNotFoundTrovaError();
  trova::ResourceGroupList list;
  // A tenant that never had a group has no inner table, while one whose groups were all deleted
  // keeps an empty one. Both give an empty list, and only an unknown tenant is an error.
  auto groups = state().ResourceGroups.find(std::string(tenant));
  if (groups == state().ResourceGroups.end()) return list;
  for (const auto& [name, g] : groups->second) list.Items.push_back(g);
  return list;
}

Error mockAPIClient::DeleteTrovaResourceGroup(const Context&, std::string_view tenant, std::string_view rg) const {
  std::unique_lock lock(state().mux);
  if (state().getMockTenant(tenant) == nullptr || findTrovaGroup(state(), tenant, rg) == nullptr) {
    return ErrMockNotFoundTrovaError();
  }
  // The check above found the group, so operator[] meets an existing inner table here and adds
  // nothing.
  state().ResourceGroups[std::string(tenant)].erase(std::string(rg));
  return Error();
}

// The tenant is not looked up among the service's tenants; any non-empty name will do. A missing
// URL is reported even when the group already exists, because all arguments are checked before the
// table.
Result<dorra::DorraRg> mockAPIClient::CreateDorraResourceGroup(const Context&, std::string_view tenant,
                                                               std::string_view rg,
                                                               std::string_view service_url) const {
  constexpr std::string_view kPrefix = "create Dorra RG";
  if (Error e = missingDorraArgument(kPrefix, tenant, rg)) return e;
  if (service_url.empty()) return missingServiceUrl(kPrefix, tenant, rg);
  std::unique_lock lock(state().mux);
  if (findDorraGroup(state(), tenant, rg) != nullptr) return ErrMockConflict();
  state().DorraRgs[std::string(tenant)][std::string(rg)] = std::string(service_url);
  // The group's name comes before the tenant here, the reverse of trova::ResourceGroup. All the
  // fields take strings, so a swapped pair would still compile.
  return dorra::DorraRg{std::string(rg), std::string(tenant), std::string(service_url)};
}

Error mockAPIClient::EnsureDorraResourceGroupExists(const Context&, std::string_view tenant, std::string_view rg,
                                                    std::string_view service_url) const {
  constexpr std::string_view kPrefix = "ensure rg exists in Dorra";
  if (Error e = missingDorraArgument(kPrefix, tenant, rg)) return e;
  std::unique_lock lock(state().mux);
  // An existing group is kept as it is, whatever URL is given.
  if (findDorraGroup(state(), tenant, rg) != nullptr) return Error();
  // Only a new group needs a URL, so this check has to follow the lookup. Moved up, it would make
  // ensure fail for an existing group when no URL is given.
  if (service_url.empty()) return missingServiceUrl(kPrefix, tenant, rg);
  state().DorraRgs[std::string(tenant)][std::string(rg)] = std::string(service_url);
  return Error();
}

Result<dorra::DorraRg> mockAPIClient::GetDorraResourceGroup(const Context&, std::string_view tenant,
                                                            std::string_view rg) const {
  if (Error e = missingDorraArgument("get Dorra RG", tenant, rg)) return e;
  std::unique_lock lock(state().mux);
  const std::string* url = findDorraGroup(state(), tenant, rg);
  // Dorra operations answer with ErrMockNotFound, not with the Trova form used above.
  if (url == nullptr) return ErrMockNotFound();
  return dorra::DorraRg{std::string(rg), std::string(tenant), *url};
}

Result<std::vector<dorra::DorraRg>> mockAPIClient::ListDorraResourceGroups(const Context&,
                                                                           std::string_view tenant) const {
  if (tenant.empty()) return errors::New("list Dorra RGs: missing tenant");
  std::unique_lock lock(state().mux);
  std::vector<dorra::DorraRg> list;
  auto groups = state().DorraRgs.find(std::string(tenant));
  // A tenant without an entry gives an empty list rather than an error, since the Dorra table
  // knows nothing of which tenants exist.
  if (groups == state().DorraRgs.end()) return list;
  for (const auto& [rg, url] : groups->second) list.push_back(dorra::DorraRg{rg, std::string(tenant), url});
  return list;
}

Error mockAPIClient::DeleteDorraResourceGroup(const Context&, std::string_view tenant, std::string_view rg) const {
  if (Error e = missingDorraArgument("delete Dorra RG", tenant, rg)) return e;
  std::unique_lock lock(state().mux);
  if (findDorraGroup(state(), tenant, rg) == nullptr) return ErrMockNotFound();
  state().DorraRgs[std::string(tenant)].erase(std::string(rg));
  return Error();
}

}  // namespace lib::tavrin::identity::mocks
