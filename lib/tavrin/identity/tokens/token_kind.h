// Token kinds: the type ("typ" or "type") and the issuing family (the
// detail) read from a token's protected header without verifying it, the
// hook through which a host decides the type itself, and the interface of
// the token policies with their input record.
// Thread-safe: the readers are pure functions; policies must allow
// concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/authn/local_validation.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/runtime/model.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace lib::tavrin::identity::tokens {

// Decides the type of every token when a host installs one; it is asked
// more than once per request and must answer the same each time.
class TokenTypeResolver {
 public:
  virtual ~TokenTypeResolver() = default;
  virtual Result<runtime::TokenType> TokenTypeFrom(std::string_view token) = 0;
};

struct ValidationOptions {
  authn::LocalValidationHandler* LocalValidationHandler = nullptr;
  std::shared_ptr<TokenTypeResolver> TokenResolver;
  // The identity HTTP client the Dorra and ostreld policies fetch keys and
  // ask capabilities through; none: the shared one.
  httpx::Client* Via = nullptr;
  // The deployment's host names; empty: those of the environment.
  std::string PellixAPIHost, IssuerSuffix;
};

struct RuntimeContextInput {
  std::string Token;
  std::string Tenant;
  std::string RequestURLTenant;
  std::shared_ptr<trova::RuntimeClient> RuntimeClient;
};

class TokenPolicy {
 public:
  virtual ~TokenPolicy() = default;
  // info may be none (ErrNotAuthorized).
  virtual Error Authorize(const Context& ctx, const runtime::ValidateInfo* info,
                          const authz::AuthorizationContext& authorization_context,
                          const std::vector<std::string>& capabilities) const = 0;
  // The request context with the validated identity written into it.
  virtual Result<Context> EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                        const RuntimeContextInput& input) const = 0;
  virtual Result<runtime::ValidateInfo> Validate(const Context& ctx, const RuntimeContextInput& input) const = 0;
};
using TokenPolicyPtr = std::shared_ptr<const TokenPolicy>;

// "JWT", "at+jwt" or "Ostrel.interactive" from "typ" (or "type" alone);
// the resolver of options, when set, answers alone. A token that does not
// read is a 401 IdentityError with the reader's text.
Result<runtime::TokenType> TokenTypeFrom(std::string_view token, const ValidationOptions& options = {});

// The issuing family: "ostrel.qo" for a "type" header with a tenant claim
// (else ErrTenantMissing), otherwise "token_type" when it is "dorra",
// "ostrel.vu", "ostrel.qo" or "ostrel.zurn". Read failures unchanged.
Result<runtime::TokenTypeDetail> ParseTokenTypeDetailFromToken(std::string_view token);

// The detail EnrichContext stored; ErrInvalidTokenTypeDetail when none.
Result<runtime::TokenTypeDetail> tokenTypeDetailFromContext(const Context& ctx);

// Header members that are not standard JOSE ones ("typ" counts as one).
bool hasOptionalHeaders(const lib::json::Value& header);

}  // namespace lib::tavrin::identity::tokens
