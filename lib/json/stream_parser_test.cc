/*
 * Checks that StreamParser gives the same value or failure as Parse however its input is split.
 * FeedCut runs one parser over a text in pieces and finishes it, Show turns either outcome into a
 * string, and the tests compare that string with Parse's or with a written-out expectation. The
 * corpus mixes valid documents, known failures and mutated text. First-value tests also compare
 * the number of bytes taken, which must stop at the end of the value.
 */
#include "lib/json/stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/parse_cases_test.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

// A value or a failure, printable and comparable.
std::string Show(const Result<Value>& r) {
  // The message carries the fault's offset, so comparing these strings also compares where parsing
  // failed. The "value" prefix lets FirstValue tell success from failure.
  if (!r.ok()) return "error: " + r.error().Message();
  return "value: " + Serialize(r.value());
}

// Feeds text cut at the given places.
Result<Value> FeedCut(StreamParser::Mode mode, std::string_view text, const std::vector<size_t>& cuts,
                      size_t* read = nullptr) {
  StreamParser parser(mode);
  size_t from = 0;
  size_t taken = 0;
  // Cuts must ascend and stay within the text, since each piece runs from the previous cut to the
  // next. For "[1,2]" and cuts {2} the pieces are "[1" and ",2]"; cuts {0} gives an empty piece
  // and then the whole text.
  auto feed = [&](size_t to) {
    if (parser.done()) return;
    taken += parser.Feed(text.substr(from, to - from));
    from = to;
  };
  for (size_t cut : cuts) feed(cut);
  feed(text.size());
  if (read != nullptr) *read = taken;
  // Finish settles what only the end of the text decides: a lone 7 could still grow until then,
  // and an open array is only now known to be unfinished.
  return parser.Finish();
}

std::vector<std::string> ValidDocuments() {
  std::vector<std::string> docs = {
      "12345678901234567890.12345678901234567890",
      "1e-400",
      "-0",
      "1E+2",
      "-1.5e-7",
      "0",
      " 7 ",
      "[12345678901234567890123,1e-400,-0.0,2E-2]",
      R"({"big":123456789012345678901234567890,"small":1e-400,"n":-0})",
      "null",
      "true",
      "false",
      " [true,false,null] ",
      R"("x")",
      "[]",
      "{}",
      " \t\r\n[ 1 , { \"a\" : 2 } , \"x\" ]\n ",
      R"([[],{},[[]],{"a":{}}])",
      R"({"b":1,"a":2,"c":[true,false,null]})",
      R"(["a\"b\\c\/d","\b\f\n\r\t","\u00e9\u20ac","\ud83d\ude00","nul\u0000byte",""])",
      "[\"\xF0\x9F\x98\x80 raw caf\xC3\xA9 \xE2\x82\xAC\"]",
      R"({"z":1,"a":2,"z":3,"m":{"k":1,"k":{"x":true}},"ab":1,"a\u0062":2})",
      R"({"a":[1,-2.5e+3,"x\u00e9\n",{"b":null,"c":[true,false]}],"d":"\ud83d\ude00","e":{},"f":[[]],"g":0})",
      R"(["a long string of more than eight bytes with \"escapes\" and \\ inside it", "another one \u0041BC"])",
  };
  // Repeated names past the linear search.
  std::string many = "{";
  // Names repeat from i = 25 on, so k0 to k14 occur twice and k15 to k24 once. The last comma is
  // then overwritten by the closing brace.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  docs.push_back(many);
  return docs;
}

