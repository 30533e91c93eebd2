// Applications and app secrets of the in-memory identity service.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {
namespace {

// Generated plain secrets start with these 15 letters.
constexpr std::string_view kPlainSecretPrefix = "mockplainsecret";

// Moves the whole seconds; the fraction of a second in t stays as it was.
DateTime addDuration(DateTime t, std::chrono::seconds d) {
  t.seconds += d.count();
  return t;
}

// t plus whole calendar months (UTC); a day past the end of the month runs
// on into the next, as 31 August plus six months is 3 March.
DateTime addMonths(DateTime t, int months) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t.seconds)};
  // floor rounds towards the past, so the time of day is not negative even for a moment before
  // 1970.
  const sys_days day = floor<days>(at);
  const seconds timeOfDay = at - day;
  const year_month_day ymd{day};
  // Counting goes by the first of the month because a sum such as 31 February is no valid date.
  // For 2024-08-31 08:00 plus six months, first is 2025-02; 1 February plus 30 days is 3 March,
  // and the 08:00 is added back at the end.
  const year_month first = year_month{ymd.year(), ymd.month()} + std::chrono::months(months);
  const sys_days moved = sys_days{first / std::chrono::day(1)} + days(static_cast<unsigned>(ymd.day()) - 1);
  t.seconds = (moved + timeOfDay).time_since_epoch().count();
  return t;
}

}  // namespace

// The tenant is filed as given, without a check that it exists.
Result<trova::App> mockAPIClient::CreateApp(const Context&, std::string_view tenant,
                                            const trova::CreateAppBody& body) const {
  std::unique_lock lock(state().mux);
  // Looked up by name alone, so a name taken in one tenant is refused in the others too. The
  // exclusive lock covers both this check and the push_back below; otherwise two callers could
  // both find the name free.
  if (state().getMockApp(body.Name) != nullptr) return ErrMockConflict();
  const DateTime now = state().Now();
  MockApp app;
  app.Name = body.Name;
  app.Tenant = std::string(tenant);
  app.Principal = body.Principal;
  app.RedirectUris = body.RedirectUris;
  app.CreatedAt = now;
  app.CreatedBy = state().Principal.Name;
  app.ClientId = body.Principal;
  app.ClientSecretExpiresAt = addDuration(now, std::chrono::hours(24));
  app.Title = body.Title;
  app.Description = body.Description;
  app.Kind = body.Kind;
  // May move the whole vector, so a pointer from getMockApp must not be kept once the lock is
  // released.
  state().Apps.push_back(app);
  return app;
}

Result<trova::App> mockAPIClient::CreateAppAsAdmin(const Context& ctx, std::string_view tenant,
                                                   const trova::CreateAppBody& body) const {
  // Takes no lock here: CreateApp locks the same mutex, which is not recursive.
  return CreateApp(ctx, tenant, body);
}

Result<trova::App> mockAPIClient::GetApp(const Context&, std::string_view tenant, std::string_view app) const {
  std::shared_lock lock(state().mux);
  const MockApp* a = state().getMockApp(app, tenant);
  if (a == nullptr) return ErrMockNotFound();
  // The record is copied into the result while the lock is still held.
  return *a;
}

Result<trova::App> mockAPIClient::GetAppAsAdmin(const Context&, std::string_view app) const {
  std::shared_lock lock(state().mux);
  // Names are unique across tenants, so the name alone settles which app is meant.
  const MockApp* a = state().getMockApp(app);
  if (a == nullptr) return ErrMockNotFound();
  return *a;
}

// Answers in order of creation. The query is ignored, and a tenant without apps gets an empty
// list, not an error.
Result<trova::AppList> mockAPIClient::ListApps(const Context&, std::string_view tenant, const Query&) const {
  std::shared_lock lock(state().mux);
  trova::AppList list;
  for (const MockApp& a : state().Apps) {
    if (a.Tenant == tenant) list.Items.push_back(a);
  }
  return list;
}

