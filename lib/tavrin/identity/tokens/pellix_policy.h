// The token policy of Pellix tokens (validated locally when possible, else
// by Trova) and the Pellix authorization source, which checks permission
// strings fetched from Trova with the request's own client copy.
// Thread-safe: the policy is immutable; a source belongs to one request.
#pragma once

#include <memory>
#include <string>

#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/tokens/token_kind.h"

namespace lib::tavrin::identity::tokens {

// "pellix validator is not configured".
const Error& errPellixValidatorNotConfigured();

class pellixTokenPolicy : public TokenPolicy {
 public:
  explicit pellixTokenPolicy(authn::LocalValidationHandler* lvh = nullptr) : lvh_(lvh) {}

  Error Authorize(const Context& ctx, const runtime::ValidateInfo* info,
                  const authz::AuthorizationContext& authorization_context,
                  const std::vector<std::string>& capabilities) const override;
  Result<Context> EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                const RuntimeContextInput& input) const override;
  Result<runtime::ValidateInfo> Validate(const Context& ctx, const RuntimeContextInput& input) const override;

  authn::LocalValidationHandler* lvh() const { return lvh_; }

 private:
  authn::LocalValidationHandler* lvh_;  // shared, guards itself
};

class pellixAuthorizationSource : public authz::AuthorizationSource {
 public:
  pellixAuthorizationSource(std::shared_ptr<trova::RuntimeClient> client, std::string tenant, std::string principal,
                            std::string kind)
      : client_(std::move(client)), tenant_(std::move(tenant)), principal_(std::move(principal)),
        kind_(std::move(kind)) {}
  // With permission strings in the request no call is made; otherwise the
  // member's permissions, or for an API key every set's strings.
  Error Authorize(const lib::Context& ctx, const authz::AuthorizationRequest& request) override;

 private:
  std::shared_ptr<trova::RuntimeClient> client_;
  std::string tenant_, principal_, kind_;
};

}  // namespace lib::tavrin::identity::tokens
