/*
 * Checks the JSON value type through its public interface: numeric views, construction from
 * doubles, member edits, equality, text storage, sequence operations and type checks. The member
 * and sequence tests compare Serialize output, so a change in the writer can make them fail as
 * well. Each test builds its own values and shares no state with the others, so their order does
 * not matter.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "lib/json/value.h"

namespace lib::json {
namespace {

// Each row gives a number's text and the three views expected of it, where nullopt means the view
// refuses it. The rows near the limits step just past them: 9223372036854775808 is one more than
// the largest int64_t, so only the unsigned and double views accept it. 9007199254740993 is 2^53 +
// 1, which no double can hold, so the double view gives 9007199254740992 while the integer views
// stay exact.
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
    // This has to be an ASSERT: the block below dereferences the value's double view and relies on
    // both sides being present.
    ASSERT_EQ(v.AsDouble().has_value(), c.d.has_value()) << c.text;
    if (c.d) {
      EXPECT_EQ(*v.AsDouble(), *c.d) << c.text;
      // Zeros of either sign compare equal, so only this line would notice "-0" or "-1e-400"
      // losing its sign.
      EXPECT_EQ(std::signbit(*v.AsDouble()), std::signbit(*c.d)) << c.text;
    }
  }
  // The views do not convert between types: a string of digits, a boolean and null all give
  // nullopt.
  EXPECT_EQ(Value("12").AsInt64(), std::nullopt);
  EXPECT_EQ(Value(true).AsDouble(), std::nullopt);
  EXPECT_EQ(Value().AsUint64(), std::nullopt);
}

TEST(ValueTest, FromDouble) {
  EXPECT_EQ(Value(0.1).number_text(), "0.1");
  EXPECT_EQ(Value(-0.0).number_text(), "-0");
  EXPECT_EQ(Value(1e300).number_text(), "1e+300");
  // This is the smallest positive double, so the round trip shows that the written text keeps even
  // subnormal values.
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
  // A null member is still present: it is written as "d":null, unlike an absent name, for which
  // Find returns nullptr.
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

// Equality follows the written form, not the meaning: "1.0" differs from "1", the same members in
// another order differ, and a string differs from a number with the same text.
TEST(ValueTest, EqualityComparesNumberText) {
  EXPECT_EQ(Value(1), Value::FromNumberText("1"));
  EXPECT_NE(Value::FromNumberText("1.0"), Value::FromNumberText("1"));
  EXPECT_NE(Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value("1"), Value(1));
}

// Text up to 14 bytes is held inside the value, longer text outside: both
// must survive copies, moves and assignments over other kinds of value.
TEST(ValueTest, TextOnBothSidesOfTheInlineLimit) {
  // The number's text is one byte longer than the string, so the two cross the limit at different
  // sizes: at n = 13 the number fills the 14 inline bytes, and at n = 14 it is held outside while
  // the string is still inline.
  for (size_t n : {0, 1, 13, 14, 15, 16, 100}) {
    const std::string s(n, 'x');
    const std::string digits = "1" + std::string(n, '0');
    Value text = s;
    Value number = Value::FromNumberText(digits);
    EXPECT_EQ(text.as_string(), s);
    EXPECT_EQ(number.number_text(), digits);

    Value copy = text;
    Value moved = std::move(copy);
    EXPECT_TRUE(copy.is_null());  // NOLINT: a moved-from value is null
    EXPECT_EQ(moved.as_string(), s);
    moved = number;  // text replaced by a number
    EXPECT_EQ(moved.number_text(), digits);
    moved = Value(Array{text, number});
    // The source element lives in the array that the target owns, so assignment has to take the
    // element's content before it releases the array.
    moved = moved.as_array()[0];  // assigned from a part of itself
    EXPECT_EQ(moved, text);
    EXPECT_NE(text, Value(s + "y"));
    EXPECT_NE(text, Value::FromNumberText(s.empty() ? "0" : s));
  }
}

TEST(ValueTest, ArraysAndObjectsAsSequences) {
  Array a = {1, "two", nullptr};
  a.push_back(true);
  a.emplace_back(Object{{"k", "v"}});
  a.insert(a.begin() + 1, 1.5);
  // After the insert the elements are 1, 1.5, "two", null, true and the object, so index 3 is the
  // null and five elements remain.
  a.erase(a.begin() + 3);
  EXPECT_EQ(Serialize(Value(a)), R"([1,1.5,"two",true,{"k":"v"}])");
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a.front(), Value(1));
  EXPECT_EQ(a.back().Find("k")->as_string(), "v");
  EXPECT_THROW((void)a.at(5), std::out_of_range);

  Array copy = a;
  copy.resize(2);
  EXPECT_EQ(Serialize(Value(copy)), "[1,1.5]");
  EXPECT_NE(copy, a);
  // The argument refers to an element of the sequence being grown, so its content must still be
  // readable when the storage is replaced. Even steps append 1 and odd steps 1.5; index 1001 is
  // filled at i = 999, hence the 1.5 expected below.
  for (int i = 0; i < 1000; ++i) copy.emplace_back(copy[static_cast<size_t>(i) % 2]);  // grows past its storage
  EXPECT_EQ(copy.size(), 1002u);
  EXPECT_EQ(copy[1001], Value(1.5));
  copy.clear();
  EXPECT_TRUE(copy.empty());

  Value v = Object{{"a", Array{}}, {"b", Object{}}};
  v.as_object().emplace_back("c", std::move(a));
  // Find runs after the emplace_back because growth may move the members, and a pointer taken
  // earlier could then dangle.
  v.Find("a")->as_array().push_back("x");
  EXPECT_EQ(Serialize(v), R"({"a":["x"],"b":{},"c":[1,1.5,"two",true,{"k":"v"}]})");
  const Value same = v;
  EXPECT_EQ(same, v);
}

// Arrays and objects both keep their sequence in the same bytes of a value, so the type check is
// what stops one from being read as the other.
TEST(ValueTest, AccessOfTheWrongTypeThrows) {
  EXPECT_THROW((void)Value(1).as_string(), std::logic_error);
  EXPECT_THROW((void)Value("1").number_text(), std::logic_error);
  EXPECT_THROW((void)Value().as_array(), std::logic_error);
  EXPECT_THROW((void)Value(Array{}).as_object(), std::logic_error);
  EXPECT_THROW((void)Value(Object{}).as_bool(), std::logic_error);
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
