// The lib/sql client factories: the Secrets Manager client of the cloud
// secret store and the RDS client of cluster discovery, each made on a new
// session for the region asked for (nothing caches a session), with the
// given session settings (credentials, transport, debug, ...) otherwise.
// InstallClientFactories installs both; it is called once during start-up,
// before any store or pool is made.
// Thread-safe: the factories may be called concurrently.
#pragma once

#include "lib/aws/session.h"
#include "lib/sql/secrets/aws_secrets_manager.h"
#include "lib/sql/sqlx/rds_client.h"

namespace lib::aws {

lib::sql::secrets::SecretsManagerClientFactory NewSecretsManagerClientFactory(SessionOptions base);
lib::sql::sqlx::RdsClientFactory NewRdsClientFactory(SessionOptions base);

void InstallClientFactories(SessionOptions base = {});

}  // namespace lib::aws
