/*
 * Checks Compact, SplitObject and SplitArray against fixed tables and against Parse. The tables
 * pin exact output and exact failure messages with byte offsets, so rewording a message or moving
 * the place where a fault is reported breaks them. A generated set of texts then uses Parse as the
 * reference: the raw functions must refuse what it refuses, with the same message apart from the
 * top-level type check of SplitObject. The remaining tests cover the nesting limit and the slices
 * that splitting yields, reusing one output vector across calls to show that old contents are
 * dropped.
 */
#include "lib/json/raw_json.h"

#include <string>
#include <vector>

#include "lib/json/value.h"

#include <gtest/gtest.h>

namespace lib::json {
namespace {

// Folds both outcomes into one string so that a table row can state either. On failure whatever
// Compact had already appended to out is dropped and only the message is returned, behind "error:
// ".
std::string Compacted(std::string_view text, Escape mode) {
  std::string out;
  Error err = Compact(out, text, mode);
  return err ? "error: " + err.Message() : out;
}

TEST(RawJsonTest, Compacts) {
  struct Case {
    const char* name;
    std::string in;
    std::string api;
    std::string record;
  };
  // The "separators" input is split into two adjacent literals because a hex escape takes as many
  // hex digits as follow: \xA8 directly before b would be read as \xA8b.
  const Case cases[] = {
      {"stored text form", R"({"a": 1, "b": [true, false, null], "c": {"d": "x y"}})",
       R"({"a":1,"b":[true,false,null],"c":{"d":"x y"}})", R"({"a":1,"b":[true,false,null],"c":{"d":"x y"}})"},
      {"blanks of every kind", " \t\r\n[ 1 ,\n\t2 ] \n", "[1,2]", "[1,2]"},
      {"numbers keep their text", "[-0, 1E+2, 12345678901234567890.5e-400]", "[-0,1E+2,12345678901234567890.5e-400]",
       "[-0,1E+2,12345678901234567890.5e-400]"},
      {"escapes are kept", R"("\u0041\/\n\"\\\ud83d\ude00")", R"("\u0041\/\n\"\\\ud83d\ude00")",
       R"("\u0041\/\n\"\\\ud83d\ude00")"},
      {"html characters", R"({"<a>": "x & y"})", R"({"<a>":"x & y"})", R"({"\u003ca\u003e":"x \u0026 y"})"},
      {"separators", "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"multi-byte text", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"blanks inside strings stay", R"(" a  b ")", R"(" a  b ")", R"(" a  b ")"},
      {"a scalar", " 5 ", "5", "5"},
      {"empty containers", "{ } ", "{}", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compacted(c.in, Escape::kApi), c.api) << c.name;
    EXPECT_EQ(Compacted(c.in, Escape::kRecord), c.record) << c.name;
  }
}

// The offsets follow the kind of fault. A bad number, literal or unclosed string is reported where
// the token starts, so "nulls" fails at 0 and not as trailing content at 4. A bad escape is
// reported at its backslash, and a text cut short at its length: "[1," fails at 3.
TEST(RawJsonTest, RefusesInvalidText) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The last row encodes a surrogate directly as three bytes, which UTF-8 forbids; it fails at the
  // first of them, offset 1, just after the quote.
  const Case cases[] = {
      {"", "invalid JSON: empty input at offset 0"},
      {"  ", "invalid JSON: empty input at offset 2"},
      {"[1,]", "invalid JSON: expected a value at offset 3"},
      {"[1", "invalid JSON: unexpected end of input at offset 2"},
      {"[1,", "invalid JSON: unexpected end of input at offset 3"},
      {"{\"a\":", "invalid JSON: unexpected end of input at offset 5"},
      {"{\"a\" 1}", "invalid JSON: expected ':' at offset 5"},
      {"{a:1}", "invalid JSON: expected a member name at offset 1"},
      {"{\"a\":1,}", "invalid JSON: expected a member name at offset 7"},
      {"{\"a\":1 \"b\":2}", "invalid JSON: expected ',' or '}' at offset 7"},
      {"1 2", "invalid JSON: trailing content at offset 2"},
      {"[1/*x*/]", "invalid JSON: expected ',' or ']' at offset 2"},
      {"01", "invalid JSON: invalid number at offset 0"},
      {"-", "invalid JSON: invalid number at offset 0"},
      {"1.", "invalid JSON: invalid number at offset 0"},
      {"[1e]", "invalid JSON: invalid number at offset 1"},
      {"+1", "invalid JSON: invalid number at offset 0"},
      {"tru", "invalid JSON: invalid literal at offset 0"},
      {"nulls", "invalid JSON: invalid literal at offset 0"},
      {"\"abc", "invalid JSON: unclosed string at offset 0"},
      {"\"a\\x\"", "invalid JSON: invalid string escape at offset 2"},
      {"\"\\u12\"", "invalid JSON: invalid string escape at offset 1"},
      {"\"a\nb\"", "invalid JSON: unescaped control character in string at offset 2"},
      {"\"\\udc00\"", "invalid JSON: lone surrogate in string escape at offset 1"},
      {"\"\\ud800x\"", "invalid JSON: lone surrogate in string escape at offset 1"},
      {"\"\\ud800\\u0041\"", "invalid JSON: lone surrogate in string escape at offset 1"},
      {"[\"ok\", \"\xC3\"]", "invalid JSON: invalid UTF-8 at offset 8"},
      {"\"\xED\xA0\x80\"", "invalid JSON: invalid UTF-8 at offset 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compacted(c.in, Escape::kRecord), "error: " + c.error) << c.in;
  }
}

// Every prefix and single-byte change of a valid document is read as Parse
// reads it: refused with the same message, or accepted as the same value.
TEST(RawJsonTest, ReadsTextAsParseDoes) {
  const std::string doc =
      R"({"a":[1,-2.5e+3,"x\u00e9\n<&>",{"b":null,"c":[true,false]}],"d":"\ud83d\ude00 \xE2\x80\xA8","e":{},)"
      R"("f":[[]],"g":0, "h" : [ "\\" ] })";
  std::vector<std::string> inputs;
  // The bound is inclusive, so the set holds the empty text as well as the whole one.
  for (size_t n = 0; n <= doc.size(); ++n) inputs.push_back(doc.substr(0, n));
  // An array of characters and not a C string, so the final '\0' is a replacement like the others.
  // '\x80' is a continuation byte, which is invalid UTF-8 when it stands alone.
  const char replacements[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', 'e', ' ', 'x', '\x80', '\0'};
  for (size_t i = 0; i < doc.size(); ++i) {
    for (char r : replacements) {
      std::string changed = doc;
      changed[i] = r;
      inputs.push_back(changed);
    }
  }
  for (const std::string& in : inputs) {
    const Result<Value> parsed = Parse(in);
    // An empty want stands for success in the comparisons below.
    const std::string want = parsed.ok() ? "" : parsed.error().Message();

    std::string compact;
    const Error compacted = Compact(compact, in, Escape::kRecord);
    // An assertion, since the branches below rely on both sides agreeing; a mismatch ends the test
    // at the first such input.
    ASSERT_EQ(compacted.ok(), parsed.ok()) << in << ": " << (compacted.ok() ? want : compacted.Message());
    if (!compacted.ok()) {
      EXPECT_EQ(compacted.Message(), want) << in;
    } else {
      const Result<Value> again = Parse(compact);
      ASSERT_TRUE(again.ok()) << in << " compacted to " << compact << ": " << again.error().Message();
      EXPECT_EQ(*again, *parsed) << in;
    }

    // The top must be an object; the text's UTF-8 and emptiness are checked before.
    std::string want_split = want;
    // SplitObject reports a wrong top-level type before faults further in, so Parse's message is
    // replaced here. With byte 0 of doc changed to a blank, the text starts with the string "a":
    // Parse finds trailing content at 4, but the split must say "not an object at offset 1". A
    // blank text has no first byte, but its "empty input" message keeps it out of the branch.
    const size_t first = in.find_first_not_of(" \t\r\n");
    if ((first == std::string::npos || in[first] != '{') && want.find("invalid UTF-8") == std::string::npos &&
        want.find("empty input") == std::string::npos) {
      want_split = "invalid JSON: not an object at offset " + std::to_string(first);
    }
    std::vector<RawMember> members;
    const Error split = SplitObject(in, members);
    if (!want_split.empty()) {
      EXPECT_EQ(split.Message(), want_split) << in;
    } else {
      ASSERT_TRUE(split.ok()) << in << ": " << split.Message();
      Value rebuilt = Object();
      for (const RawMember& m : members) {
        const Result<Value> v = Parse(m.value);
        ASSERT_TRUE(v.ok()) << in << ": member " << m.name << ": " << v.error().Message();
        rebuilt.Set(m.name, *v);
      }
      EXPECT_EQ(rebuilt, *parsed) << in;
    }

    // The brackets shift offsets by one and can change the verdict, as an empty input becomes the
    // valid "[]". The expectation therefore comes from parsing list itself and not from want. The
    // slices in elements point into list, which must outlive them.
    const std::string list = "[" + in + "]";
    const Result<Value> parsed_list = Parse(list);
    std::vector<std::string_view> elements;
    const Error split_list = SplitArray(list, elements);
    ASSERT_EQ(split_list.ok(), parsed_list.ok()) << list;
    if (!split_list.ok()) {
      EXPECT_EQ(split_list.Message(), parsed_list.error().Message()) << list;
    } else {
      ASSERT_EQ(elements.size(), parsed_list->as_array().size()) << list;
      // "[]" is accepted with no elements, so elements[0] may not exist.
      if (!elements.empty()) {
        EXPECT_EQ(elements[0], in) << list;
      }
    }
  }
}

// The limit is inclusive: kMaxDepth levels pass and one more fails. The expected messages spell
// out 512 and offsets derived from it, so they must change together with kMaxDepth.
TEST(RawJsonTest, LimitsNesting) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(Compacted(deepest, Escape::kApi), deepest);
  const std::string deeper = "[" + deepest + "]";
  // Offsets count from 0, so the 513th bracket, the first one too deep, is at 512.
  EXPECT_EQ(Compacted(deeper, Escape::kApi), "error: invalid JSON: nesting deeper than 512 levels at offset 512");
  std::vector<std::string_view> elements;
  EXPECT_TRUE(SplitArray(deepest, elements).ok());
  EXPECT_FALSE(SplitArray(deeper, elements).ok());
  std::string objects;
  // Runs kMaxDepth + 1 times. A level adds five bytes, which puts the 513th brace at 512 * 5 =
  // 2560, the offset expected below.
  for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  std::string out;
  EXPECT_EQ(Compact(out, objects).Message(), "invalid JSON: nesting deeper than 512 levels at offset 2560");
}

TEST(RawJsonTest, SplitsObjects) {
  std::vector<RawMember> members;
  // The values are slices of this literal, which lives as long as the program; a temporary
  // std::string here would leave them dangling in the checks below.
  ASSERT_TRUE(SplitObject(R"( {"a": 1, "b" : {"c": [1, 2]}, "\u0061\ud83d\ude00\n": "x", "a": null } )", members).ok());
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[0].value, "1");
  EXPECT_EQ(members[1].name, "b");
  EXPECT_EQ(members[1].value, R"({"c": [1, 2]})");
  EXPECT_EQ(members[2].name, "a\xF0\x9F\x98\x80\n");
  EXPECT_EQ(members[2].value, R"("x")");
  EXPECT_EQ(members[3].name, "a");
  EXPECT_EQ(members[3].value, "null");