// Valid documents, the failures of the shared table, and every prefix and
// single-byte change of one document.
std::vector<std::string> Corpus() {
  std::vector<std::string> docs = ValidDocuments();
  for (const InvalidDocument& c : InvalidDocuments()) docs.push_back(c.json);
  // Index 22 is the document with nested containers, escapes, a surrogate pair, numbers and
  // literals. It is picked by position, so inserting an entry before it in ValidDocuments changes
  // which document is mutated.
  const std::string doc = ValidDocuments()[22];
  const char replacements[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', 'e', ' ', 't', '\x80', '\xC3', '\0'};
  // Each of the 98 positions adds one prefix and 15 changed copies, 1568 documents in all. A
  // replacement equal to the byte it replaces yields the valid document again.
  for (size_t i = 0; i < doc.size(); ++i) {
    docs.push_back(doc.substr(0, i));
    for (char r : replacements) {
      std::string changed = doc;
      changed[i] = r;
      docs.push_back(changed);
    }
  }
  return docs;
}

// The stream parser gives what Parse gives, wherever the text is cut: in
// one piece, in two at every place, and one byte at a time.
TEST(StreamParserTest, SameAsParseWhereverTheTextIsCut) {
  int compared = 0;
  for (const std::string& doc : Corpus()) {
    const std::string want = Show(Parse(doc));
    EXPECT_EQ(Show(FeedCut(StreamParser::Mode::kDocument, doc, {})), want) << doc;
    // Cuts 0 and doc.size() are included, so an empty first or last piece must change nothing.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
      ASSERT_EQ(Show(FeedCut(StreamParser::Mode::kDocument, doc, {cut})), want) << doc << " cut at " << cut;
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < doc.size(); ++i) bytes.push_back(i);
    ASSERT_EQ(Show(FeedCut(StreamParser::Mode::kDocument, doc, bytes)), want) << doc << " byte by byte";
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

TEST(StreamParserTest, DepthLimitAndLargeDocuments) {
  std::vector<std::string> docs = {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
                                   std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
                                   std::string(100000, '[')};
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxDepth, '}');
  docs.push_back(objects);
  // The objects already use all kMaxDepth levels, so the array around them is one too many.
  docs.push_back("[" + objects + "]");
  // Long strings and numbers over many pieces, large arrays and objects.
  std::string big = "[";
  // String lengths run from 0 to 299 and digit runs from 1 to 50, so small pieces split strings,
  // escapes and numbers at many points. The text comes to about a megabyte.
  for (int i = 0; i < 5000; ++i) {
    big += "{\"k" + std::to_string(i) + "\":\"" + std::string(static_cast<size_t>(i % 300), 'x') + "\\n\\u00e9\",\"n\":" +
           std::string(static_cast<size_t>(1 + i % 50), '7') + ".5e-3},";
  }
  big += "\"" + std::string(100000, 's') + "\"]";
  docs.push_back(big);
  for (const std::string& doc : docs) {
    const std::string want = Show(Parse(doc));
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      std::vector<size_t> cuts;
      for (size_t at = piece; at < doc.size(); at += piece) cuts.push_back(at);
      EXPECT_EQ(Show(FeedCut(StreamParser::Mode::kDocument, doc, cuts)), want) << doc.substr(0, 40) << " by " << piece;
    }
  }
}

