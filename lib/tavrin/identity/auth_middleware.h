// The authentication middleware of the identity library: every request it
// sees must carry a bearer token (the operations that need none are
// exempted in front of it, by operation id), which the policy of its
// kind validates; the validated identity is written into the context the
// wrapped handler gets, and every failure is answered at once with a
// {"code", "message"} body. Also the two accessors of that identity.
// Thread-safe: a built handler is immutable and serves requests
// concurrently; the runtime client and local validator guard themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/response_writer.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/identity/authn/local_validation.h"
#include "lib/tavrin/identity/tokens/token_kind.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace lib::tavrin::identity {

struct TrovaRuntimeConfig {
  std::shared_ptr<trova::RuntimeClient> Client;
  // Present: Pellix tokens are validated locally whenever possible.
  std::optional<authn::LocalValidationOptions> LvOptions;
  // Runs the local validator's key fetch task; needed with LvOptions.
  lib::runtime::Runtime* Runtime = nullptr;
};

struct MiddlewareOptions {
  std::shared_ptr<tokens::TokenTypeResolver> TokenResolver;  // decides every token's type alone
  // The identity HTTP client of the Dorra and ostreld policies (none: the
  // shared one) and the deployment's host names (empty: the environment's).
  httpx::Client* Via = nullptr;
  std::string PellixAPIHost, IssuerSuffix;
};

lib::http::Middleware NewAuthMiddlewareHandlerWithTrova(std::optional<TrovaRuntimeConfig> config);
lib::http::Middleware NewAuthMiddlewareHandlerWithOptions(std::optional<TrovaRuntimeConfig> config,
                                                          MiddlewareOptions options);

struct TokenValidationInput {
  std::string Token;
  std::string Tenant;
  std::string RequestPath;  // the canonical path
  std::shared_ptr<trova::RuntimeClient> RuntimeClient;
  authn::LocalValidationHandler* LocalValidationHandler = nullptr;
  MiddlewareOptions Options;
};

struct tokenValidationResult {
  runtime::ValidateInfo info;
  tokens::RuntimeContextInput input;
  tokens::TokenPolicyPtr policy;
};

Result<tokenValidationResult> validateRequestToken(const Context& ctx, const TokenValidationInput& input);

// (found, tenant) of the first segment: "system", "servicesNS" or a tenant
// name; "ostreld" names none.
std::pair<bool, std::string> RequestURLTenantFromPath(std::string_view path);

Result<std::string> PrincipalNameFrom(const Context& ctx);
Result<std::vector<std::string>> PrincipalPermissionsFrom(const Context& ctx);

// "Unable to authorize request: " and the error's message (its status
// text for a JSON message), or fallback when that says nothing.
std::string failureMessage(const Error& err, std::string_view fallback);
bool isNoTenantError(const Error& err);
bool isRequestTenantMismatch(const Error& err);
// The reply body: {"code","message"}, "<", ">" and "&" escaped.
std::string errorReplyJSON(std::string_view code, std::string_view message);

}  // namespace lib::tavrin::identity