namespace {

// Shared by both update forms. The caller must hold the exclusive lock, since a points into the
// state's Apps; null stands for an app not found. An absent list replaces the old one as well. The
// answer carries the fields copied below, so ClientId, Title and the secret's expiry stay unset in
// it although the stored app keeps them.
Result<trova::App> replaceRedirectUris(MockApp* a, const trova::TextList& redirect_uris) {
  if (a == nullptr) return ErrMockNotFound();
  a->RedirectUris = redirect_uris;
  trova::App out;
  out.Name = a->Name;
  out.Tenant = a->Tenant;
  out.Principal = a->Principal;
  out.RedirectUris = a->RedirectUris;
  out.CreatedAt = a->CreatedAt;
  out.CreatedBy = a->CreatedBy;
  return out;
}

}  // namespace

Result<trova::App> mockAPIClient::UpdateApp(const Context&, std::string_view tenant, std::string_view app,
                                            const trova::TextList& redirect_uris) const {
  std::unique_lock lock(state().mux);
  return replaceRedirectUris(state().getMockApp(app, tenant), redirect_uris);
}

Result<trova::App> mockAPIClient::UpdateAppAsAdmin(const Context&, std::string_view, std::string_view app,
                                                   const trova::TextList& redirect_uris) const {
  std::unique_lock lock(state().mux);
  // The tenant argument is ignored; the app is found by name.
  return replaceRedirectUris(state().getMockApp(app), redirect_uris);
}

Error mockAPIClient::DeleteApp(const Context&, std::string_view tenant, std::string_view app) const {
  std::unique_lock lock(state().mux);
  const MockApp* a = state().getMockApp(app, tenant);
  if (a == nullptr) return ErrMockNotFound();
  // The pointer's distance from data() is the element's index. The app's secrets stay in
  // AppSecrets under its name, so a later app of the same name lists them again.
  state().Apps.erase(state().Apps.begin() + (a - state().Apps.data()));
  return Error();
}

Result<trova::AppSecretWithPlainSecretString> mockAPIClient::CreateAppSecret(const Context&,
                                                                             std::string_view tenant,
                                                                             std::string_view app) const {
  std::unique_lock lock(state().mux);
  const MockApp* a = state().getMockApp(app, tenant);
  if (a == nullptr) return ErrMockNotFound();
  const DateTime now = state().Now();
  trova::AppSecretWithPlainSecretString out;
  out.AppName = a->Name;
  out.Tenant = std::string(tenant);
  out.SecretID = NewMockIdentifier();
  out.CreatedAt = now;
  out.CreatedBy = state().Principal.Name;
  // The prefix followed by a second identifier's UUID.
  out.PlainSecret = std::string(kPlainSecretPrefix) + NewMockIdentifier().substr(4);
  out.ExpiresAt = addMonths(now, 6);
  // The filed record has no field for the plain secret, so the answer to this call is the one
  // place that holds it. operator[] makes the list when the first secret is filed.
  state().AppSecrets[a->Name].push_back(MockAppSecret{out.CreatedAt, out.CreatedBy, out.ExpiresAt, out.SecretID});
  return out;
}

Result<trova::AppSecretList> mockAPIClient::ListAppSecrets(const Context&, std::string_view tenant,
                                                           std::string_view app) const {
  std::shared_lock lock(state().mux);
  const MockApp* a = state().getMockApp(app);
  if (a == nullptr) return ErrMockNotFound();
  trova::AppSecretList list;
  // An app of another tenant gives an empty list, while an unknown app gives not found.
  if (a->Tenant != tenant) return list;
  // Uses find because operator[] would insert a missing key, a write that the shared lock does not
  // allow.
  auto filed = state().AppSecrets.find(a->Name);
  if (filed == state().AppSecrets.end()) return list;
  list.Items = filed->second;
  return list;
}

Error mockAPIClient::DeleteAppSecret(const Context&, std::string_view tenant, std::string_view app,
                                     std::string_view secret_id) const {
  std::unique_lock lock(state().mux);
  const MockApp* a = state().getMockApp(app, tenant);
  if (a == nullptr) return ErrMockNotFound();
  auto filed = state().AppSecrets.find(a->Name);
  if (filed == state().AppSecrets.end()) return ErrMockNotFound();
  std::vector<MockAppSecret>& secrets = filed->second;
  for (auto it = secrets.begin(); it != secrets.end(); ++it) {
    if (it->SecretID == secret_id) {
      // erase invalidates the iterator, so the loop must be left at once. A list emptied this way
      // stays in the map.
      secrets.erase(it);
      return Error();
    }
  }
  return ErrMockNotFound();
}

}  // namespace lib::tavrin::identity::mocks
