// Where the Trova client finds the identity API and its auth server: one
// configuration per public environment, and the in-cluster one, whose
// hosts, ports and scheme are deployment settings. Every configuration
// defaults to https; plain http is taken only when a deployment sets it.
// Thread-safe: plain values and pure functions.
#pragma once

#include <string>

#include "lib/tavrin/utils/environment.h"

namespace lib::tavrin::identity::cfg {

struct IdentityServerConfig {
  std::string Scheme, Host, Port, AuthHost, AuthPort;
  bool operator==(const IdentityServerConfig&) const = default;
};

IdentityServerConfig ProductionIdentityServerConfig();
IdentityServerConfig StagingIdentityServerConfig();
IdentityServerConfig PlaygroundIdentityServerConfig();
// The in-cluster services on their ports 8443 (API) and 8080 (auth), over
// https unless the deployment's settings say otherwise.
IdentityServerConfig InternalIdentityServerConfig();

IdentityServerConfig IdentityServerConfigOf(utils::Environment env);

}  // namespace lib::tavrin::identity::cfg
