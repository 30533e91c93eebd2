// The calls of the AWS Secrets Manager service that the cloud secret store
// makes, behind an interface of our own; the cloud client layer implements
// it over HTTP, tests with an in-memory fake.
// Thread-safe: implementations must allow concurrent calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace lib::sql::secrets {

// A failure answered by the cloud service, with its error code
// ("ResourceNotFoundException", ...). Message: "<code>: <message>".
class ServiceError : public lib::errors::Failure {
 public:
  ServiceError(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_.empty() ? code_ : code_ + ": " + message_; }
  const std::string& Code() const { return code_; }

 private:
  std::string code_;
  std::string message_;
};

inline constexpr std::string_view kResourceNotFound = "ResourceNotFoundException";

// True when err, or a failure it wraps, is a ServiceError with that code.
inline bool HasServiceCode(const lib::Error& err, std::string_view code) {
  const ServiceError* e = err.As<ServiceError>();
  return e != nullptr && e->Code() == code;
}

struct GetSecretValueInput {
  std::string SecretId;
  std::optional<std::string> VersionStage;  // absent: the current version
};

struct GetSecretValueOutput {
  std::optional<std::string> SecretString;  // absent for values stored as bytes
  std::optional<std::string> VersionId;
  std::optional<std::chrono::system_clock::time_point> CreatedDate;
};

struct CreateSecretInput {
  std::string Name;
  std::string SecretString;
};

struct PutSecretValueInput {
  std::string SecretId;
  std::string SecretString;
  std::vector<std::string> VersionStages;
};

struct PutSecretValueOutput {
  std::optional<std::string> VersionId;
};

struct UpdateSecretVersionStageInput {
  std::string SecretId;
  std::string VersionStage;
  std::optional<std::string> MoveToVersionId;
  std::optional<std::string> RemoveFromVersionId;
};

struct GetRandomPasswordInput {
  bool ExcludePunctuation = false;
};

class SecretsManagerClient {
 public:
  virtual ~SecretsManagerClient() = default;
  virtual lib::Result<GetSecretValueOutput> GetSecretValue(const lib::Context& ctx, const GetSecretValueInput& in) = 0;
  virtual lib::Error CreateSecret(const lib::Context& ctx, const CreateSecretInput& in) = 0;
  // Deletes with the service's default recovery window.
  virtual lib::Error DeleteSecret(const lib::Context& ctx, std::string_view secret_id) = 0;
  virtual lib::Error RestoreSecret(const lib::Context& ctx, std::string_view secret_id) = 0;
  virtual lib::Result<PutSecretValueOutput> PutSecretValue(const lib::Context& ctx, const PutSecretValueInput& in) = 0;
  virtual lib::Error UpdateSecretVersionStage(const lib::Context& ctx, const UpdateSecretVersionStageInput& in) = 0;
  // The random password text.
  virtual lib::Result<std::string> GetRandomPassword(const lib::Context& ctx, const GetRandomPasswordInput& in) = 0;
};

}  // namespace lib::sql::secrets
