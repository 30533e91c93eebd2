// The cloud secret store on AWS Secrets Manager. Secrets are kept as the
// stored form of secret.h; rotation uses the version stages "AWSCURRENT",
// "AWSPENDING" and "AWSPREVIOUS".
// Thread-safe: the store holds no lock; the client must allow concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/sql/secrets/secrets_manager_client.h"
#include "lib/sql/secrets/store.h"

namespace lib::sql::secrets {

inline constexpr std::string_view kStageCurrent = "AWSCURRENT";
inline constexpr std::string_view kStagePending = "AWSPENDING";
inline constexpr std::string_view kStagePrevious = "AWSPREVIOUS";

// Makes the Secrets Manager client of a region (the cloud client layer
// installs one, with the platform's default configuration and credentials).
using SecretsManagerClientFactory =
    std::function<lib::Result<std::shared_ptr<SecretsManagerClient>>(std::string_view region)>;

// Installs the client factory; called once during start-up, before any store
// is made. Passing nullptr removes it.
void SetSecretsManagerClientFactory(SecretsManagerClientFactory factory);

// A store in region through the installed client factory; its failure (or
// no factory) is returned.
lib::Result<std::shared_ptr<Store>> NewAWSSecretsManager(std::string_view region);

// A store over the given client.
std::shared_ptr<Store> NewAWSSecretsManagerWithClient(std::shared_ptr<SecretsManagerClient> svc);

}  // namespace lib::sql::secrets
