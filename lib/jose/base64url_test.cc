/*
 * Checks that encoding and decoding are inverse, and that texts other than the one canonical
 * encoding are refused. The standard alphabet is tested apart, because it alone accepts padding.
 */
#include "lib/jose/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::jose {
namespace {

TEST(Base64UrlTest, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 69 cover each remainder modulo 3 many times.
  for (int i = 0; i < 70; ++i) {
    const std::string text = EncodeBase64Url(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    Result<std::string> back = DecodeBase64Url(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  // These bytes split into the values 62, 63 and 60, which reaches both symbols special to the URL
  // alphabet.
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
}

TEST(Base64UrlTest, RefusesAllButTheOneEncoding) {
  struct Case {
    const char* name;
    const char* text;
  };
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
  // "Y===" has a valid length but keeps one "=" after stripping, and "YQ==YQ==" keeps its inner
  // pair; both then fail as bad characters.
  for (const char* bad : {"-_8=", "YQ=", "YQ===", "Y===", "YR==", "YQ==YQ==", "=", "YWJj\n"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lib::jose
