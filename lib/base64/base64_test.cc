/*
 * Checks that the encoders and decoders agree and that no second text for the same bytes gets
 * through. Round trips grow the input by one byte at a time, so every remainder modulo 3 occurs;
 * fixed pairs pin the alphabets and the padding, and lists of bad texts pin the refusals. The
 * tests share no state.
 */
#include "lib/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::base64 {
namespace {

TEST(Base64UrlTest, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    const std::string text = EncodeBase64Url(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    Result<std::string> back = DecodeBase64Url(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    EXPECT_EQ(*back, bytes);
    // The factor is odd, so the 70 values stay distinct modulo 256: 250, then 287 which wraps to
    // 31, and so on.
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  // The two bytes split into the values 62, 63 and 60, so this short input holds both characters
  // in which the alphabets differ.
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
}

TEST(Base64UrlTest, RefusesAllButTheOneEncoding) {
  struct Case {
    const char* name;
    const char* text;
  };
  // In "YR" the second character is 17, binary 010001: its low four bits belong to no byte and
  // must be zero, as in "YQ" (16).
  const Case cases[] = {
      {"padding", "YQ=="},
      {"padding after a full group", "YWJj="},
      {"plus", "a+b-"},
      {"slash", "a/b_"},
      {"blank", "YW Jj"},
      {"line feed", "YWJj\n"},
      {"length 4n+1", "YWJjZ"},
      {"non-zero bits after one byte", "YR"},
      {"non-zero bits after two bytes", "YWJ"},
      {"non-ASCII byte", "YW\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeBase64Url(c.text).ok()) << c.name;
  }
  EXPECT_EQ(*DecodeBase64Url("YQ"), "a");
  EXPECT_EQ(*DecodeBase64Url("YWI"), "ab");
  EXPECT_EQ(*DecodeBase64Url(""), "");
}

TEST(Base64Test, StandardAlphabetPaddedOrNot) {
  EXPECT_EQ(*DecodeBase64("+/8="), "\xfb\xff");
  EXPECT_EQ(*DecodeBase64("+/8"), "\xfb\xff");
  EXPECT_EQ(*DecodeBase64("YQ=="), "a");
  EXPECT_EQ(*DecodeBase64("YQ"), "a");
  for (const char* bad : {"-_8=", "YQ=", "YQ===", "Y===", "YR==", "YQ==YQ==", "=", "YWJj\n"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

TEST(Base64Test, StandardEncodingRoundTripsWithPadding) {
  const struct {
    const char* bytes;
    const char* text;
  } known[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& k : known) EXPECT_EQ(EncodeBase64(k.bytes), k.text) << k.text;
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    const std::string text = EncodeBase64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(*DecodeBase64(text), bytes);
    bytes.push_back(static_cast<char>(i * 41 + 3));
  }
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would end.
  for (std::string bytes : {std::string("\0\xff\x10", 3), std::string(1000, '\x7f')}) {
    EXPECT_EQ(*DecodeBase64Padded(EncodeBase64(bytes)), bytes);
  }
  EXPECT_EQ(EncodeBase64("hello"), "aGVsbG8=");
  EXPECT_EQ(*DecodeBase64Padded("YQ=="), "a");
  // "YQ" and "abc" fail for their missing padding alone; "a!c=" has a good length but a character
  // outside the alphabet.
  for (const char* bad : {"YQ", "abc", "a!c="}) EXPECT_FALSE(DecodeBase64Padded(bad).ok()) << bad;
  std::string out = "x";
  AppendBase64(out, "fo");
  EXPECT_EQ(out, "xZm8=");
}

}  // namespace
}  // namespace lib::base64
