#include "ambry/query/sql_text.h"

#include <gtest/gtest.h>

namespace ambry {
namespace {

TEST(ToLowerText, FoldsValidTextAndKeepsInvalidBytesUnchanged) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"ÄBC Straße", "äbc straße"},
      {"ΣΟΦΙΑ", "σοφια"},
      // An overlong encoding of U+0000 must not turn into a real NUL.
      {std::string("a\xC0\x80" "B", 4), std::string("a\xC0\x80" "b", 4)},
      {std::string("\xF5\x80\x80\x80X", 5), std::string("\xF5\x80\x80\x80x", 5)},
      {std::string("\xE2\x82", 2), std::string("\xE2\x82", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerText(c.in), c.want) << c.in;
  }
}

TEST(ToLowerRegexPattern, KeepsTheCharacterAfterABackslash) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(^\D+\S\W\B\M\Y$)", R"(^\D+\S\W\B\M\Y$)"},
      {R"(AB\DC[A-Z])", R"(ab\Dc[a-z])"},
      // An escaped backslash is one escape; the letter after it is text.
      {R"(\\A)", R"(\\a)"},
      {"\\ÄÖ", "\\Äö"},
      {"X\\", "x\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerRegexPattern(c.in), c.want) << c.in;
  }
}

TEST(QuoteIdentifier, DoublesQuotes) {
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdentifier(""), "\"\"");
  // A NUL is kept, so the statement is refused instead of naming "a".
  EXPECT_EQ(QuoteIdentifier(std::string_view("a\0b", 3)), std::string("\"a\0b\"", 5));
}

}  // namespace
}  // namespace ambry
