// Documents with the failure Parse gives for each, shared by the tests of
// Parse and of the stream parser (which must give the same).
#pragma once

#include <string>
#include <vector>

namespace lib::json {

struct InvalidDocument {
  // Held as std::string because a document may contain a zero byte. Such a case needs its length
  // spelled out, as in the five bytes of "[1,\0]"; built from the bare literal it would end at the
  // zero and test "[1," instead.
  std::string json;
  // Compared for equality once the prefix is added, so wording and offset must both match exactly.
  // Offsets count bytes from zero and include white space: "  \n " is four bytes long and reports
  // offset 4.
  std::string message;  // after "invalid JSON: "
};

// The offset depends on the kind of fault. Input that ends early reports the text's length, so
// "[1," gives 3. A bad number or literal reports where its token starts, however late it goes
// wrong: "[1.2.3]" gives 1, and "nulll" is a bad literal at 0, not trailing content at 4. An
// unclosed string reports its opening quote, but a control character reports its own byte. A bad
// escape reports its backslash, and an unpaired surrogate the backslash of the first half. Broken
// UTF-8 reports the lead byte, as 8 in "[\"ok\", \"\xC3(\"]".
inline const std::vector<InvalidDocument>& InvalidDocuments() {
  // Raw literals hand their backslashes to the parser unchanged, while ordinary ones need each
  // doubled. In an ordinary literal \x takes in every hex digit after it, so a new case with such
  // a character right behind the byte must split the literal there.
  static const std::vector<InvalidDocument> cases = {
      {"", "empty input at offset 0"},
      {"  \n ", "empty input at offset 4"},
      {"[1] x", "trailing content at offset 4"},
      {"[1]]", "trailing content at offset 3"},
      {"{} {}", "trailing content at offset 3"},
      {"1 2", "trailing content at offset 2"},
      {"\"a\" \"b\"", "trailing content at offset 4"},
      {"null x", "trailing content at offset 5"},
      {"1,", "trailing content at offset 1"},
      {"[1] [2]", "trailing content at offset 4"},
      {"[1]}", "trailing content at offset 3"},
      {"[1", "unexpected end of input at offset 2"},
      {"[1,", "unexpected end of input at offset 3"},
      {"[1, ", "unexpected end of input at offset 4"},
      {"[[1]", "unexpected end of input at offset 4"},
      {"{", "unexpected end of input at offset 1"},
      {"{\"a\"", "unexpected end of input at offset 4"},
      {"{\"a\":", "unexpected end of input at offset 5"},
      {"{\"a\":1", "unexpected end of input at offset 6"},
      {"[1,]", "expected a value at offset 3"},
      {"[,1]", "expected a value at offset 1"},
      {"[}", "expected a value at offset 1"},
      {"{\"a\":}", "expected a value at offset 5"},
      {std::string("[1,\0]", 5), "expected a value at offset 3"},
      {"\xEF\xBB\xBF{}", "expected a value at offset 0"},  // a byte-order mark is not JSON
      {"[1 2]", "expected ',' or ']' at offset 3"},
      {"[1/*x*/]", "expected ',' or ']' at offset 2"},  // no comments
      {"[\"a\":1]", "expected ',' or ']' at offset 4"},
      {"{\"a\":1:2}", "expected ',' or '}' at offset 6"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at offset 7"},
      {"{a:1}", "expected a member name at offset 1"},
      {"{1:2}", "expected a member name at offset 1"},
      {"{]", "expected a member name at offset 1"},
      {"{\"a\":1,}", "expected a member name at offset 7"},
      {"{\"a\" 1}", "expected ':' at offset 5"},
      {"{\"a\",1}", "expected ':' at offset 4"},
      {"{\"a\":1,\"b\"}", "expected ':' at offset 10"},
      {"01", "invalid number at offset 0"},
      {"[01]", "invalid number at offset 1"},
      {"-", "invalid number at offset 0"},
      {"1.", "invalid number at offset 0"},
      {"[1.e5]", "invalid number at offset 1"},
      {"[1e]", "invalid number at offset 1"},
      {"[1e+]", "invalid number at offset 1"},
      {"[+1]", "invalid number at offset 1"},
      {"[.5]", "invalid number at offset 1"},
      {"[1x]", "invalid number at offset 1"},
      {"[1.2.3]", "invalid number at offset 1"},
      {"[-]", "invalid number at offset 1"},
      {"[1, 2, 01]", "invalid number at offset 7"},
      {"tru", "invalid literal at offset 0"},
      {"[truex]", "invalid literal at offset 1"},
      {"[nul]", "invalid literal at offset 1"},
      {"nulll", "invalid literal at offset 0"},
      {"[NaN]", "invalid literal at offset 1"},
      {"{\"a\": [true, nul]}", "invalid literal at offset 13"},
      {"\"abc", "unclosed string at offset 0"},
      {"[\"abc", "unclosed string at offset 1"},
      {"[\"ab\\", "unclosed string at offset 1"},
      {"{\"a\\\"", "unclosed string at offset 1"},
      {"\"a\nb\"", "unescaped control character in string at offset 2"},
      {"[\"\t\"]", "unescaped control character in string at offset 2"},
      {"[\"a\\n\x1f\"]", "unescaped control character in string at offset 5"},
      {R"("\x")", "invalid string escape at offset 1"},
      {R"(["\x"])", "invalid string escape at offset 2"},
      {R"(["\u12"])", "invalid string escape at offset 2"},
      {R"(["ab\u00e9\q"])", "invalid string escape at offset 10"},
      {R"({"\x":1})", "invalid string escape at offset 2"},
      {R"(["\ud800"])", "lone surrogate in string escape at offset 2"},
      {R"(["\udc00"])", "lone surrogate in string escape at offset 2"},
      {R"({"\udc00":1})", "lone surrogate in string escape at offset 2"},
      {R"(["\ud800\u0041"])", "lone surrogate in string escape at offset 2"},
      {R"(["\ud800\ud800"])", "lone surrogate in string escape at offset 2"},
      {"\"\xC3\"", "invalid UTF-8 at offset 1"},
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8 at offset 2"},
      {"{\"\xFF\":1}", "invalid UTF-8 at offset 2"},
      {"[\"ok\", \"\xC3(\"]", "invalid UTF-8 at offset 8"},
      {"[1,\xC3", "invalid UTF-8 at offset 3"},
      // Invalid UTF-8 anywhere is found before any other fault.
      {"[1 2 \"\xFF\"]", "invalid UTF-8 at offset 6"},
      {"[\"\xE2\x82\"]", "invalid UTF-8 at offset 2"},
      {"\"\xF0\x9F\x98", "invalid UTF-8 at offset 1"},
      {"[1 2 \xF0\x9F\x98", "invalid UTF-8 at offset 5"},
      {"12345678901234567890x", "invalid number at offset 0"},
      {"[1.5e+07E]", "invalid number at offset 1"},
      {"[\"\\u00\"]", "invalid string escape at offset 2"},
      {"[\"\\ud800\\\"]", "lone surrogate in string escape at offset 2"},
      {"[\"\\ud800\\u00", "lone surrogate in string escape at offset 2"},
      {"[\"\\ud83d\\ude00\\", "unclosed string at offset 1"},
      {"[truefalse]", "invalid literal at offset 1"},
      {"[fals", "invalid literal at offset 1"},
      {"{\"a\":1,\"b", "unclosed string at offset 7"},
  };
  // The list is built on the first call and lives until the program exits, so callers can loop
  // over the reference without copying it.
  return cases;
}

}  // namespace lib::json
