/*
 * Compares the writer's output byte for byte in both escape modes, then parses it back. The string
 * tests go through a helper that starts from an empty buffer, while the value tests call Serialize
 * or Write directly. Expected texts are kept per mode, since only "<", ">" and "&" are written
 * differently between the two.
 */
#include <string>

#include <gtest/gtest.h>

#include "lib/json/value.h"

namespace lib::json {
namespace {

std::string Quoted(std::string_view s, Escape mode) {
  std::string out;
  AppendQuoted(out, s, mode);
  return out;
}

TEST(WriterTest, QuotesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string api;
    std::string record;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"empty", "", R"("")", R"("")"},
      {"html characters", "<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"quote and backslash", "a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x01\x1f\x00!", 4), R"("\u0001\u001f\u0000!")",
       R"("\u0001\u001f\u0000!")"},
      {"delete is kept", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"",
       "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"multi-byte text", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"invalid lead byte", "\xFF", R"("\ufffd")", R"("\ufffd")"},
      {"truncated sequence at the end", "a\xE2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in, Escape::kApi), c.api) << c.name;
    EXPECT_EQ(Quoted(c.in, Escape::kRecord), c.record) << c.name;
  }
}

TEST(WriterTest, EscapesAtEveryPositionOfALongString) {
  // Long strings are scanned several bytes at a time.
  struct Case {
    std::string special;
    std::string api;
    std::string record;
  };
  const Case cases[] = {
      {"<", "<", "\\u003c"},  {"&", "&", "\\u0026"},     {"\"", "\\\"", "\\\""},
      {"\n", "\\n", "\\n"}, {"\x1f", "\\u001f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\\ufffd", "\\ufffd"}, {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
  };
  for (const Case& c : cases) {
    // Shifting the special text from 0 to 24 places it at every offset of the writer's 8-byte
    // steps and in the tail that is read byte by byte. The two bytes of "\xC3\xA9", for example,
    // end a block at position 6 and straddle two blocks at position 7.
    for (size_t pos = 0; pos <= 24; ++pos) {
      const std::string before(pos, 'a');
      const std::string after(24 - pos, 'b');
      EXPECT_EQ(Quoted(before + c.special + after, Escape::kApi), "\"" + before + c.api + after + "\"") << pos;
      EXPECT_EQ(Quoted(before + c.special + after, Escape::kRecord), "\"" + before + c.record + after + "\"") << pos;
    }
  }
}

TEST(WriterTest, WritesValuesCompactly) {
  Value v = Object{
      {"s", "<&>"},
      {"n", Value::FromNumberText("1.50e+300")},
      {"i", int64_t{-7}},
      {"u", uint64_t{18446744073709551615u}},
      {"d", 0.1},
      {"t", true},
      {"f", false},
      {"z", nullptr},
      {"a", Array{1, "x", Array{}, Object{}}},
      {"<k>", Object{{"in", Array{Value()}}}},
  };
  // Number text is written as it was given, so 1.50e+300 keeps its trailing zero, and the largest
  // uint64_t keeps all its digits.
  EXPECT_EQ(Serialize(v),
            R"({"s":"<&>","n":1.50e+300,"i":-7,"u":18446744073709551615,"d":0.1,"t":true,"f":false,"z":null,)"
            R"("a":[1,"x",[],{}],"<k>":{"in":[null]}})");
  // The mode reaches member names and nested values too, so the name "<k>" is escaped just like
  // the string "<&>".
  EXPECT_EQ(Serialize(v, Escape::kRecord),
            R"({"s":"\u003c\u0026\u003e","n":1.50e+300,"i":-7,"u":18446744073709551615,"d":0.1,"t":true,)"
            R"("f":false,"z":null,"a":[1,"x",[],{}],"\u003ck\u003e":{"in":[null]}})");
}

TEST(WriterTest, WriteAppends) {
  std::string out = "prefix:";
  Write(out, Array{1, 2});
  EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(WriterTest, WrittenTextParsesBack) {
  // The explicit length of 9 counts U+2028 as three bytes. The text mixes characters that are
  // escaped in both modes with "<" and ">", which only the record mode escapes, yet both outputs
  // must parse to the same value. Numbers compare by text, so 2.5 must also come back spelled the
  // same.
  const Value v = Object{{"text", std::string("\x01<\xE2\x80\xA8>\n\"\\", 9)}, {"list", Array{Value(2.5), "\xC3\xA9"}}};
  for (Escape mode : {Escape::kApi, Escape::kRecord}) {
    Result<Value> back = Parse(Serialize(v, mode));
    // Stops before the dereference below when parsing failed, and shows the parser's message.
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, v);
  }
}

}  // namespace
}  // namespace lib::json
