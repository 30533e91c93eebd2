// CSV rows as RFC 4180 writes them, read from bodies that arrive in pieces
// of any size.
#include "ambry/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/bodies_fixture_test.h"

namespace ambry {
namespace {

using testing::PieceBody;

// Each row as its fields joined by "|", then "!" and the failure's message
// if one ended the reading.
std::vector<std::string> readAll(CSVReader& r) {
  // Rows read before a failure stay in the list ahead of its "!" entry, so one comparison checks
  // both the good rows and where the reading stopped. The end of the body adds no entry, which is
  // why an empty body gives an empty list.
  std::vector<std::string> out;
  std::vector<std::string> fields;
  for (;;) {
    auto more = r.Read(fields);
    if (!more) {
      out.push_back("!" + more.error().Message());
      return out;
    }
    if (!*more) return out;
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "|" : "") + fields[i];
    out.push_back(line);
  }
}

TEST(CSVReaderTest, Rows) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain rows", "a,b\n1,2\n", {"a|b", "1|2"}},
      {"no final newline", "a,b\n1,2", {"a|b", "1|2"}},
      {"CRLF", "a,b\r\n1,2\r\n", {"a|b", "1|2"}},
      {"empty lines skipped", "\na,b\n\n\r\n1,2\n\n", {"a|b", "1|2"}},
      {"leading spaces kept", "a, b\n 1,2 \n", {"a| b", " 1|2 "}},
      {"quoted fields", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {"a|b", "x,y|say \"hi\""}},
      {"newline inside quotes", "a\n\"l1\r\nl2\nl3\"\n", {"a", "l1\nl2\nl3"}},
      {"empty fields", "a,b,c\n,,\n\"\",x,\n", {"a|b|c", "||", "|x|"}},
      {"lone CR is data", "a\nx\ry\n", {"a", "x\ry"}},
      {"JSON in quotes", "d\n\"{\"\"k\"\":[1,2]}\"\n", {"d", "{\"k\":[1,2]}"}},
      {"quote in unquoted field", "a\nx\"y\n", {"a", "!parse error on line 2: bare \" in non-quoted-field"}},
      {"text after closing quote",
       "a\n\"x\"y\n",
       {"a", "!parse error on line 2: extraneous or missing \" in quoted-field"}},
      {"unclosed quote", "a\n\"x\n", {"a", "!parse error on line 3: extraneous or missing \" in quoted-field"}},
      {"fewer fields", "a,b\n1\n", {"a|b", "!record on line 2: wrong number of fields"}},
      {"more fields", "a\n1,2\n", {"a", "!record on line 2: wrong number of fields"}},
      {"empty body", "", {}},
  };
  for (const Case& c : cases) {
    // Pieces of one byte put a boundary between CR and LF and inside a doubled quote, where the
    // reader has to look ahead; pieces of 1 << 20 are larger than these bodies.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{1} << 20}) {
      PieceBody body(c.body, chunk);
      CSVReader r(body);
      EXPECT_EQ(readAll(r), c.want) << c.name << ", pieces of " << chunk;
    }
  }
}

TEST(CSVReaderTest, ReadFailureAndRowLimit) {
  // The two whole rows take 8 bytes and are given out; the begun third row is not reported as one
  // with too few fields. The read failure's own text comes through with no line number put in
  // front.
  PieceBody cut("a,b\n1,2\n3,", 3, 9);
  CSVReader r(cut);
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"a|b", "1|2", "!connection reset by peer"}));

  // The limit of 100 replaces the default. The row "a" stays under it, while the 200 bytes of the
  // next row pass it over several pieces of 16.
  PieceBody wide("a\n" + std::string(200, 'x') + "\n", 16);
  CSVReader limited(wide, 100);
  EXPECT_EQ(readAll(limited), (std::vector<std::string>{"a", "!parse error on line 2: row too large"}));
}

}  // namespace
}  // namespace ambry
