/*
 * Builds an in-memory client over one mockState, clones it, and answers the lookups that need no
 * more than the principal table or the request itself. The factory creates and fills the state;
 * cloning with a token or tenant hands on the same pointer, so the tables and their lock stay
 * common to the clones. A request's tenant is read from the path first, and a bearer token can
 * then confirm or reject it.
 */
#include "lib/tavrin/identity/mocks/client.h"

#include <mutex>

#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/trova/reconcile.h"

namespace lib::tavrin::identity::mocks {
mockAPIClient::mockAPIClient(std::shared_ptr<mockState> state, std::string token)
    : state_(std::move(state)), token_(std::move(token)) {}

std::shared_ptr<mockAPIClient> NewMockClientWithPrincipal(std::optional<MockPrincipal> principal,
                                                          std::vector<MockTenant> tenants,
                                                          std::vector<MockPrincipal> principals,
                                                          std::vector<MockGroup> groups, std::vector<MockRole> roles,
                                                          std::shared_ptr<const lib::runtime::Clock> clock) {
  auto s = std::make_shared<mockState>();
  // The default argument covers only an omitted clock; an explicit null ends up here and gets the
  // system clock as well.
  s->clock = clock ? std::move(clock) : lib::runtime::SystemClock();
  // Kept apart from Principals and not added to it, so IsMockToken finds this principal's token
  // only if the caller also lists it there.
  s->Principal = principal.value_or(MockPrincipal{});
  s->Tenants = std::move(tenants);
  s->Principals = std::move(principals);
  s->Groups = std::move(groups);
  s->Roles = std::move(roles);
  // A copy, so the move below empties this local and not the token of the Principal kept in the
  // state.
  std::string token = s->Principal.Token;
  return std::make_shared<mockAPIClient>(std::move(s), std::move(token));
}

std::shared_ptr<trova::RuntimeClient> mockAPIClient::CloneWithToken(std::string_view token) const {
  return std::make_shared<mockAPIClient>(state_, std::string(token));
}

std::shared_ptr<trova::RuntimeClient> mockAPIClient::CloneWithTenant(std::string_view) const {
  return std::make_shared<mockAPIClient>(state_, token_);
}

std::shared_ptr<mockAPIClient> mockAPIClient::CloneWithAudience(const std::vector<std::string>&) {
  // Needs a client already owned by a shared_ptr, as the factory and the clones make it; otherwise
  // shared_from_this throws.
  return shared_from_this();
}

Result<std::vector<std::string>> mockAPIClient::Audience(std::string_view) const {
  return std::vector<std::string>{};
}

void mockAPIClient::SetHTTPClient(httpx::Client*) {}

bool mockAPIClient::IsMockToken(std::string_view token) const {
  // Held across the whole loop, since a writer on another clone could otherwise change the list
  // during the iteration.
  std::shared_lock lock(state().mux);
  for (const MockPrincipal& p : state().Principals) {
    if (p.Token == token) return true;
  }
  return false;
}

std::pair<bool, std::string> mockAPIClient::GetMockTenantFromRequest(const lib::http::Request& request) const {
  // A path of one segment names no tenant here.
  if (request.Path().find('/', 1) == std::string_view::npos) return {false, ""};
  const std::optional<std::string> path_tenant = requestx::TenantFromRequestPath(&request);
  if (!path_tenant) return {false, ""};
  const std::string& first = *path_tenant;
  const std::optional<std::string> token = requestx::AuthorizationTokenFromRequest(request);
  // Without a bearer token nothing can contradict the path, so its tenant stands as it is.
  if (!token) return {true, first};
  Result<std::optional<std::string>> tenant = trova::ReconcileTenantFromToken(*token, first);
  // A token that cannot be reconciled and one that yields no tenant both end as "not found"; the
  // error itself is dropped.
  if (!tenant.ok() || !tenant->has_value()) return {false, ""};
  return {true, **tenant};
}

}  // namespace lib::tavrin::identity::mocks