  // members still holds four entries from the call above, so this also shows that they are
  // cleared.
  ASSERT_TRUE(SplitObject("{}", members).ok());
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(SplitObject("[1]", members).Message(), "invalid JSON: not an object at offset 0");
  EXPECT_EQ(SplitObject(R"({"a":1} x)", members).Message(), "invalid JSON: trailing content at offset 8");
  // A fault deep inside a member is found too.
  EXPECT_EQ(SplitObject(R"({"a":{"b":[1,2,]}})", members).Message(),
            "invalid JSON: expected a value at offset 15");
  // Emptiness is reported ahead of the missing object.
  EXPECT_EQ(SplitObject("", members).Message(), "invalid JSON: empty input at offset 0");
}

// Blanks around an element are cut off, while those inside it stay, as in the third element.
TEST(RawJsonTest, SplitsArrays) {
  std::vector<std::string_view> elements;
  ASSERT_TRUE(SplitArray("[ 1 , \"a\" ,{\"b\": [ ]}, [null]\n]", elements).ok());
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[0], "1");
  EXPECT_EQ(elements[1], "\"a\"");
  EXPECT_EQ(elements[2], "{\"b\": [ ]}");
  EXPECT_EQ(elements[3], "[null]");
  ASSERT_TRUE(SplitArray(" [ ] ", elements).ok());
  EXPECT_TRUE(elements.empty());
  EXPECT_EQ(SplitArray("{}", elements).Message(), "invalid JSON: not an array at offset 0");
  // The fault is at the second comma, where an element should start.
  EXPECT_EQ(SplitArray("[1,,2]", elements).Message(), "invalid JSON: expected a value at offset 3");
}

}  // namespace
}  // namespace lib::json
