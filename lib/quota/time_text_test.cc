#include "lib/quota/time_text.h"

#include <gtest/gtest.h>

namespace lib::quota {
namespace {

using namespace std::chrono_literals;

TEST(TimeTextTest, Times) {
  const Time base = Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5).time_since_epoch()) + 13h + 4min + 5s;
  struct Case {
    std::chrono::nanoseconds frac;
    const char* text;
  };
  for (Case c : {Case{0ns, "2024-03-05T13:04:05Z"}, {500ms, "2024-03-05T13:04:05.5Z"},
                 {120us, "2024-03-05T13:04:05.00012Z"}, {1ns, "2024-03-05T13:04:05.000000001Z"}}) {
    EXPECT_EQ(FormatTime(base + c.frac), c.text);
    EXPECT_EQ(ParseTime(c.text), base + c.frac) << c.text;
  }
  EXPECT_EQ(ParseTime("2024-03-05T14:04:05+01:00"), base);
  for (const char* bad : {"", "2024-03-05", "2024-03-05T13:04:05", "2024-13-05T13:04:05Z", "2024-03-05T13:04:05.Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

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
  EXPECT_EQ(ParseDuration("1h30m0s"), 90min);
  EXPECT_EQ(ParseDuration("2us"), 2us);
  for (const char* bad : {"", "1", "1d", "h", "1h30"}) EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lib::quota
