/*
 * Checks duration texts in both directions, then inputs that are accepted but not produced, and
 * malformed ones.
 */
#include "lib/quota/time_text.h"

#include <gtest/gtest.h>

namespace lib::quota {
namespace {

using namespace std::chrono_literals;

TEST(TimeTextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (Case c : {Case{0ns, "0s"}, {90min, "1h30m"}, {2h, "2h"}, {1h + 5s, "1h5s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1500ns, "1.5µs"},
                 {7ns, "7ns"}, {-2s, "-2s"}, {61s, "1m1s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(ParseDuration(c.text), c.d) << c.text;
  }
  // A zero seconds part is accepted although FormatDuration leaves it out.
  EXPECT_EQ(ParseDuration("1h30m0s"), 90min);
  EXPECT_EQ(ParseDuration("2us"), 2us);
  // These lack a number or a unit, or use an unknown unit.
  for (const char* bad : {"", "1", "1d", "h", "1h30"}) EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lib::quota