// The first value of a text: where it ends, what is read, and its failures.
TEST(StreamParserTest, FirstValue) {
  struct Case {
    std::string text;
    std::string want;  // as Show gives it
    size_t read;       // bytes read, for a value
  };
  // In this mode "123abc" gives 123 and "true_" gives true, but "truex", "01" and "1.5.2" fail
  // instead of yielding a shorter value. For "  [1, 2]  tail" the count is 8: two leading spaces
  // and six bytes of array, with the spaces after it left unread.
  const Case cases[] = {
      {"{}", "value: {}", 2},
      {"{} and more", "value: {}", 2},
      {"  [1, 2]  tail", "value: [1,2]", 8},
      {"123abc", "value: 123", 3},
      {"-0.5e+3]", "value: -0.5e+3", 7},
      {"0x", "value: 0", 1},
      {"1_", "value: 1", 1},
      {"\"a\\\"b\" x", "value: \"a\\\"b\"", 6},
      {"true false", "value: true", 4},
      {"true_", "value: true", 4},
      {"null{}", "value: null", 4},
      {"\"ok\"\xFF", "value: \"ok\"", 4},  // the bytes after the value are not examined
      {"[1]\xC3", "value: [1]", 3},
      {"7", "value: 7", 1},
      {"truex", "error: invalid JSON: invalid literal at offset 0", 0},
      {"trueabcdefgh", "error: invalid JSON: invalid literal at offset 0", 0},
      {"tru", "error: invalid JSON: invalid literal at offset 0", 0},
      {"xyz", "error: invalid JSON: invalid literal at offset 0", 0},
      {"1.5.2", "error: invalid JSON: invalid number at offset 0", 0},
      {"1e", "error: invalid JSON: invalid number at offset 0", 0},
      {"01", "error: invalid JSON: invalid number at offset 0", 0},
      {"[01]", "error: invalid JSON: invalid number at offset 1", 0},
      {"[1x]", "error: invalid JSON: invalid number at offset 1", 0},
      {"", "error: invalid JSON: empty input at offset 0", 0},
      {"[", "error: invalid JSON: unexpected end of input at offset 1", 0},
      {"{\"a\":", "error: invalid JSON: unexpected end of input at offset 5", 0},
      {"\"open", "error: invalid JSON: unclosed string at offset 0", 0},
      {"}", "error: invalid JSON: expected a value at offset 0", 0},
      {"[1,]", "error: invalid JSON: expected a value at offset 3", 0},
      {"[\"\xFF\"]", "error: invalid JSON: invalid UTF-8 at offset 2", 0},
      {"[\xE2\x82\xAC]", "error: invalid JSON: expected a value at offset 1", 0},
      {"[\xE2\x82]", "error: invalid JSON: invalid UTF-8 at offset 1", 0},
      {"[\xE2", "error: invalid JSON: invalid UTF-8 at offset 1", 0},
      {"[\"\xF0\x9F", "error: invalid JSON: unclosed string at offset 1", 0},
      // The first fault in reading order, not invalid UTF-8 further on.
      {"[1 2 \"\xFF\"]", "error: invalid JSON: expected ',' or ']' at offset 3", 0},
      {std::string(kMaxDepth + 1, '[') + "\xFF", "error: invalid JSON: nesting deeper than 512 levels at offset 512", 0},
  };
  for (const Case& c : cases) {
    // Wherever it is cut, the outcome and what is read stay the same.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      size_t read = 0;
      const std::string got = Show(FeedCut(StreamParser::Mode::kFirstValue, c.text, {cut}, &read));
      ASSERT_EQ(got, c.want) << c.text << " cut at " << cut;
      // The count is checked for values alone; the 0 in the failure rows is never compared.
      if (got.starts_with("value")) {
        ASSERT_EQ(read, c.read) << c.text << " cut at " << cut;
      }
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.text.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(Show(FeedCut(StreamParser::Mode::kFirstValue, c.text, bytes)), c.want) << c.text << " byte by byte";
  }
}

// A valid document read as a first value, followed by anything, gives the
// value Parse gives and reads exactly its text.
TEST(StreamParserTest, FirstValueOfValidDocumentsMatchesParse) {
  // The copy is trimmed at its end because a first value stops at its last byte, while leading
  // white space counts as read. Without the trim, " 7 " would expect 3 bytes where only 2 are
  // taken.
  for (std::string doc : ValidDocuments()) {
    while (!doc.empty() && (doc.back() == ' ' || doc.back() == '\n')) doc.pop_back();
    const std::string want = Show(Parse(doc));
    // None of these continues a number or a literal, so the value ends where doc ends. A digit or
    // letter here could turn a valid text into a failure, as "01" and "truex" do above.
    for (const char* after : {"", " ", "]", ",", "\xFF", "{}"}) {
      const std::string text = doc + after;
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        size_t read = 0;
        ASSERT_EQ(Show(FeedCut(StreamParser::Mode::kFirstValue, text, {cut}, &read)), want) << text << " cut at " << cut;
        ASSERT_EQ(read, doc.size()) << text << " cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace lib::json
