// Writing a validated identity into the request context (the step every
// token policy shares), and the capability source of ostreld-issued
// identities: an ostreld client that asks with the request's own token.
// Thread-safe: pure functions; contexts are immutable.
#pragma once

#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/runtime/model.h"

namespace lib::tavrin::identity::tokens {

struct runtimeContextOptions {
  runtime::TokenTypeDetail tokenTypeDetail;  // empty: not recorded
  authz::AuthorizationSourcePtr source;      // none: not recorded
};

// Adds the identity entries in a fixed order: subject type, user name,
// principal name, tenant, issuer, detail, client id, kind, cache control,
// groups, capabilities, source (empty optional entries left out).
Context enrichValidatedIdentityContext(const Context& ctx, const runtime::ValidateInfo& info,
                                       const runtimeContextOptions& options);

// An ostreld client at the info's scheme, host and port, sending token,
// each call sent once (via: the identity HTTP client; none: the shared one).
authz::AuthorizationSourcePtr newOstrelAuthorizationSource(const runtime::ValidateInfo& info, std::string token,
                                                           httpx::Client* via = nullptr);

}  // namespace lib::tavrin::identity::tokens
