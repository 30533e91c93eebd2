// The environment-dependent values of token validation: the issuer suffix
// of ostreld-issued tokens and the host of the Pellix API, chosen by
// TAVRIN_OSTREL_ENV at every call (see lib/tavrin/utils/environment.h).
// Thread-safe: reads the process environment only.
#pragma once

#include <string_view>

#include "lib/tavrin/utils/environment.h"

namespace lib::tavrin::identity::cfg {

// A dot followed by the environment's cloud domain.
std::string_view ExpectedEnvIssuerSuffix();
// The environment's Pellix API host name, without scheme or port.
std::string_view GetPellixAPIHost();

std::string_view IssuerSuffixOf(utils::Environment env);
std::string_view PellixAPIHostOf(utils::Environment env);

}  // namespace lib::tavrin::identity::cfg
