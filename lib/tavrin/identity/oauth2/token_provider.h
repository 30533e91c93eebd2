// Where an identity client gets the token it sends: the TokenProvider
// contract and the static provider, which hands over one fixed token (in
// practice the request's own).
// Thread-safe: providers must allow concurrent Retrieve calls; the static
// one never changes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/errors/result.h"

namespace lib::tavrin::identity::oauth2 {

struct TokenContext {
  std::string AccessToken;
  std::chrono::system_clock::time_point ExpiresAt{};  // unset: the epoch
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual Result<TokenContext> Retrieve() = 0;
};

std::shared_ptr<TokenProvider> NewStaticTokenProvider(std::string token);

// "Not Implemented for Mock".
const Error& ErrMockNotImplemented();

}  // namespace lib::tavrin::identity::oauth2
