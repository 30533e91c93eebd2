/*
 * Authenticates requests by bearer token before they reach the wrapped handler. For each request
 * the handler takes the token, has validateRequestToken settle its type, tenant and policy, lets
 * that policy enrich the context, and only then calls the next handler; a failure on the way is
 * answered with a small JSON body. The client, local validator and options are set up once when
 * the middleware is built, then shared read-only by the handlers it makes. The error predicates
 * near the end choose between a 422 and a 401 answer.
 */
#include "lib/tavrin/identity/auth_middleware.h"

#include <chrono>
#include <cstdio>

#include "lib/jose/jws.h"
#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/selection.h"
#include "lib/tavrin/identity/tokens/tenant_binding.h"
#include "lib/tavrin/identity/trova/client.h"
#include "lib/tavrin/identity/trova/reconcile.h"
#include "lib/tavrin/identity/trova/signing_key_source.h"

namespace lib::tavrin::identity {
namespace {

namespace logging = observability::logging;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kPrefix = "Unable to authorize request: ";

std::string milliseconds(Clock::duration d) {
  char buf[32];
  // The duration goes through seconds to milliseconds with three decimals: 1500 microseconds
  // become 0.0015 and print as "1.500".
  std::snprintf(buf, sizeof buf, "%0.3f", std::chrono::duration<double>(d).count() * 1000);
  return buf;
}

Error noTenantError() {
  // isNoTenantError recognises this error by its status 422 and the words "no tenant specified",
  // so neither can change here alone.
  return httpx::NewIdentityError(422, "Unprocessable Entity", "Unable to authorize request: no tenant specified");
}

// Type detection and policy choice both get the one result of this function, so they work from the
// same resolver, hosts and local validator. The validator is a plain pointer that the caller keeps
// alive.
tokens::ValidationOptions validationOptions(const TokenValidationInput& input) {
  tokens::ValidationOptions o;
  o.LocalValidationHandler = input.LocalValidationHandler;
  o.TokenResolver = input.Options.TokenResolver;
  o.Via = input.Options.Via;
  o.PellixAPIHost = input.Options.PellixAPIHost;
  o.IssuerSuffix = input.Options.IssuerSuffix;
  return o;
}

// Builds a stand-alone GET request holding just the path, context and token, because tenant
// reconciliation takes a request while validation has only its input. A blank path becomes "/",
// and a blank token adds no header.
lib::http::Request requestFromValidationInput(const Context& ctx, const TokenValidationInput& input) {
  std::string path = tokens::trim(input.RequestPath);
  if (path.empty()) path = "/";
  lib::http::Request r = lib::http::MakeRequest("GET", path);
  r.context = ctx;
  if (!tokens::blank(input.Token)) r.headers.Set("Authorization", "Bearer " + input.Token);
  return r;
}

void emitReply(const Context& ctx, lib::http::ResponseWriter& w, const Error& err, int status, std::string_view code,
               std::string_view message) {
  const logging::Logger log = logging::From(ctx);
  if (err) {
    log.Info(std::string(message), "error", err);
  } else {
    log.Info(std::string(message));
  }
  // In HTTP the headers and status precede the body, so the type, status and text are issued in
  // this order. By the time Write fails the status has been issued, so the failure can only be
  // logged.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (Error werr = w.Write(errorReplyJSON(code, message))) {
    log.Error(werr, "Failed to write error reply to response writer");
  }
}

// What all handlers of one middleware share. A null client means that JWTs are refused; a null lvh
// means that there is no local validator.
struct Shared {
  std::shared_ptr<trova::RuntimeClient> client;
  std::shared_ptr<authn::LocalValidationHandler> lvh;
  MiddlewareOptions options;
};

class authMiddlewareHandler {
 public:
  authMiddlewareHandler(std::shared_ptr<const Shared> shared, lib::http::HandlerFunc next)
      : shared_(std::move(shared)), next_(std::move(next)) {}

