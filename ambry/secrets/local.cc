/*
 * Supplies the database credentials of local operation, loads the service account's client
 * credentials and builds tenant owner names. Fetch answers from the configuration alone, while
 * Refresh goes through one process-wide refresher that can be replaced at run time, so one
 * replacement reaches all existing fetchers. Initialize writes its result into the shared
 * cfg::ServiceAccount, so it has to run before code that reads the client credentials there.
 */
#include "ambry/secrets/local.h"

#include <mutex>
#include <shared_mutex>

#include "ambry/cfg/config.h"
#include "lib/errors/error.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/secrets/aws_secrets_manager.h"
#include "lib/sql/secrets/plaintext_store.h"

namespace ambry::secrets {

namespace logging = lib::observability::logging;

namespace {

std::shared_mutex localPasswordRefresherMu;
// Never empty: it starts as configuredLocalPassword and the setter swaps an empty function for
// that default, so Refresh calls it without a check.
PasswordRefresher localPasswordRefresher = configuredLocalPassword;  // guarded by localPasswordRefresherMu

constexpr std::string_view kClientCredentialsKey = "ambry/okta/client-credentials";

}  // namespace

lib::Result<std::string> configuredLocalPassword(const lib::Context& ctx) {
  (void)ctx;
  return cfg::Db.RootPassword;
}

lib::Result<Secret> localFetcher::Fetch(const lib::Context& ctx) {
  (void)ctx;
  Secret s;
  s.Username = username_;
  s.Password = cfg::Db.RootPassword;
  return s;
}

lib::Result<Secret> localFetcher::Refresh(const lib::Context& ctx) {
  PasswordRefresher refresh;
  {
    // Only the copy is made under the lock. The call comes after the lock is released, so a slow
    // refresher holds up no setter and may itself call SetLocalPasswordRefresher without a
    // deadlock.
    std::shared_lock lock(localPasswordRefresherMu);
    refresh = localPasswordRefresher;
  }
  lib::Result<std::string> password = refresh(ctx);
  if (!password) return lib::errors::Errorf("refresh local database password: %w", password.error());
  Secret s;
  s.Username = username_;
  s.Password = std::move(*password);
  return s;
}

std::shared_ptr<RefreshableFetcher> NewLocalFetcher(std::string_view user) {
  return std::make_shared<localFetcher>(std::string(user));
}

void SetLocalPasswordRefresher(PasswordRefresher refresher) {
  std::unique_lock lock(localPasswordRefresherMu);
  localPasswordRefresher = refresher ? std::move(refresher) : PasswordRefresher(configuredLocalPassword);
}

lib::Error Initialize(const lib::Context& ctx) {
  const logging::Logger log = logging::From(ctx);
  if (cfg::ServiceAccount.Enabled) {
    std::shared_ptr<lib::sql::secrets::Store> store;
    if (cfg::LocalSecrets) {
      log.Info("Using local plaintext secret store");
      store = lib::sql::secrets::NewPlaintextSecretStore("ambry", cfg::Db.RootPassword);
    } else {
      log.Info("Using aws secretsmanager");
      auto s = lib::sql::secrets::NewAWSSecretsManager(cfg::Cluster.Region);
      if (!s) return s.error();
      store = std::move(*s);
    }
    auto secret = store->GetSecret(ctx, kClientCredentialsKey);
    if (!secret) return secret.error();
    // An absent or empty secret is not an error: the client ID and secret already in the
    // configuration stay as they are.
    if (secret->has_value() && !(*secret)->Empty()) {
      cfg::ServiceAccount.ClientID = (*secret)->Username;
      cfg::ServiceAccount.ClientSecret = (*secret)->Password;
      log.Info("Initialized client credentials from secret store");
    }
  }
  log.Info("Initialized db admin/root users using IAM role credential", "serviceUser", cfg::Db.ServiceUser, "rootUser",
           cfg::Db.RootUser);
  return lib::Error();
}

std::string GetTenantDBOwner(std::string_view tenant, bool singleTenant) {
  // The ZurnK setting plays no part here, so tenant "t" gives "ambry_tenant_t" in either mode.
  if (!singleTenant) return "ambry_tenant_" + std::string(tenant);
  return std::string(tenant) + (cfg::SingleTenantConf.ZurnK ? ".zurnk" : ".vyx");
}

}  // namespace ambry::secrets
