// The Secrets Manager client behind lib/sql's SecretsManagerClient seam:
// the seven calls of the cloud secret store over the JSON protocol. Service
// failures come back as secrets::ServiceError (their code and message) that
// still wrap the full lib::aws::ServiceError.
// Thread-safe: calls may run concurrently.
#pragma once

#include <memory>

#include "lib/aws/session.h"
#include "lib/sql/secrets/secrets_manager_client.h"

namespace lib::aws {

std::shared_ptr<lib::sql::secrets::SecretsManagerClient> NewSecretsManagerClient(std::shared_ptr<Session> session);

}  // namespace lib::aws
