#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/json/value.h"

namespace lib::json {
namespace {

TEST(ValueTest, NumericViews) {
  struct Case {
    const char* text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> d;
  };
  const Case cases[] = {
      {"12", 12, 12, 12.0},
      {"0", 0, 0, 0.0},
      {"-0", 0, 0, -0.0},
      {"-12", -12, std::nullopt, -12.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1.5", std::nullopt, std::nullopt, 1.5},
      {"1e2", std::nullopt, std::nullopt, 100.0},
      {"1E+2", std::nullopt, std::nullopt, 100.0},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807u, 9223372036854775807.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551615", std::nullopt, 18446744073709551615u, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"9007199254740993", 9007199254740993, 9007199254740993u, 9007199254740992.0},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"-1e-400", std::nullopt, std::nullopt, -0.0},
      {"0.0000001e-330", std::nullopt, std::nullopt, 0.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-123456e500", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Value v = Value::FromNumberText(c.text);
    EXPECT_EQ(v.AsInt64(), c.i) << c.text;
    EXPECT_EQ(v.AsUint64(), c.u) << c.text;
    ASSERT_EQ(v.AsDouble().has_value(), c.d.has_value()) << c.text;
    if (c.d) {
      EXPECT_EQ(*v.AsDouble(), *c.d) << c.text;
      EXPECT_EQ(std::signbit(*v.AsDouble()), std::signbit(*c.d)) << c.text;
    }
  }
  EXPECT_EQ(Value("12").AsInt64(), std::nullopt);
  EXPECT_EQ(Value(true).AsDouble(), std::nullopt);
  EXPECT_EQ(Value().AsUint64(), std::nullopt);
}

TEST(ValueTest, FromDouble) {
  EXPECT_EQ(Value(0.1).number_text(), "0.1");
  EXPECT_EQ(Value(-0.0).number_text(), "-0");
  EXPECT_EQ(Value(1e300).number_text(), "1e+300");
  EXPECT_EQ(Value(5e-324).AsDouble(), 5e-324);
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
}

TEST(ValueTest, MembersFindSetErase) {
  Value v = Object{{"a", 1}, {"b", 2}, {"c", 3}};
  ASSERT_NE(v.Find("b"), nullptr);
  EXPECT_EQ(v.Find("b")->number_text(), "2");
  EXPECT_EQ(v.Find("x"), nullptr);

  v.Set("b", "two");  // replaced in place
  v.Set("d", nullptr);
  EXPECT_EQ(Serialize(v), R"({"a":1,"b":"two","c":3,"d":null})");

  EXPECT_TRUE(v.Erase("a"));
  EXPECT_FALSE(v.Erase("a"));
  EXPECT_EQ(Serialize(v), R"({"b":"two","c":3,"d":null})");

  const Value text = "not an object";
  EXPECT_EQ(text.Find("a"), nullptr);
  Value list = Array{1};
  EXPECT_FALSE(list.Erase("a"));
}

TEST(ValueTest, EqualityComparesNumberText) {
  EXPECT_EQ(Value(1), Value::FromNumberText("1"));
  EXPECT_NE(Value::FromNumberText("1.0"), Value::FromNumberText("1"));
  EXPECT_NE(Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value("1"), Value(1));
}

TEST(ValueTest, TypeNames) {
  EXPECT_EQ(TypeName(Value().type()), "null");
  EXPECT_EQ(TypeName(Value(true).type()), "boolean");
  EXPECT_EQ(TypeName(Value(1).type()), "number");
  EXPECT_EQ(TypeName(Value("s").type()), "string");
  EXPECT_EQ(TypeName(Value(Array{}).type()), "array");
  EXPECT_EQ(TypeName(Value(Object{}).type()), "object");
}

}  // namespace
}  // namespace lib::json
