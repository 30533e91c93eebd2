/*
 * Runs each table text through both encoders, compares the results with the expected forms, then
 * decodes them to check that the round trip loses nothing.
 */
#include "lib/http/percent_encode.h"

#include <gtest/gtest.h>

#include "lib/http/percent_decode.h"

namespace lib::http {
namespace {

// Both rules over the same texts: they differ only in the blank.
TEST(PercentEncode, StrictAndQueryForms) {
  struct Case {
    const char* in;
    const char* strict;
    const char* query;
  };
  // Escaping goes byte by byte, so the two bytes \xC3\xA9 give two escapes.
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b", "a+b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a%2Bb%3Dc%26d"},
      {"k/e:y", "k%2Fe%3Ay", "k%2Fe%3Ay"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"*", "%2A", "%2A"},
      {"50%", "50%25", "50%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.strict) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // The decoder reads either back.
    EXPECT_EQ(DecodeSegment(PercentEncode(c.in)), c.in);
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)), c.in);
  }
  // The explicit length 3 keeps the leading NUL; from the pointer alone the string would be empty.
  const std::string controls("\0\x7f\n", 3);
  EXPECT_EQ(PercentEncode(controls), "%00%7F%0A");
  EXPECT_EQ(QueryEscape(controls), "%00%7F%0A");
}

}  // namespace
}  // namespace lib::http
