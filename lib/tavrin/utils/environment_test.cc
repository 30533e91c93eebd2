/*
 * Checks the mapping from text to environment with a table of spellings, then the lookup of the
 * real process variable. The second test changes that variable for the whole process.
 */
#include "lib/tavrin/utils/environment.h"

#include <gtest/gtest.h>

namespace lib::tavrin::utils {
namespace {

TEST(EnvironmentTest, OnlyStagingAndPlaygroundLeaveProduction) {
  struct Case {
    const char* value;
    Environment want;
  } cases[] = {
      {"staging", Environment::kStaging},       {" Staging\t", Environment::kStaging},
      {"PLAYGROUND", Environment::kPlayground}, {"\nplayground ", Environment::kPlayground},
      {"", Environment::kProduction},           {"prod", Environment::kProduction},
      {"production", Environment::kProduction}, {"PRODUCTION", Environment::kProduction},
      {"stag ing", Environment::kProduction},   {"staging2", Environment::kProduction},
  };
  // The quotes make surrounding white space visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(ParseEnvironment(c.value), c.want) << '"' << c.value << '"';
}

TEST(EnvironmentTest, ReadsTheVariableAtEveryCall) {
  // The final 1 overwrites a value inherited from the shell. A result remembered from the first
  // call would fail the second expectation.
  setenv(kEnvironmentVariable, "staging", 1);
  EXPECT_EQ(CurrentEnvironment(), Environment::kStaging);
  unsetenv(kEnvironmentVariable);
  EXPECT_EQ(CurrentEnvironment(), Environment::kProduction);
}

}  // namespace
}  // namespace lib::tavrin::utils
