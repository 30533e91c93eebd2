// The service's credentials: the local fetcher of single-tenant operation
// (the configured root password, re-read through a refresher that the host
// frame installs when the server rejects it), the start-up load of the
// service account's client credentials, and the names of tenant roles.
// Thread-safe: the refresher is read and replaced under its own lock and
// called outside it; fetchers may be used concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/secrets/fetcher.h"
#include "lib/sql/secrets/secret.h"

namespace ambry::secrets {

using lib::sql::secrets::Secret;

// A fetcher that can ask for the credentials anew after a refusal.
class RefreshableFetcher : public lib::sql::secrets::Fetcher {
 public:
  virtual lib::Result<Secret> Refresh(const lib::Context& ctx) = 0;
};

// Fetch: the user and Db.RootPassword, never fails. Refresh: the user and
// the password the installed refresher returns ("refresh local database
// password: %w" on its failure). The refreshed password is not written
// back to the configuration.
class localFetcher : public RefreshableFetcher {
 public:
  explicit localFetcher(std::string username) : username_(std::move(username)) {}
  lib::Result<Secret> Fetch(const lib::Context& ctx) override;
  lib::Result<Secret> Refresh(const lib::Context& ctx) override;

 private:
  const std::string username_;
};

std::shared_ptr<RefreshableFetcher> NewLocalFetcher(std::string_view user);

// A function from a context to the current database password.
using PasswordRefresher = std::function<lib::Result<std::string>(const lib::Context& ctx)>;

// Installs the refresher; none restores configuredLocalPassword.
void SetLocalPasswordRefresher(PasswordRefresher refresher);

// Db.RootPassword, no error.
lib::Result<std::string> configuredLocalPassword(const lib::Context& ctx);

// Loads the service account's client credentials from the secret store when
// the service account is enabled; logs the database users. The store's
// error is returned.
lib::Error Initialize(const lib::Context& ctx);

// The role that owns a tenant's database: single-tenant, tenant + ".zurnk"
// in container-platform mode, else tenant + ".vyx"; multi-tenant,
// "ambry_tenant_" + tenant.
std::string GetTenantDBOwner(std::string_view tenant, bool singleTenant);

}  // namespace ambry::secrets
