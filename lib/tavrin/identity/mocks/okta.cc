// Okta app and client registrations of the in-memory identity service.
// Nothing here adds an entry: the tables only hold what the state was
// given.
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {

// The parameters are ignored, so there is no filtering or paging: each call copies out the whole
// table.
Result<dorra::OktaAppList> mockAPIClient::ListOktaAppsAsAdmin(const Context&,
                                                              const std::optional<httpx::Params>&) const {
  std::shared_lock lock(state().mux);
  dorra::OktaAppList list;
  for (const auto& [id, app] : state().OktaApps) list.Apps.push_back(app);
  return list;
}

// The pointer leads into the table and is good only under the lock; the returned copy is made
// before the lock is released.
Result<dorra::OktaApp> mockAPIClient::GetOktaAppAsAdmin(const Context&, std::string_view id) const {
  std::shared_lock lock(state().mux);
  const dorra::OktaApp* app = state().getMockOktaApp(id);
  if (app == nullptr) return ErrMockNotFound();
  return *app;
}

// An app is free-form JSON, so its shape is checked before Find and before locking. The stored app
// is replaced whole, not merged: a field missing from the new one is gone.
Result<dorra::OktaApp> mockAPIClient::UpdateOktaAppAsAdmin(const Context&, const dorra::OktaApp& app) const {
  const lib::json::Value* id = app.is_object() ? app.Find("id") : nullptr;
  if (id == nullptr || !id->is_string()) return ErrMockNotFound();
  std::unique_lock lock(state().mux);
  dorra::OktaApp* stored = state().getMockOktaApp(id->as_string());
  if (stored == nullptr) return ErrMockNotFound();
  *stored = app;
  return app;
}

Result<dorra::OIDCClient> mockAPIClient::GetOktaClientAsAdmin(const Context&, std::string_view client_id) const {
  std::shared_lock lock(state().mux);
  const dorra::OIDCClient* client = state().getMockOktaClient(client_id);
  if (client == nullptr) return ErrMockNotFound();
  return *client;
}

// Also a whole replacement; a client without an id fails before the lock is taken.
Result<dorra::OIDCClient> mockAPIClient::UpdateOktaClientAsAdmin(const Context&,
                                                                 const dorra::OIDCClient& client) const {
  if (!client.ClientId) return ErrMockNotFound();
  std::unique_lock lock(state().mux);
  dorra::OIDCClient* stored = state().getMockOktaClient(*client.ClientId);
  if (stored == nullptr) return ErrMockNotFound();
  *stored = client;
  return client;
}

// The lookup and the erase share one exclusive lock, so the iterator stays valid between them.
Error mockAPIClient::DeleteOktaClientAsAdmin(const Context&, std::string_view client_id) const {
  std::unique_lock lock(state().mux);
  auto it = state().OktaClients.find(std::string(client_id));
  if (it == state().OktaClients.end()) return ErrMockNotFound();
  state().OktaClients.erase(it);
  return Error();
}

// Conflicts even when the table is empty, and still waits for the lock, unlike the operations that
// are not implemented.
Result<dorra::OIDCClient> mockAPIClient::RegisterOktaClientAsAdmin(const Context&, const dorra::OIDCClient&) const {
  std::unique_lock lock(state().mux);
  return ErrMockConflict();
}

}  // namespace lib::tavrin::identity::mocks
