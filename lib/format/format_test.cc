/*
 * Checks the formatter's verbs, type names, error marks and duration texts, nearly all through
 * tables of finished strings. The calls run while a table is being built, so Check only compares
 * text. Three small types stand for arguments beyond the built-in ones: an error, an error handle
 * that may hold nothing, and a type that brings its own formatting functions. Mistakes in a format
 * string are expected to show up as marked text inside the result.
 */
#include "lib/format/format.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lib::format {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::string got;
  std::string want;
};

void Check(std::initializer_list<Case> cases) {
  // EXPECT_EQ rather than ASSERT_EQ lets the later rows run after a mismatch; the row's name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Having Message() is enough to be formatted as an error: %T of this type gives "error", though it
// derives from nothing.
struct Failing {
  std::string Message() const { return "disk full"; }
};

struct Handle {  // an error handle that may be empty
  bool empty;
  // ok() is true exactly when the handle holds no error. Such a handle prints as "<nil>", while
  // Handle{false} prints its message.
  bool ok() const { return empty; }
  std::string Message() const { return empty ? "" : "broken"; }
};

struct Point {
  int x, y;
};
// Both functions sit in Point's own namespace, so argument-dependent lookup finds them from inside
// the formatter. The Spec is ignored here, yet "[%7v]" still gives "[  (3,4)]", so the width is
// applied outside this function.
void AppendFormatted(std::string& out, const Point& p, const Spec&) { out += Sprintf("(%d,%d)", p.x, p.y); }
std::string_view FormatTypeName(const Point&) { return "geo.Point"; }

TEST(SprintfTest, TextAndIntegers) {
  // The sign counts towards a zero-padded width: -42 under %05d becomes "-0042". Text under the
  // same flag is padded with blanks. Hex of text goes byte by byte, two digits each, so "hi\xff"
  // becomes "6869ff", while string width and precision count code points: "µs" is three bytes but
  // takes two places of %4s. A char prints as a character under %v and as its number, 97 for 'a',
  // under %d.
  Check({
      {"s", Sprintf("%s|%v", "abc", std::string("def")), "abc|def"},
      {"d", Sprintf("%d %d %v", 42, -7, int64_t{1} << 40), "42 -7 1099511627776"},
      {"unsigned", Sprintf("%d %v", uint64_t{18446744073709551615u}, uint8_t{7}), "18446744073709551615 7"},
      {"plus", Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {"width", Sprintf("[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42), "[   42][42   ][00042][-0042]"},
      {"zero pads numbers only", Sprintf("[%05v][%05s]", 42, "ab"), "[00042][   ab]"},
      {"hex", Sprintf("%x %X %x %04x %#x", 255, 255, -255, 255, 255), "ff FF -ff 00ff 0xff"},
      {"hex of text", Sprintf("%x %X", "hi\xff", "\xab"), "6869ff AB"},
      {"octal and binary", Sprintf("%o %b", 8, 5), "10 101"},
      {"octal prefix, none before zero", Sprintf("%#o %#o %#o", 8, 0, uint64_t{0}), "010 0 0"},
      {"unsigned bases", Sprintf("%x %#X %o %#o %b %#v", uint64_t{18446744073709551615u}, uint32_t{255}, uint8_t{8},
                                 uint16_t{8}, uint8_t{5}, uint8_t{255}),
       "ffffffffffffffff 0XFF 10 010 101 0xff"},
      {"string width counts code points", Sprintf("[%4s][%-4s]", "µs", "é"), "[  µs][é   ]"},
      {"string precision counts code points", Sprintf("%.2s|%.9s", "héllo", "ab"), "hé|ab"},
      {"char", Sprintf("%c%v%s %d %q", 'a', 'b', 'c', 'a', 'x'), "abc 97 'x'"},
      {"rune", Sprintf("%c %c %q %q", 65, 0xE9, 65, '\n'), "A é 'A' '\\n'"},
      {"percent", Sprintf("100%% %d%%", 5), "100% 5%"},
  });
}

TEST(SprintfTest, Floats) {
  // Under %v the exponent form starts at 1e6 and below 1e-4, so 123456 stays plain and 1234567
  // does not. The halves 2.5 and 0.25 are exact in binary, so "2" and "0.2" show ties going to the
  // even digit. Infinity under %06v is filled with blanks, since zeros before "Inf" would not make
  // a number.
  Check({
      {"shortest", Sprintf("%v %v %v %v %v", 1.5, 1.0, 0.0, -2.5, 0.1), "1.5 1 0 -2.5 0.1"},
      {"exponent from 1e6", Sprintf("%v %v %v", 1e6, 123456.0, 1234567.0), "1e+06 123456 1.234567e+06"},
      {"exponent below 1e-4", Sprintf("%v %v %v", 0.001, 0.0001, 0.00001), "0.001 0.0001 1e-05"},
      {"large", Sprintf("%v %v", 123456789.0, 1e21), "1.23456789e+08 1e+21"},
      {"float32 shortest", Sprintf("%v", 0.1f), "0.1"},
      {"fixed", Sprintf("%0.3f %f %.0f %.1f", 3.14159, 1.5, 2.5, 0.25), "3.142 1.500000 2 0.2"},
      {"fixed width", Sprintf("[%8.2f][%08.2f][%-7.1f]", 3.14159, -3.14159, 1.0), "[    3.14][-0003.14][1.0    ]"},
      {"e and g", Sprintf("%e %.2e %g %.3g %G", 1234.5678, 0.0, 1e6, 1234.0, 1e-7),
       "1.234568e+03 0.00e+00 1e+06 1.23e+03 1E-07"},
      {"plus", Sprintf("%+v %+.1f", 1.5, -1.0), "+1.5 -1.0"},
      {"special", Sprintf("%v %v %v %f", std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()),
       "+Inf -Inf NaN +Inf"},
      {"special not zero padded", Sprintf("[%06v]", std::numeric_limits<double>::infinity()), "[  +Inf]"},
  });
}

TEST(SprintfTest, BoolNilOptional) {
  // The casts keep the argument a const char*; a bare nullptr has its own type and its own row. A
  // null pointer is "<nil>" under %v but an error mark under %s, and an optional is formatted as
  // the value it holds.
  Check({
      {"bool", Sprintf("%t %v %t", true, false, false), "true false false"},
      {"nil", Sprintf("%v %d %T", nullptr, nullptr, nullptr), "<nil> %!d(<nil>) <nil>"},
      {"null char pointer", Sprintf("%s|%v", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
       "%!s(<nil>)|<nil>"},
      {"optional", Sprintf("%v %d %v", std::optional<int>(3), std::optional<int>(4), std::optional<int>()),
       "3 4 <nil>"},
  });
}

TEST(SprintfTest, Quoted) {
  Check({
      {"plain", Sprintf("%q", "abc"), R"("abc")"},
      {"quote and backslash", Sprintf("%q", "a\"b\\c'"), R"("a\"b\\c'")"},
      {"named escapes", Sprintf("%q", "\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {"other controls", Sprintf("%q", std::string("\x01\x1f\x7f\0", 4)), R"("\x01\x1f\x7f\x00")"},
      {"UTF-8 kept", Sprintf("%q", "héllo 世界 😀 \xEF\xBF\xBD"), "\"héllo 世界 😀 \xEF\xBF\xBD\""},
      {"unprintable code points", Sprintf("%q", "\xC2\x85\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF\xF3\xB0\x80\x80"),
       R"("\u0085\u00a0\u200b\ufeff\U000f0000")"},
      {"invalid UTF-8", Sprintf("%q", "a\xff" "b\xe4\xb8" "c\xed\xa0\x80\xc0\xaf"), R"("a\xffb\xe4\xb8c\xed\xa0\x80\xc0\xaf")"},
      {"width", Sprintf("[%6q]", "a"), R"([   "a"])"},
      {"%#v of text", Sprintf("%#v %#v %#v %#v", "a\n", 42, 1.5, true), R"("a\n" 42 1.5 true)"},
      {"%#v of unsigned", Sprintf("%#v", 42u), "0x2a"},
  });
  // Quote called directly follows the same escaping as %q.
  EXPECT_EQ(Quote("x\ty"), R"("x\ty")");
}

TEST(SprintfTest, TypesAndFailures) {
  // int32_t is named "int" because it is the same type as int here, while int64_t keeps its size
  // in the name. A duration is text under %v, %s and %q but a count of nanoseconds under %d, so
  // 1500ms gives 1500000000.
  Check({
      {"type names",
       Sprintf("%T %T %T %T %T %T %T %T", 1, int64_t{1}, int32_t{1}, uint32_t{1}, uint64_t{1}, 1.5, 1.5f, true),
       "int int64 int uint32 uint64 float64 float32 bool"},
      {"type of text and duration", Sprintf("%T %T %T", "a", std::string("b"), 1s), "string string time.Duration"},
      {"failure", Sprintf("%v|%s|%w|%q|%T", Failing{}, Failing{}, Failing{}, Failing{}, Failing{}),
       R"(disk full|disk full|disk full|"disk full"|error)"},
      {"failure %#v", Sprintf("%#v", Failing{}), R"(error("disk full"))"},
      {"empty error handle", Sprintf("%v %w %T", Handle{true}, Handle{true}, Handle{true}), "<nil> %!w(<nil>) <nil>"},
      {"error handle", Sprintf("%v", Handle{false}), "broken"},
      {"custom", Sprintf("%v %T [%7v]", Point{1, 2}, Point{1, 2}, Point{3, 4}), "(1,2) geo.Point [  (3,4)]"},
      {"duration", Sprintf("%v %s %d %q", 1500ms, 2min, 1500ms, 250ms), R"(1.5s 2m0s 1500000000 "250ms")"},
  });
}

TEST(SprintfTest, BadVerbsAndArguments) {
  // A verb that does not fit its argument gives the verb, the type and the value, and a null
  // argument has no type to show. A "%" with only flags or a width after it is swallowed into the
  // NOVERB mark. A width too large to use is dropped and the value is still printed.
  Check({
      {"bad verb", Sprintf("%d %s %z %s %d", "abc", 5, 1.5, true, Failing{}),
       "%!d(string=abc) %!s(int=5) %!z(float64=1.5) %!s(bool=true) %!d(error=disk full)"},
      {"bad verb type names", Sprintf("%s %s %s", uint64_t{5}, int64_t{6}, short{7}),
       "%!s(uint64=5) %!s(int64=6) %!s(int16=7)"},
      {"missing", Sprintf("%d"), "%!d(MISSING)"},
      {"missing second", Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {"extra", Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {"extra several", Sprintf("x", 1, "a", nullptr), "x%!(EXTRA int=1, string=a, <nil>)"},
      {"no verb", Sprintf("abc%"), "abc%!(NOVERB)"},
      {"no verb after flags", Sprintf("abc%-5"), "abc%!(NOVERB)"},
      {"huge width ignored", Sprintf("[%99999999999d]", 7), "[7]"},
  });
}

TEST(SprintfTest, ArgumentIndexes) {
  // Indexes count from 1, and the next plain verb takes the argument after the indexed one. So
  // "%[2]d %d" with two arguments looks for a third and reports MISSING. Once an index is used,
  // arguments left over are no longer reported as EXTRA.
  Check({
      {"reorder", Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {"reuse", Sprintf("%s %[1]q %[1]s", "a"), R"(a "a" a)"},
      {"fourth", Sprintf("%[4]s-%[1]s", "a", "b", "c", "d"), "d-a"},
      {"continues after index", Sprintf("%[1]d %d", 1, 2), "1 2"},
      {"missing after index", Sprintf("%[2]d %d", 1, 2), "2 %!d(MISSING)"},
      {"index out of range", Sprintf("%[3]d %[0]d %[x]d", 1, 2), "%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)"},
      {"no extra once reordered", Sprintf("%[1]d", 1, 2), "1"},
      {"index with width", Sprintf("[%[2]3d]", 1, 2), "[  2]"},
  });
}

TEST(SprintfTest, AppendKeepsBuffer) {
  std::string out = "x=";
  Append(out, "%d", 1);
  EXPECT_EQ(out, "x=1");
}

TEST(DurationTextTest, Units) {
  using std::chrono::nanoseconds;
  // From one minute up, the smaller units are printed even when zero: 2min is "2m0s". Below that a
  // single unit carries a fraction, and 59.999999999s is not rounded up to a minute. The smallest
  // int64_t has no positive counterpart, so it cannot simply be negated; its text must end in 808
  // where the largest value ends in 807.
  Check({
      {"zero", DurationText(0ns), "0s"},
      {"ns", DurationText(1ns) + " " + DurationText(42ns) + " " + DurationText(999ns), "1ns 42ns 999ns"},
      {"µs", DurationText(1us) + " " + DurationText(1500ns), "1µs 1.5µs"},
      {"ms", DurationText(250ms) + " " + DurationText(1ms) + " " + DurationText(1234567ns), "250ms 1ms 1.234567ms"},
      {"s", DurationText(1s) + " " + DurationText(1500ms) + " " + DurationText(59s + 999999999ns),
       "1s 1.5s 59.999999999s"},
      {"minutes", DurationText(2min) + " " + DurationText(90s) + " " + DurationText(61s + 1ns),
       "2m0s 1m30s 1m1.000000001s"},
      {"hours", DurationText(1h) + " " + DurationText(1h + 1min + 1500ms) + " " + DurationText(100h + 30s),
       "1h0m0s 1h1m1.5s 100h0m30s"},
      {"negative", DurationText(-1500ms) + " " + DurationText(-1ns) + " " + DurationText(-2min), "-1.5s -1ns -2m0s"},
      {"extremes", DurationText(nanoseconds(std::numeric_limits<int64_t>::max())) + " " +
                       DurationText(nanoseconds(std::numeric_limits<int64_t>::min())),
       "2562047h47m16.854775807s -2562047h47m16.854775808s"},
  });
}

}  // namespace
}  // namespace lib::format
