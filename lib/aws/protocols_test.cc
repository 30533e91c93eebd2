/*
 * Checks the value conversions without any network: tables of time texts with the expected
 * milliseconds since the epoch, and the shape and uniqueness of request tokens. Neither CallJSON
 * nor CallQuery is exercised here.
 */
#include "lib/aws/protocols.h"

#include <gtest/gtest.h>

#include <set>

namespace lib::aws {
namespace {

using std::chrono::milliseconds;

int64_t ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

TEST(Protocols, EpochTimes) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: refused
  };
  // The exponent forms must keep their milliseconds, and "1e300" is a valid number that only the
  // range check refuses.
  const Case cases[] = {
      {"1.523477145713E9", 1523477145713}, {"1.523477145713e+09", 1523477145713}, {"1523477145", 1523477145000},
      {"1523477145.5", 1523477145500},     {"0", 0},                              {"1e300", -1},
  };
  for (const Case& c : cases) {
    auto t = EpochTime(lib::json::Value::FromNumberText(c.text));
    if (c.ms < 0) {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(ms(*t), c.ms) << c.text;
    }
  }
  // The same digits as a JSON string are refused: the type of the value decides, not its text.
  EXPECT_FALSE(EpochTime(lib::json::Value("1523477145")).ok());
}

TEST(Protocols, ISO8601Times) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // As in the table above, -1 marks a text that must be refused; an offset of +02:00 is well
  // formed but not UTC.
  const Case cases[] = {{"2015-08-30T12:36:00Z", 1440938160000},
                        {"2015-08-30T12:36:00.25Z", 1440938160250},
                        {"2015-08-30T12:36:00.123456Z", 1440938160123},
                        {"2015-08-30T12:36:00+00:00", 1440938160000},
                        {"2015-08-30T12:36:00+02:00", -1},
                        {"yesterday", -1}};
  for (const Case& c : cases) {
    auto t = ISO8601Time(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(ms(*t), c.ms) << c.text;
    }
  }
}

TEST(Protocols, RequestTokensAreVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = NewRequestToken();
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), 36u);
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth and holds the variant.
    EXPECT_EQ((*t)[14], '4');
    EXPECT_NE(std::string("89ab").find((*t)[19]), std::string::npos);
    seen.insert(*t);
  }
  // The set drops duplicates, so a full count means that no token repeated.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace lib::aws
