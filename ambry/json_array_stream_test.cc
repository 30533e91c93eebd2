// Splitting a streamed JSON array into element texts, whatever the size of
// the pieces the body arrives in.
#include "ambry/json_array_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/bodies_fixture_test.h"
#include "ambry/db/tenant_db.h"
#include "ambry/errors/ambry_error.h"

namespace ambry {
namespace {

using testing::PieceBody;

// The elements read, then "!" and the failure's message if one ended it.
std::vector<std::string> readAll(JSONArrayStream& s) {
  std::vector<std::string> out;
  // If Open fails, its message is the only entry and Next is not called.
  if (lib::Error err = s.Open()) return {"!" + err.Message()};
  for (;;) {
    auto e = s.Next();
    if (!e) {
      out.push_back("!" + e.error().Message());
      return out;
    }
    // Two layers are tested: the result itself for a failure, then the optional inside it for the
    // end of the array.
    if (!*e) return out;
    // The text is copied because the view is overwritten or moved by later reads.
    out.emplace_back(**e);
  }
}

TEST(JSONArrayStreamTest, SplitsElements) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // Offsets in the messages count from 0. The body cut after a complete element has 8 bytes, 0 to
  // 7, so its end is reported at 8; the one cut inside an element has 13.
  const Case cases[] = {
      {"empty array", " [ ] \n", {}},
      {"objects", R"([{"a":1}, {"b":[1,{"c":"]"}]} ,{}])", {R"({"a":1})", R"({"b":[1,{"c":"]"}]})", "{}"}},
      {"brackets and quotes in strings",
       R"([{"a":"}{\"]["},"x\\",[["\"]"]]])",
       {R"({"a":"}{\"]["})", R"("x\\")", R"([["\"]"]])"}},
      {"scalars", "[1, -2.5e3,true,null,\"s\"]", {"1", "-2.5e3", "true", "null", "\"s\""}},
      {"blank lines between", "[\n{\"a\":1}\r\n,\t{\"a\":2}\n]\n", {R"({"a":1})", R"({"a":2})"}},
      {"cut after a complete element",
       R"([{"a":1})",
       {R"({"a":1})", "!invalid JSON: unexpected end of input before the closing ']' at offset 8"}},
      {"cut inside an element",
       R"([{"a":1},{"b")",
       {R"({"a":1})", "!invalid JSON: unexpected end of input inside an array element at offset 13"}},
      {"stray brace",
       R"([{"a":1}})",
       {R"({"a":1})", "!invalid JSON: expected ',' or ']' after an array element at offset 8"}},
      {"trailing comma", R"([{"a":1},])", {R"({"a":1})", "!invalid JSON: expected an array element at offset 9"}},
      {"text after the array",
       R"([{"a":1}] x)",
       {R"({"a":1})", "!invalid JSON: unexpected text after the closing ']' at offset 10"}},
      {"second array after the first", "[][]", {"!invalid JSON: unexpected text after the closing ']' at offset 2"}},
      {"object body", R"({"a":1})", {"!invalid JSON: expected '[' to open the array of documents at offset 0"}},
      {"scalar body", " 5", {"!invalid JSON: expected '[' to open the array of documents at offset 1"}},
      {"only the opening bracket", "[", {"!invalid JSON: unexpected end of input before the closing ']' at offset 1"}},
  };
  for (const Case& c : cases) {
    // One-byte pieces put a read boundary inside each escape, literal and number, and three-byte
    // pieces shift the boundaries. The last size is larger than any body in the table. The
    // expected result is the same for all three.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      PieceBody body(c.body, chunk);
      JSONArrayStream s(body);
      EXPECT_EQ(readAll(s), c.want) << c.name << ", pieces of " << chunk;
    }
  }
}

TEST(JSONArrayStreamTest, EmptyBodyAndReadFailures) {
  PieceBody blank(" \n ");
  JSONArrayStream s(blank);
  // A blank body is told apart from malformed JSON by this error, and it does not count as a
  // failed read.
  EXPECT_TRUE(s.Open().Is(EndOfInput()));
  EXPECT_FALSE(s.readFailed());

  PieceBody failsAtOnce("[{}]", 7, 0);
  JSONArrayStream first(failsAtOnce);
  // The failure comes before "[" is seen, so Open returns it unchanged instead of EndOfInput.
  EXPECT_EQ(first.Open().Message(), "connection reset by peer");
  EXPECT_TRUE(first.readFailed());

  // A failure after a complete element ends the array with that failure.
  for (size_t at : {size_t{8}, size_t{9}, size_t{11}}) {
    PieceBody cut(R"([{"a":1},{"b":2}])", 2, at);
    JSONArrayStream s2(cut);
    EXPECT_EQ(readAll(s2), (std::vector<std::string>{R"({"a":1})", "!connection reset by peer"})) << at;
    EXPECT_TRUE(s2.readFailed());
  }
}

TEST(JSONArrayStreamTest, ElementsBeyondTheLimit) {
  // The first element is 308 bytes long, 300 of them filler, against a limit of 100.
  const std::string big = "[{\"a\":\"" + std::string(300, 'x') + "\"}, 1]";
  PieceBody body(big, 50);
  JSONArrayStream s(body, 100);
  // The limit concerns elements only, so opening the array succeeds.
  ASSERT_TRUE(s.Open().ok());
  auto e = s.Next();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(errors::AsAmbryError(e.error())->Code().String(), "BeyondAPILimits");

  // Many elements below the limit stream through a buffer that never holds
  // the body.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  many += "]";
  PieceBody manyBody(many, 4096);
  // Each element has 7 to 11 bytes. The limit of 64 applies to one element at a time, not to their
  // sum.
  JSONArrayStream m(manyBody, 64);
  auto all = readAll(m);
  // The exact count also shows that no failure entry was added at the end.
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.back(), "{\"i\":19999}");
}

}  // namespace
}  // namespace ambry
