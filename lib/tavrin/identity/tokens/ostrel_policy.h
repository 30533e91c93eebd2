// The token policy of ostreld-issued tokens: "ostrel.qo" (issuer under the
// tenant's host in the issuer domain, keys from the issuing daemon),
// "ostrel.vu" (issuer a Dorra resource group of the tenant, keys through
// its discovery document) and "ostrel.zurn" (refused). Both need the
// audience "ostrel" and the subject type "User".
// Thread-safe: immutable; calls may run concurrently.
#pragma once

#include "lib/tavrin/identity/authn/inspection.h"
#include "lib/tavrin/identity/tokens/token_kind.h"

namespace lib::tavrin::identity::tokens {

class ostrelTokenPolicy : public TokenPolicy {
 public:
  explicit ostrelTokenPolicy(ValidationOptions options = {}) : options_(std::move(options)) {}

  Error Authorize(const Context& ctx, const runtime::ValidateInfo* info,
                  const authz::AuthorizationContext& authorization_context,
                  const std::vector<std::string>& capabilities) const override;
  Result<Context> EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                const RuntimeContextInput& input) const override;
  Result<runtime::ValidateInfo> Validate(const Context& ctx, const RuntimeContextInput& input) const override;

 private:
  Error authenticateQOToken(authn::TokenValidationContext* vc) const;
  Error authenticateVUToken(authn::TokenValidationContext* vc) const;

  ValidationOptions options_;
};

// An https issuer without user information, path, query or fragment whose
// host (any case) is expected_host or below it.
bool validateIssuer(std::string_view issuer, std::string_view expected_host);

// Pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> parseCommaSeparatedClaim(std::string_view text);

}  // namespace lib::tavrin::identity::tokens
