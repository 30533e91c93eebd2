// The adapter through which local token validation fetches Trova's signing
// keys from any RuntimeClient (the Trova client, or a test double).
// Thread-safe: as safe as the runtime client it holds.
#pragma once

#include <memory>

#include "lib/tavrin/identity/authn/key_source.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace lib::tavrin::identity::trova {

class signingKeySource : public authn::SigningKeySource {
 public:
  explicit signingKeySource(std::shared_ptr<RuntimeClient> client) : client_(std::move(client)) {}
  // Each key the client gives as a JSON Web Key; ErrJwkFormat for one that
  // is not.
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) override;
  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) override;

 private:
  std::shared_ptr<RuntimeClient> client_;
};

std::shared_ptr<authn::SigningKeySource> NewSigningKeySource(std::shared_ptr<RuntimeClient> client);

}  // namespace lib::tavrin::identity::trova
