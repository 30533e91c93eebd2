// Cloud credentials for request signing and the providers that yield them:
// the standard environment variables here, and the shared credentials file,
// a web-identity role and the instance role through a cloud session.
//
// Providers that reach the network keep what they got until it expires, so
// callers may ask on every use.
// Thread-safe: providers may be called concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/format/format.h"

namespace lib::sql::secrets {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
};

// Printed and logged forms show the access key id only.
void AppendFormatted(std::string& out, const Credentials& c, const lib::format::Spec& spec);
void AppendLogValue(std::string& out, const Credentials& c);

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual lib::Result<Credentials> Retrieve(const lib::Context& ctx) = 0;
};

// What the default provider chain needs of a cloud session (its security
// token service and instance metadata service); built by the cloud client
// layer.
class CloudSession {
 public:
  virtual ~CloudSession() = default;
  // The shared credentials file at the platform's default place and profile.
  virtual std::shared_ptr<CredentialsProvider> SharedCredentialsProvider() = 0;
  // Assumes role_arn with the web-identity token read from token_file.
  virtual std::shared_ptr<CredentialsProvider> WebIdentityRoleProvider(std::string_view role_arn,
                                                                       std::string_view session_name,
                                                                       std::string_view token_file) = 0;
  // The instance role from the instance metadata service.
  virtual std::shared_ptr<CredentialsProvider> InstanceRoleProvider() = 0;
};

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> ProcessGetenv(std::string_view name);

// Credentials from AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY),
// AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY) and AWS_SESSION_TOKEN, read on
// every Retrieve.
std::shared_ptr<CredentialsProvider> NewEnvProvider(Getenv getenv = ProcessGetenv);

// Asks the providers in order and answers with the first credentials one
// yields; when none does, a failure listing every provider's failure.
std::shared_ptr<CredentialsProvider> NewChainProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers);

// The default chain, in order: the environment variables; the shared
// credentials file; a web-identity role (role from AWS_ROLE_ARN, token file
// named by AWS_WEB_IDENTITY_TOKEN_FILE, the given session name); the
// instance role. Without a session only the environment is asked.
std::vector<std::shared_ptr<CredentialsProvider>> DefaultCredProviders(const std::shared_ptr<CloudSession>& session,
                                                                       std::string_view session_name,
                                                                       const Getenv& getenv = ProcessGetenv);

}  // namespace lib::sql::secrets
