/*
 * Tests decoding, validation and encoding at the edges of each UTF-8 length, where a wrong
 * comparison would show.
 */
#include "lib/format/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lib::format {
namespace {

TEST(Utf8, SequenceLengthAtTheBoundaries) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t len;
    uint32_t cp;
  };
  // Valid rows sit on the first or last code point of a range, and several invalid rows lie just
  // past one: E0 A0 80 is U+0800, while E0 9F BF would spell U+07FF in three bytes.
  const Case cases[] = {
      {"ASCII", "A", 1, 'A'},
      {"smallest two-byte", "\xC2\x80", 2, 0x80},
      {"largest two-byte", "\xDF\xBF", 2, 0x7FF},
      {"smallest three-byte", "\xE0\xA0\x80", 3, 0x800},
      {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"smallest four-byte", "\xF0\x90\x80\x80", 4, 0x10000},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"continuation byte as lead", "\x80", 0, 0},
      {"overlong two-byte", "\xC1\xBF", 0, 0},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte past F4", "\xF5\x80\x80\x80", 0, 0},
      {"truncated", "\xE2\x82", 0, 0},
      {"bad continuation", "\xE2\x28\xA1", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(Utf8SequenceLength(c.text, 0, &cp), c.len) << c.name;
    // The code point is compared only for valid sequences, since the decoder leaves it unset on
    // failure.
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
  EXPECT_EQ(Utf8SequenceLength("a\xE2\x82\xAC", 1), 3u);  // an offset inside the text
}

TEST(Utf8, FirstInvalidOffset) {
  EXPECT_EQ(FirstInvalidUtf8(""), 0u);
  // Valid text gives its own size: 3 letters, 2 bytes for é, a blank and 4 bytes make 10.
  EXPECT_EQ(FirstInvalidUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80"), 10u);
  // The second C3 is followed by "(", no continuation byte, so its own offset is returned.
  EXPECT_EQ(FirstInvalidUtf8("ok \xC3\xA9\xC3("), 5u);
  EXPECT_TRUE(IsValidUtf8("\xE2\x82\xAC"));
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));
}

TEST(Utf8, AppendEncodesAndReplacesNonScalarValues) {
  for (uint32_t cp : {0x41u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    AppendUtf8(out, cp);
    uint32_t back = 0;
    EXPECT_EQ(Utf8SequenceLength(out, 0, &back), out.size()) << cp;
    EXPECT_EQ(back, cp);
  }
  std::string out;
  AppendUtf8(out, 0xD800);
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lib::format
