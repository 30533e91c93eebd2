// The sidecar's source of bearer tokens for the Ostrel server API, the IPC
// broker and the telemetry collector.
// Thread-safe: implementations allow concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "lib/errors/result.h"

namespace lib::wendle {

class TokenClient {
 public:
  virtual ~TokenClient() = default;
  virtual lib::Result<std::string> GetAccessToken() = 0;
};

// Hands out the bootstrap's session token unchanged; never fails.
class SessionTokenProvider final : public TokenClient {
 public:
  explicit SessionTokenProvider(std::string token) : SessionToken(std::move(token)) {}
  lib::Result<std::string> GetAccessToken() override { return SessionToken; }

  const std::string SessionToken;
};

}  // namespace lib::wendle
