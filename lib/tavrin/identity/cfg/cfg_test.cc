/*
 * Checks that the configured values follow the environment variable and differ between
 * environments. The first test changes the variable of the whole process and leaves it unset at
 * the end.
 */
#include "lib/tavrin/identity/cfg/cfg.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lib::tavrin::identity::cfg {
namespace {

TEST(CfgTest, ValuesFollowTheVariable) {
  // Surrounding spaces and the capital letter must not stop this from selecting staging.
  setenv(utils::kEnvironmentVariable, " Staging ", 1);
  EXPECT_EQ(ExpectedEnvIssuerSuffix(), IssuerSuffixOf(utils::Environment::kStaging));
  EXPECT_EQ(GetPellixAPIHost(), PellixAPIHostOf(utils::Environment::kStaging));
  setenv(utils::kEnvironmentVariable, "prod", 1);
  EXPECT_EQ(ExpectedEnvIssuerSuffix(), IssuerSuffixOf(utils::Environment::kProduction));
  // With no variable set, production is the expected choice.
  unsetenv(utils::kEnvironmentVariable);
  EXPECT_EQ(GetPellixAPIHost(), PellixAPIHostOf(utils::Environment::kProduction));
}

TEST(CfgTest, EachEnvironmentHasItsOwnValues) {
  using utils::Environment;
  for (Environment env : {Environment::kProduction, Environment::kStaging, Environment::kPlayground}) {
    EXPECT_EQ(IssuerSuffixOf(env).front(), '.');
    // Finding no colon rules out both a scheme and a port in the host name.
    EXPECT_EQ(PellixAPIHostOf(env).find(':'), std::string_view::npos);
  }
  EXPECT_NE(IssuerSuffixOf(Environment::kStaging), IssuerSuffixOf(Environment::kPlayground));
  EXPECT_NE(PellixAPIHostOf(Environment::kProduction), PellixAPIHostOf(Environment::kStaging));
}

}  // namespace
}  // namespace lib::tavrin::identity::cfg
