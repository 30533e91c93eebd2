// Credential providers beyond the environment's: the shared credentials
// file, a web-identity role through the security token service, and the
// instance role from the instance metadata service, each kept by a cache
// that answers until shortly before the credentials expire and lets
// concurrent callers share one refresh. Sessions make the last two on
// themselves (Session's CloudSession methods).
// Thread-safe: providers may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/secrets/credentials.h"

namespace lib::aws {

struct ExpiringCredentials {
  lib::sql::secrets::Credentials creds;
  std::optional<lib::runtime::WallTime> expires;  // none: long-term keys
};

using CredentialsFetch = std::function<Result<ExpiringCredentials>(const Context& ctx)>;

// How long before the expiry a cached value is refreshed.
inline constexpr std::chrono::minutes kRefreshWindow{5};

// Answers with fetch's credentials until kRefreshWindow before they expire
// (for ever when they do not); a failed fetch is not kept. Callers that
// arrive during a fetch wait for it and share its outcome.
std::shared_ptr<lib::sql::secrets::CredentialsProvider> NewCachingProvider(CredentialsFetch fetch,
                                                                           lib::runtime::Runtime& rt);

// The file named by AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials;
// the profile AWS_PROFILE, else "default"; read once, when first asked.
std::shared_ptr<lib::sql::secrets::CredentialsProvider> NewSharedFileProvider(lib::sql::secrets::Getenv getenv,
                                                                              lib::runtime::Runtime& rt);

// Reads the profile's keys from the text of a credentials file.
Result<lib::sql::secrets::Credentials> ParseSharedCredentials(std::string_view text, std::string_view profile);

}  // namespace lib::aws
