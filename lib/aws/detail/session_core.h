// The shared state of a session and its request loop, also held by the
// credential providers made on it (which must not keep the session itself).
// Thread-safe: immutable after construction except the jitter source, which
// has its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <random>

#include "lib/aws/session.h"

namespace lib::aws::detail {

struct SessionCore : std::enable_shared_from_this<SessionCore>, lib::sql::secrets::CloudSession {
  explicit SessionCore(SessionOptions o);

  lib::runtime::Runtime& runtime() const { return *runtime_; }
  const lib::sql::secrets::Getenv& getenv() const { return options.getenv; }

  // The request loop of Session::Send; creds may be null for anonymous
  // operations.
  Result<lib::http::ClientResponse> send(const Operation& op, lib::http::ClientRequest request,
                                         lib::sql::secrets::CredentialsProvider* creds) const;
  std::chrono::nanoseconds backoff(int attempt, bool throttled) const;

  std::shared_ptr<lib::sql::secrets::CredentialsProvider> SharedCredentialsProvider() override;
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> WebIdentityRoleProvider(
      std::string_view role_arn, std::string_view session_name, std::string_view token_file) override;
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> InstanceRoleProvider() override;

  const SessionOptions options;  // getenv and transport filled in
  lib::runtime::Runtime* const runtime_;

 private:
  mutable std::mutex random_mu_;
  mutable std::mt19937_64 engine_;  // guarded by random_mu_
};

}  // namespace lib::aws::detail
