/*
 * Hands out one fixed token through the TokenProvider interface: the factory moves the text into a
 * provider, and Retrieve returns a fresh copy on each call.
 */
#include "lib/tavrin/identity/oauth2/token_provider.h"

namespace lib::tavrin::identity::oauth2 {

namespace {

class staticTokenProvider : public TokenProvider {
 public:
  explicit staticTokenProvider(std::string token) : token_(std::move(token)) {}
  // ExpiresAt stays at the epoch, its unset value.
  Result<TokenContext> Retrieve() override { return TokenContext{token_, {}}; }

 private:
  const std::string token_;
};

}  // namespace

std::shared_ptr<TokenProvider> NewStaticTokenProvider(std::string token) {
  return std::make_shared<staticTokenProvider>(std::move(token));
}

const Error& ErrMockNotImplemented() {
  static const Error e = errors::New("Not Implemented for Mock");
  return e;
}

}  // namespace lib::tavrin::identity::oauth2
