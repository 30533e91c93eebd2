/*
 * Parses compact tokens against the accepted algorithm list and, on top of that parse, reads the
 * tenant claim from the still unverified payload.
 */
#include "lib/tavrin/identity/authn/signed_token.h"

#include "lib/jose/claims.h"
#include "lib/tavrin/identity/authn/algorithms.h"
#include "lib/tavrin/identity/authn/errors.h"

namespace lib::tavrin::identity::authn {

Result<jose::Jws> ParseSignedJWT(std::string_view token) {
  return jose::Jws::ParseCompact(token, allowedSignatureAlgorithms);
}

Result<std::string> ExtractTenantFromToken(std::string_view token) {
  Result<jose::Jws> jws = ParseSignedJWT(token);
  if (!jws.ok()) return errors::Wrap(jws.error(), "token parse failed");
  Result<json::Value> claims = jose::DecodeClaims(jws->payload());
  if (!claims.ok()) return errors::Wrap(claims.error(), "claim decode failed");
  const json::Value* tenant = claims->Find("tenant");
  // A JSON null gets past this check and counts as missing below, while a number such as 7 is a
  // decode failure.
  if (tenant != nullptr && !tenant->is_null() && !tenant->is_string()) {
    return errors::Wrap(errors::New("\"tenant\" is not a string"), "claim decode failed");
  }
  if (tenant == nullptr || !tenant->is_string() || tenant->as_string().empty()) return ErrTenantMissing();
  // Copied into a string, because the decoded claims end with this call.
  return std::string(tenant->as_string());
}

}  // namespace lib::tavrin::identity::authn
