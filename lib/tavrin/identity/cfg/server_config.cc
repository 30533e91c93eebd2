/*
 * Builds the identity server configurations. The public ones go through publicConfig, which takes
 * the API host from PellixAPIHostOf so that it is kept in one place, while IdentityServerConfigOf
 * picks one of them by environment.
 */
#include "lib/tavrin/identity/cfg/server_config.h"

#include "lib/tavrin/identity/cfg/cfg.h"

namespace lib::tavrin::identity::cfg {

namespace {

// The braces fill the struct by position: scheme, API host, API port, auth host, auth port. All
// five are strings, so a swapped pair would still compile.
IdentityServerConfig publicConfig(utils::Environment env, std::string auth_host) {
  return {"https", std::string(PellixAPIHostOf(env)), "443", std::move(auth_host), "443"};
}

}  // namespace

IdentityServerConfig ProductionIdentityServerConfig() {
  return publicConfig(utils::Environment::kProduction, "auth.pellix.net");
}
IdentityServerConfig StagingIdentityServerConfig() {
  return publicConfig(utils::Environment::kStaging, "auth.staging.pellix.net");
}
IdentityServerConfig PlaygroundIdentityServerConfig() {
  return publicConfig(utils::Environment::kPlayground, "auth.playground.pellix.dev");
}
// IdentityServerConfigOf does not return this one; a caller has to ask for it by name.
IdentityServerConfig InternalIdentityServerConfig() {
  return {"https", "trova.identity.svc.cluster.local", "8443", "auth.identity.svc.cluster.local", "8080"};
}

IdentityServerConfig IdentityServerConfigOf(utils::Environment env) {
  switch (env) {
    case utils::Environment::kStaging:
      return StagingIdentityServerConfig();
    case utils::Environment::kPlayground:
      return PlaygroundIdentityServerConfig();
    case utils::Environment::kProduction:
      break;
  }
  return ProductionIdentityServerConfig();
}

}  // namespace lib::tavrin::identity::cfg
