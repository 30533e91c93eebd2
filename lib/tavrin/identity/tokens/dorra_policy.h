// The token policy of Dorra resource-group tokens: the issuer is a
// resource group "https://<host>/<tenant>/dorra/v1/rg/<rg>" under the
// Pellix API host, its keys come through a Dorra client, and the token
// acts only for the tenant its issuer names.
// Thread-safe: immutable; calls may run concurrently.
#pragma once

#include "lib/tavrin/identity/authn/inspection.h"
#include "lib/tavrin/identity/tokens/token_kind.h"

namespace lib::tavrin::identity::tokens {

class dorraTokenPolicy : public TokenPolicy {
 public:
  explicit dorraTokenPolicy(ValidationOptions options = {}) : options_(std::move(options)) {}

  Error Authorize(const Context& ctx, const runtime::ValidateInfo* info,
                  const authz::AuthorizationContext& authorization_context,
                  const std::vector<std::string>& capabilities) const override;
  Result<Context> EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                const RuntimeContextInput& input) const override;
  // Every failure but a tenant mismatch is ErrUnauthorized after its log
  // entry; the mismatch error is returned as it is.
  Result<runtime::ValidateInfo> Validate(const Context& ctx, const RuntimeContextInput& input) const override;

  // The issuer's URL when its host is the Pellix API host or below it, its
  // scheme https and its path a resource group's; the tenant it names.
  Result<authn::IssuerURL> validateDorraIssuer(const runtime::ClaimsInfo& claims, std::string* tenant) const;

 private:
  Error authenticate(authn::TokenValidationContext* vc, std::string* tenant) const;
  Error postValidate(const Context& ctx, authn::TokenValidationContext* vc) const;
  Result<runtime::ValidateInfo> buildValidateInfo(const authn::TokenValidationContext& vc,
                                                  const std::string& tenant) const;

  ValidationOptions options_;
};

}  // namespace lib::tavrin::identity::tokens