  void ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) const;

 private:
  std::shared_ptr<const Shared> shared_;
  lib::http::HandlerFunc next_;
};

// Writes the request's entry however the request ends.
struct AuthorizationEntry {
  // The references must outlive the entry, which is why ServeHTTP declares it after log. The
  // method is read when the entry is written, not when it is created. A phase that was not reached
  // keeps its zero and prints "0.000".
  const logging::Logger& log;
  const std::string& method;
  Clock::time_point start;
  Clock::duration validate{0}, serve_next{0};
  ~AuthorizationEntry() {
    log.Info("Authorization request", "method", method, "durationMS", milliseconds(Clock::now() - start),
             "validateDurationMS", milliseconds(validate), "serveNextDurationMS", milliseconds(serve_next));
  }
};

void authMiddlewareHandler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  // Operations that need no token are exempted by the layers in front of
  // this one, by operation id; every request reaching it is authenticated.
  const Context ctx = r.context;
  const logging::Logger log = logging::From(ctx);
  const Clock::time_point start = Clock::now();
  const std::optional<std::string> token = requestx::AuthorizationTokenFromRequest(r);
  // This return comes before the entry exists, so a request without a token gets the reply's log
  // line but no "Authorization request" line.
  if (!token) {
    emitReply(ctx, w, Error(), 401, "no-token", "Unable to authorize request: no token specified");
    return;
  }
  AuthorizationEntry entry{log, r.method, start};
  // The tenant starts empty, so every JWT goes through reconciliation in validateRequestToken. The
  // raw validator pointer stays valid because shared_ owns it for the handler's lifetime.
  TokenValidationInput input{*token, "", std::string(r.Path()), shared_->client, shared_->lvh.get(), shared_->options};
  const Clock::time_point v0 = Clock::now();
  Result<tokenValidationResult> result = validateRequestToken(ctx, input);
  entry.validate = Clock::now() - v0;
  if (!result.ok()) {
    // A missing tenant and a token tenant that conflicts with the URL's get the same 422 reply;
    // the log entry written by emitReply still carries the actual error. Everything else is a 401.
    if (isNoTenantError(result.error()) || isRequestTenantMismatch(result.error())) {
      emitReply(ctx, w, result.error(), 422, "no-tenant", "Unable to authorize request: no tenant specified");
    } else {
      emitReply(ctx, w, result.error(), 401, "no-token", failureMessage(result.error(), "token validation failed"));
    }
    return;
  }
  // The policy that validated the token also enriches the context, from the very info and input of
  // that validation; result stays alive for the rest of the call, so the pointer to info holds.
  Result<Context> enriched = result->policy->EnrichContext(ctx, &result->info, result->input);
  if (!enriched.ok()) {
    emitReply(ctx, w, enriched.error(), 401, "no-token", failureMessage(enriched.error(), "authorization failed"));
    return;
  }
  // Calling an empty std::function would throw; without a next handler the request ends here with
  // nothing written to w.
  if (!next_) return;
  const Clock::time_point n0 = Clock::now();
  {
    // The inner block limits the enriched context's scope object to the call of next_, and its end
    // falls within the measured time.
    lib::http::ScopedRequestContext scope(r, std::move(*enriched));
    next_(w, r);
  }
  entry.serve_next = Clock::now() - n0;
}

// Walks from the outermost error inwards and returns the first IdentityError that satisfies want.
// One that does not match is passed over, so a match wrapped inside another IdentityError is still
// found. The pointer belongs to err's chain and must not outlive it.
const httpx::IdentityError* findIdentityError(const Error& err, bool (*want)(const httpx::IdentityError&)) {
  for (const Error* e = &err; e != nullptr && *e; e = e->Unwrap()) {
    if (const auto* ie = dynamic_cast<const httpx::IdentityError*>(e->failure()); ie != nullptr && want(*ie)) {
      return ie;
    }
  }
  return nullptr;
}

}  // namespace

