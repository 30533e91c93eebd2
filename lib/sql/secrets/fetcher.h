// Database credentials fetchers: the user and password for one new
// connection. Implemented here by the IAM-token fetcher, which returns an
// Amazon RDS IAM authentication token as the password, and in the service by
// its local password fetcher.
// Thread-safe: Fetch may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/sql/secrets/credentials.h"
#include "lib/sql/secrets/secret.h"

namespace lib::sql::secrets {

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual lib::Result<Secret> Fetch(const lib::Context& ctx) = 0;
};

// The time source of token signing; the system clock unless a test gives one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A fetcher whose Fetch builds a new IAM authentication token for
// endpoint:port, region and user, signed with creds, on every call. The
// answer's Username is user and its Password the token.
std::shared_ptr<Fetcher> NewAWSFetcher(std::shared_ptr<CredentialsProvider> creds, std::string_view endpoint,
                                       int port, std::string_view region, std::string_view user,
                                       Clock clock = nullptr);

// NewAWSFetcher over a chain of the given providers (the first that yields
// credentials is used). The session is not used.
std::shared_ptr<Fetcher> NewAWSFetcherWithCustomCredProviders(
    const std::shared_ptr<CloudSession>& session, std::string_view endpoint, int port, std::string_view region,
    std::string_view user, std::vector<std::shared_ptr<CredentialsProvider>> providers);

// NewAWSFetcher over DefaultCredProviders(session, session_name, the process
// environment).
std::shared_ptr<Fetcher> NewAWSFetcherWithDefaultCredProviders(const std::shared_ptr<CloudSession>& session,
                                                               std::string_view session_name,
                                                               std::string_view endpoint, int port,
                                                               std::string_view region, std::string_view user);

}  // namespace lib::sql::secrets
