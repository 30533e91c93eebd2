/*
 * Turns the runtime client's JSON keys into Jwk values for token validation, either as a full list
 * or as the one key with a given kid.
 */
#include "lib/tavrin/identity/trova/signing_key_source.h"

#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/trova/client.h"

namespace lib::tavrin::identity::trova {

Result<std::vector<jose::Jwk>> signingKeySource::GetSigningKeys(const Context& ctx) {
  auto keys = client_->GetTrovaSigningKeys(ctx);
  if (!keys.ok()) return keys.error();
  std::vector<jose::Jwk> out;
  out.reserve(keys->Keys.size());
  for (const lib::json::Value& k : keys->Keys) {
    auto jwk = jose::JwkFromJSON(k);
    // One malformed key fails the whole list; the good ones are not returned without it.
    if (!jwk.ok()) return authn::ErrJwkFormat();
    out.push_back(std::move(*jwk));
  }
  return out;
}

// A Client with a core does its own lookup by kid; for other clients the full list is fetched and
// searched.
Result<jose::Jwk> signingKeySource::GetSigningKey(const Context& ctx, std::string_view kid) {
  if (const auto* trova = dynamic_cast<const Client*>(client_.get()); trova && trova->core()) {
    return trova->core()->GetSigningKey(ctx, kid);
  }
  auto keys = GetSigningKeys(ctx);
  if (!keys.ok()) return keys.error();
  return authn::SelectSigningKey(*keys, kid);
}

std::shared_ptr<authn::SigningKeySource> NewSigningKeySource(std::shared_ptr<RuntimeClient> client) {
  return std::make_shared<signingKeySource>(std::move(client));
}

}  // namespace lib::tavrin::identity::trova
