/*
 * Maps each environment to its issuer suffix and Pellix API host. The two functions without a
 * parameter read the current environment on each call and pass it to the mappings, so nothing is
 * cached here.
 */
#include "lib/tavrin/identity/cfg/cfg.h"

namespace lib::tavrin::identity::cfg {

std::string_view IssuerSuffixOf(utils::Environment env) {
  switch (env) {
    case utils::Environment::kStaging:
      return ".staging.ostrelcloud.net";
    case utils::Environment::kPlayground:
      return ".playground.ostrel.dev";
    case utils::Environment::kProduction:
      // Production shares the final return with any value outside the enumerators.
      break;
  }
  return ".ostrelcloud.net";
}

std::string_view PellixAPIHostOf(utils::Environment env) {
  switch (env) {
    case utils::Environment::kStaging:
      return "api.staging.pellix.net";
    case utils::Environment::kPlayground:
      return "api.playground.pellix.dev";
    case utils::Environment::kProduction:
      break;
  }
  return "api.pellix.net";
}

std::string_view ExpectedEnvIssuerSuffix() { return IssuerSuffixOf(utils::CurrentEnvironment()); }
std::string_view GetPellixAPIHost() { return PellixAPIHostOf(utils::CurrentEnvironment()); }

}  // namespace lib::tavrin::identity::cfg
