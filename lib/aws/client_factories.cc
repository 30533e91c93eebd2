/*
 * Binds session settings to the two client factories that lib/sql calls with a region. A call
 * copies the settings, replaces their region, opens a session and wraps it in a client; if the
 * session cannot be made, its error is returned instead.
 */
#include "lib/aws/client_factories.h"

#include "lib/aws/rds_client.h"
#include "lib/aws/secrets_manager_client.h"

namespace lib::aws {

namespace {

Result<std::shared_ptr<Session>> sessionFor(SessionOptions o, std::string_view region) {
  o.region = std::string(region);
  return Session::New(std::move(o));
}

}  // namespace

lib::sql::secrets::SecretsManagerClientFactory NewSecretsManagerClientFactory(SessionOptions base) {
  return [base](std::string_view region) -> Result<std::shared_ptr<lib::sql::secrets::SecretsManagerClient>> {
    auto session = sessionFor(base, region);
    if (!session.ok()) return session.error();
    return NewSecretsManagerClient(std::move(*session));
  };
}

lib::sql::sqlx::RdsClientFactory NewRdsClientFactory(SessionOptions base) {
  return [base](std::string_view region) -> Result<std::shared_ptr<lib::sql::sqlx::RdsClient>> {
    auto session = sessionFor(base, region);
    if (!session.ok()) return session.error();
    return NewRdsClient(std::move(*session));
  };
}

void InstallClientFactories(SessionOptions base) {
  // This factory gets a copy because base is used once more below, where it can be moved.
  lib::sql::secrets::SetSecretsManagerClientFactory(NewSecretsManagerClientFactory(base));
  lib::sql::sqlx::SetRdsClientFactory(NewRdsClientFactory(std::move(base)));
}

}  // namespace lib::aws