lib::http::Middleware NewAuthMiddlewareHandlerWithTrova(std::optional<TrovaRuntimeConfig> config) {
  return NewAuthMiddlewareHandlerWithOptions(std::move(config), MiddlewareOptions{});
}

lib::http::Middleware NewAuthMiddlewareHandlerWithOptions(std::optional<TrovaRuntimeConfig> config,
                                                          MiddlewareOptions options) {
  const logging::Logger log = logging::From(Context());
  // No config and a config without a client differ: the first gets a default client, the second
  // turns JWT validation off.
  if (!config) {
    config.emplace();
    config->Client = std::make_shared<trova::Client>(trova::NewDefaultClient(""));
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  if (config->Client) {
    shared->client = config->Client;
    if (config->LvOptions) {
      // Both arms need the same type, hence the explicit Result. A missing Runtime thus becomes an
      // ordinary error and ends like a failed construction: it is logged, lvh stays null and the
      // middleware is still built.
      Result<std::unique_ptr<authn::LocalValidationHandler>> lvh =
          config->Runtime == nullptr
              ? Result<std::unique_ptr<authn::LocalValidationHandler>>(errors::New("no runtime for the key fetcher"))
              : authn::NewLocalValidationHandler(*config->Runtime, trova::NewSigningKeySource(config->Client),
                                                 *config->LvOptions);
      if (lvh.ok()) {
        shared->lvh = std::move(*lvh);
      } else {
        log.Error(lvh.error(), "Disabling local validation");
      }
    }
  } else {
    log.Info("Disabling Pellix token validation");
  }
  // From here on the state is reached only through a pointer to const, so concurrent requests can
  // read these members without a lock.
  std::shared_ptr<const Shared> frozen = std::move(shared);
  return [frozen](lib::http::HandlerFunc next) -> lib::http::HandlerFunc {
    auto h = std::make_shared<const authMiddlewareHandler>(frozen, std::move(next));
    // The returned function owns the handler through h, and the handler owns the shared state, so
    // both live as long as that function does.
    return [h](lib::http::ResponseWriter& w, lib::http::Request& r) { h->ServeHTTP(w, r); };
  };
}

Result<tokenValidationResult> validateRequestToken(const Context& ctx, const TokenValidationInput& input) {
  // Larger tokens are refused before anything reads them.
  if (input.Token.size() > jose::kMaxCompactSize) {
    return httpx::NewIdentityError(401, "Unauthorized", "token exceeds the size limit");
  }
  const tokens::ValidationOptions options = validationOptions(input);
  Result<runtime::TokenType> type = tokens::TokenTypeFrom(input.Token, options);
  if (!type.ok()) return type.error();
  // Only a JWT needs the runtime client here; tokens of other types go on with a null one. The
  // check must precede reconciliation, which is handed the client's raw pointer.
  if (type->value == "JWT" && !input.RuntimeClient) {
    return httpx::NewIdentityError(401, "Unauthorized", "Pellix token validation is disabled");
  }
  const auto [found, url_tenant_found] = RequestURLTenantFromPath(input.RequestPath);
  const std::string url_tenant = found ? url_tenant_found : std::string();
  std::string tenant = input.Tenant;
  // A JWT is reconciled when the input names no tenant or the path names one. With tenant "acme",
  // a path without a tenant keeps "acme", while a path under "beta" goes to reconciliation. Other
  // token types keep the input's tenant unchanged.
  if (type->value == "JWT" && (tokens::blank(tenant) || !tokens::blank(url_tenant))) {
    const lib::http::Request request = requestFromValidationInput(ctx, input);
    std::optional<std::string> reconciled =
        trova::ReconcileTenantFromRequestURLTenant(request, input.RuntimeClient.get(), input.Token, url_tenant);
    // No reconciled tenant ends as the 422 that ServeHTTP reports as "no-tenant".
    if (!reconciled) return noTenantError();
    tenant = std::move(*reconciled);
  }
  Result<tokens::TokenPolicyPtr> policy = tokens::PolicyForToken(input.Token, options);
  if (!policy.ok()) return policy.error();
  tokens::RuntimeContextInput rci{input.Token, tenant, url_tenant, input.RuntimeClient};
  Result<runtime::ValidateInfo> info = (*policy)->Validate(ctx, rci);
  if (!info.ok()) return info.error();
  // rci is moved only now, after Validate has used it. The three parts travel together because
  // EnrichContext needs the same policy, info and input.
  return tokenValidationResult{std::move(*info), std::move(rci), std::move(*policy)};
}

std::pair<bool, std::string> RequestURLTenantFromPath(std::string_view path) {
  std::optional<std::string> first = requestx::TenantFromPath(path);
  if (!first) return {false, ""};
  std::string t = tokens::trim(*first);
  // The reserved words are settled before the name check, so its rules cannot change their
  // meaning: "system" counts as found and "ostreld" as not found, even if either would pass as a
  // tenant name.
  if (t == "system" || t == "servicesNS") return {true, t};
  if (t == "ostreld") return {false, ""};
  if (authz::IsValidTenantName(t)) return {true, t};
  return {false, ""};
}

Result<std::string> PrincipalNameFrom(const Context& ctx) {
  return runtime::ValueFrom<std::string>(ctx, runtime::IdentityPrincipalNameContextKey,
                                         runtime::ErrNoPrincipalNameSet());
}

Result<std::vector<std::string>> PrincipalPermissionsFrom(const Context& ctx) {
  return runtime::ValueFrom<std::vector<std::string>>(ctx, runtime::IdentityPrincipalPermissionsContextKey,
                                                      runtime::ErrNoPrincipalPermissionsSet());
}

std::string failureMessage(const Error& err, std::string_view fallback) {
  // The converted error is kept in a local because ie points into it.
  const Error converted = httpx::IdentityErrorFrom(err);
  const httpx::IdentityError* ie = httpx::AsIdentityError(converted);
  std::string message = ie != nullptr ? tokens::trim(ie->Message_) : tokens::trim(err.Message());
  // A message that is empty or looks like a JSON object or array is replaced by the status text,
  // so raw JSON is not shown to the caller.
  if (ie != nullptr && (message.empty() || message.front() == '{' || message.front() == '[')) {
    message = tokens::trim(ie->Status);
  }
  // A bare "Unauthorized" adds nothing, so the fallback takes over. A message of {"x":1} with
  // status "401 Unauthorized" first becomes that status, is cleared here and ends as the prefix
  // plus fallback; "token exceeds the size limit" is kept after the prefix.
  if (message == "Unauthorized" || message == "401 Unauthorized") message.clear();
  return std::string(kPrefix) + (message.empty() ? std::string(fallback) : message);
}

bool isNoTenantError(const Error& err) {
  return findIdentityError(err, [](const httpx::IdentityError& e) {
           return e.StatusCode == 422 && e.Message_.find("no tenant specified") != std::string::npos;
         }) != nullptr;
}

// A mismatch is known by its details, not by status or text: both tenants must be present and not
// null, so an error naming only one of them does not count.
bool isRequestTenantMismatch(const Error& err) {
  return findIdentityError(err, [](const httpx::IdentityError& e) {
           if (!e.Details.is_object()) return false;
           const lib::json::Value* t = e.Details.Find("tokenTenant");
           const lib::json::Value* u = e.Details.Find("requestURLTenant");
           return t != nullptr && !t->is_null() && u != nullptr && !u->is_null();
         }) != nullptr;
}

std::string errorReplyJSON(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  lib::json::AppendQuoted(out, code, lib::json::Escape::kRecord);
  out += ",\"message\":";
  lib::json::AppendQuoted(out, message, lib::json::Escape::kRecord);
  out += '}';
  return out;
}

}  // namespace lib::tavrin::identity
