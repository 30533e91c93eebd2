/*
 * Pins down which texts the integer and boolean parsers accept, and how the getters treat set,
 * empty and missing variables. The parsers are called directly; the getters read a MapEnv, so the
 * process environment plays no part. Failures are checked by message and by the parts of
 * EnvFailure.
 */
#include "ambry/cfg/env.h"

#include <gtest/gtest.h>

namespace ambry::cfg {
namespace {

// Both limits are included: 9223372036854775807 parses, one more does not.
TEST(EnvTest, ParseInt64) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"true", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"+-1", false, 0},
      {"-", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    lib::Result<int64_t> r = ParseInt64(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A failed result holds no value, so value is compared only after success and its 0 in failing
    // rows goes unused.
    if (r.ok()) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

TEST(EnvTest, ParseBoolWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Matching is exact: mixed case such as tRUE and a leading space are refused.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

TEST(EnvTest, GettersNameTheVariable) {
  MapEnv env(EnvVars{{"SET", "12"}, {"EMPTY", ""}, {"WORD", "x"}});
  EXPECT_EQ(*GetenvRequired(env, "EMPTY"), "");
  lib::Result<std::string> missing = GetenvRequired(env, "MISSING");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Missing required environment variable MISSING: configuration error");

  EXPECT_EQ(GetenvOptional(env, "EMPTY", "def"), "");
  EXPECT_EQ(GetenvOptional(env, "MISSING", "def"), "def");

  EXPECT_EQ(*GetenvOptionalInt64(env, "MISSING", 9), 9);
  EXPECT_EQ(*GetenvOptionalInt64(env, "SET", 9), 12);
  // A variable set to empty text is not unset, so the default 9 is not used and parsing the empty
  // text fails.
  lib::Result<int64_t> empty = GetenvOptionalInt64(env, "EMPTY", 9);
  ASSERT_FALSE(empty.ok());
  const auto* f = empty.error().As<EnvFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->What(), "Environment variable can't be parsed into int64");
  EXPECT_EQ(f->Variable(), "EMPTY");
  EXPECT_FALSE(GetenvRequiredInt64(env, "WORD").ok());
  EXPECT_EQ(*GetenvRequiredInt64(env, "SET"), 12);
}

}  // namespace
}  // namespace ambry::cfg
