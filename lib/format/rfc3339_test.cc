/*
 * Checks that times and their texts convert both ways, that offsets lead to the same instant, and
 * that malformed texts give no value.
 */
#include "lib/format/rfc3339.h"

#include <gtest/gtest.h>

namespace lib::format {
namespace {

using namespace std::chrono_literals;

TEST(RFC3339Test, ParseAndFormat) {
  const RFC3339Time base =
      RFC3339Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5).time_since_epoch()) + 13h + 4min + 5s;
  struct Case {
    std::chrono::nanoseconds frac;
    const char* text;
  };
  for (Case c : {Case{0ns, "2024-03-05T13:04:05Z"}, {500ms, "2024-03-05T13:04:05.5Z"},
                 {120us, "2024-03-05T13:04:05.00012Z"}, {1ns, "2024-03-05T13:04:05.000000001Z"}}) {
    EXPECT_EQ(FormatRFC3339(base + c.frac), c.text);
    EXPECT_EQ(ParseRFC3339(c.text), base + c.frac) << c.text;
  }
  // Both texts name the instant of base, one hour ahead of UTC and one hour behind it.
  EXPECT_EQ(ParseRFC3339("2024-03-05T14:04:05+01:00"), base);
  EXPECT_EQ(ParseRFC3339("2024-03-05T12:04:05-01:00"), base);
  EXPECT_EQ(ParseRFC3339("2024-03-05t13:04:05.5000000009z"), base + 500ms);  // digits past nine are dropped
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00Z"), RFC3339Time());
  // Each text breaks one rule. The last two put a blank and a sign where a digit belongs, with the
  // length still right.
  for (const char* bad : {"", "2024-03-05", "2024-03-05T13:04:05", "2024-03-05 13:04:05Z", "2024-13-05T13:04:05Z",
                          "2024-03-05T13:04:05.Z", "2024-03-05T13:04:05Zx", "2024-03-05T13:04:05+0100",
                          "2024-03-05T 3:04:05Z", "+024-03-05T13:04:05Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lib::format
