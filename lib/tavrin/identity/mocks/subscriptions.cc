// Subscriptions of the in-memory identity service.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {
// The pair (tenant, app) is the key. Neither name is looked up in Tenants or Apps, so a
// subscription can be stored for a tenant or app that has no entry there.
Result<trova::Subscription> mockAPIClient::CreateSubscription(const Context&, std::string_view tenant,
                                                              std::string_view app,
                                                              const trova::TextList& app_permissions,
                                                              const trova::TextList& user_permissions) const {
  // Held exclusively from the lookup through the push, so two creations of the same pair cannot
  // both find it absent.
  std::unique_lock lock(state().mux);
  if (state().getMockSubscription(app, tenant) != nullptr) return ErrMockConflict();
  MockSubscription s;
  s.Tenant = std::string(tenant);
  s.App = std::string(app);
  s.AppPermissions = app_permissions;
  s.UserPermissions = user_permissions;
  s.CreatedAt = state().Now();
  s.CreatedBy = state().Principal.Name;
  state().Subscriptions.push_back(s);
  return s;
}

Result<trova::Subscription> mockAPIClient::GetSubscription(const Context&, std::string_view tenant,
                                                           std::string_view app) const {
  std::shared_lock lock(state().mux);
  // The lookup takes app before tenant, the reverse of this method's own order. Both are string
  // views, so a swapped call would still compile.
  const MockSubscription* s = state().getMockSubscription(app, tenant);
  if (s == nullptr) return ErrMockNotFound();
  return *s;
}

Result<trova::SubscriptionList> mockAPIClient::ListSubscriptions(const Context&, std::string_view tenant,
                                                                 const Query&) const {
  std::shared_lock lock(state().mux);
  trova::SubscriptionList list;
  for (const MockSubscription& s : state().Subscriptions) {
    if (s.Tenant == tenant) list.Items.push_back(s);
  }
  return list;
}

// The tenant argument is ignored, and the result follows the order of Subscriptions, not that of
// Tenants.
Result<runtime::TenantList> mockAPIClient::ListAppSubscriptions(const Context&, std::string_view,
                                                                std::string_view app, const Query&) const {
  std::shared_lock lock(state().mux);
  runtime::TenantList list;
  for (const MockSubscription& s : state().Subscriptions) {
    if (s.App != app) continue;
    for (const MockTenant& t : state().Tenants) {
      // A tenant marked deleted is still listed, because Status is copied below and not tested.
      if (t.Name != s.Tenant) continue;
      runtime::Tenant out;
      out.Name = t.Name;
      out.Status = t.Status;
      out.CreatedAt = t.CreatedAt;
      out.CreatedBy = t.CreatedBy;
      out.DeletedAt = t.DeletedAt;
      out.DeletedBy = t.DeletedBy;
      list.Items.push_back(std::move(out));
    }
  }
  return list;
}

Error mockAPIClient::DeleteSubscription(const Context&, std::string_view tenant, std::string_view app) const {
  std::unique_lock lock(state().mux);
  const MockSubscription* s = state().getMockSubscription(app, tenant);
  if (s == nullptr) return ErrMockNotFound();
  // s points into the vector's contiguous storage, so subtracting data() gives its index: the
  // third entry gives 2. Erasing keeps the order of the rest but invalidates s, which must not be
  // used afterwards.
  state().Subscriptions.erase(state().Subscriptions.begin() + (s - state().Subscriptions.data()));
  return Error();
}

}  // namespace lib::tavrin::identity::mocks
