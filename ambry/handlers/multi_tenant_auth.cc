/*
 * Decides which requests need a token and whether a caller's permissions cover a collection. The
 * first CreateAuthStrategy call builds the shared authenticating layer, and each chain then gets a
 * handler that sends a request either straight to next or through that layer. Scope checks come
 * later, from inside a handler: they read the permissions out of the request context, turn tenant
 * and collection into a resource string and test each scope on it.
 */
#include "ambry/handlers/multi_tenant_auth.h"

#include <algorithm>
#include <chrono>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/dev_identity.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/identity/auth_middleware.h"
#include "lib/tavrin/identity/authz/authz.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;
namespace contextutils = lib::observability::contextutils;
namespace identity = lib::tavrin::identity;
namespace httpx = lib::tavrin::httpx;
using namespace std::chrono_literals;

// Compares the id exactly; an empty or unknown id is not exempt and therefore needs a token.
bool exempt(std::string_view op) {
  return std::find(std::begin(mTenantAuthExemptApiList), std::end(mTenantAuthExemptApiList), op) !=
         std::end(mTenantAuthExemptApiList);
}

}  // namespace

// Builds nothing yet, so the configuration is read at the first CreateAuthStrategy call and has to
// be set by then.
mTenantAuth::mTenantAuth(std::string name, MultiTenantAuthOptions options)
    : name_(std::move(name)), options_(std::move(options)) {}

void mTenantAuth::buildLayer() {
  if (cfg::DevMode) {
    // A layer given in the options wins, and the in-memory service is then not created at all.
    layer_ = options_.devLayer ? options_.devLayer : createMockAuthHandler(NewDevelopmentIdentityService());
    return;
  }
  identity::authn::LocalValidationOptions lv;
  lv.Issuers = {cfg::Auth.Endpoint};
  lv.FetchInterval = 6h;
  lv.RetryInterval = 60s;
  // The client outlives any single request, so it gets a background context with the global
  // logger.
  const lib::Context ctx = logging::NewContext(lib::Context::Background(), logging::globalLogger());
  auto client = std::make_shared<identity::trova::Client>(
      identity::trova::NewInternalClient(ctx, "", options_.server, options_.serverOptions));
  // Done before the middleware is created, because a client that has already sent a request no
  // longer takes new settings.
  NewHttpIdentityClient(options_.identityHTTP);
  identity::TrovaRuntimeConfig config;
  config.Client = std::move(client);
  config.LvOptions = std::move(lv);
  config.Runtime = options_.runtime != nullptr ? options_.runtime : &lib::runtime::Default();
  layer_ = identity::NewAuthMiddlewareHandlerWithTrova(std::move(config));
}

lib::http::HandlerFunc mTenantAuth::CreateAuthStrategy(lib::http::HandlerFunc next) {
  std::call_once(layer_once_, [this] { buildLayer(); });
  // The layer gets a copy of next, which is moved into the returned handler only afterwards. That
  // handler holds both and does not capture this.
  lib::http::HandlerFunc auth = layer_(next);
  return [next = std::move(next), auth = std::move(auth)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    Serve(next, auth, w, r);
  };
}

void mTenantAuth::Serve(const lib::http::HandlerFunc& next, const lib::http::HandlerFunc& auth,
                        lib::http::ResponseWriter& w, lib::http::Request& r) {
  // The id has to be in the context already, so the layer that stores it must run outside this
  // one.
  if (exempt(contextutils::OperationIDFrom(r.context))) return next(w, r);
  auth(w, r);
}

lib::Error mTenantAuth::isRequestAccessAllowed(const lib::http::Request& r, std::string_view tenant,
                                               std::string_view collection, bool enforce,
                                               std::span<const Scope> scopes) const {
  const std::string resource = CollectionResource(tenant, collection);
  lib::Result<std::vector<std::string>> permissions = identity::PrincipalPermissionsFrom(r.context);
  // Returned whatever enforce says: missing permissions are an error and not a refused scope.
  if (!permissions.ok()) return permissions.error();
  return CheckAccess(r.context, resource, *permissions, enforce, scopes);
}

std::string CollectionResource(std::string_view tenant, std::string_view collection) {
  const bool many = collection.ends_with('*');
  // The star is taken off before escaping and put back after it: "s_a b*" becomes "ambry.s_a+b*",
  // and "*" alone becomes "ambry.*".
  if (many) collection.remove_suffix(1);
  return identity::authz::Resource(tenant, "ambry." + httpx::QueryEscape(collection) + (many ? "*" : ""));
}

lib::Error CheckAccess(const lib::Context& ctx, std::string_view resource, const std::vector<std::string>& permissions,
                       bool enforce, std::span<const Scope> scopes) {
  for (Scope scope : scopes) {
    // Check gives true when the scope is refused, so a granted scope moves on to the next one.
    if (!identity::authz::Check(ctx, scope, resource, permissions)) continue;
    if (enforce) return errors::ErrNotAuthorized;
    logging::From(ctx).Warn("Unenforced access check failure", "resource", resource, "scope", scope, "permissions",
                            permissions);
  }
  // Reached when no scope was refused, when scopes is empty, or when enforce is off.
  return {};
}

void NewHttpIdentityClient(httpx::Client* client) {
  httpx::Client& c = client != nullptr ? *client : httpx::SharedClient();
  lib::Error err = c.retrying().Configure([](httpx::RetrySettings& s) {
    s.timeout = 10s;
    s.wait_min = 1s;
    s.wait_max = 5s;
    s.backoff = httpx::LinearJitterBackoff();
  });
  // A refused configuration is not fatal; identity calls go on with the settings the client has.
  if (err) logging::globalLogger().Warn("Identity HTTP client keeps its settings", "error", err);
}

}  // namespace ambry::handlers
