/*
 * Checks the level names in both directions: parsing with its failures, printing with values that
 * have no name, and UnmarshalText on an existing level. The first two run over tables of cases.
 */
#include "lib/observability/logging/level.h"

#include <gtest/gtest.h>

namespace lib::observability::logging {
namespace {

TEST(ParseLevelTest, NamesAndFailures) {
  struct Case {
    std::string_view text;
    Level want;
    std::string_view error;  // empty: no failure
  };
  // The failing cases show that blanks are not trimmed and that the message quotes and escapes the
  // input.
  const Case cases[] = {
      {"debug", DebugLevel, ""},
      {"DEBUG", DebugLevel, ""},
      {"Info", InfoLevel, ""},
      {"", InfoLevel, ""},
      {"warn", WarnLevel, ""},
      {"WARNING", WarnLevel, ""},
      {"error", ErrorLevel, ""},
      {"DPANIC", DPanicLevel, ""},
      {"panic", PanicLevel, ""},
      {"fatal", FatalLevel, ""},
      {"verbose", InfoLevel, R"(unrecognized level: "verbose")"},
      {" info", InfoLevel, R"(unrecognized level: " info")"},
      {"a\"b\n", InfoLevel, R"(unrecognized level: "a\"b\n")"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as the expectations are shared by the whole table.
    SCOPED_TRACE(std::string(c.text));
    auto [level, err] = ParseLevel(c.text);
    EXPECT_EQ(level, c.want);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(LevelTest, TextForms) {
  // 6 and -2 lie just outside the named range of -1 to 5.
  const std::pair<Level, std::string_view> cases[] = {
      {DebugLevel, "debug"}, {InfoLevel, "info"},   {WarnLevel, "warn"},   {ErrorLevel, "error"},
      {DPanicLevel, "dpanic"}, {PanicLevel, "panic"}, {FatalLevel, "fatal"}, {Level(6), "Level(6)"},
      {Level(-2), "Level(-2)"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(level.String(), text);
    EXPECT_EQ(level.MarshalText(), text);
  }
  EXPECT_EQ(detail::UpperName(DPanicLevel), "DPANIC");
  EXPECT_EQ(detail::UpperName(Level(7)), "LEVEL(7)");
}

TEST(LevelTest, UnmarshalTextKeepsValueOnFailure) {
  // Starts from a level other than info, so storing ParseLevel's fallback value would be noticed.
  Level level = ErrorLevel;
  EXPECT_FALSE(level.UnmarshalText("loud").ok());
  EXPECT_EQ(level, ErrorLevel);
  EXPECT_TRUE(level.UnmarshalText("Warning").ok());
  EXPECT_EQ(level, WarnLevel);
}

}  // namespace
}  // namespace lib::observability::logging
