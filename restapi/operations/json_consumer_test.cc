/*
 * Feeds the JSON consumer bodies that arrive in small reads and checks the value it builds, the
 * bytes it leaves and how much it draws from the stream. ChunkedBody caps each read and counts
 * what it gave, BufferedBody sits on top, and rest() drains the remainder through that same
 * buffer. The value and limit tables run at several chunk sizes, because the outcome must not
 * depend on where a read cuts the text. The last test looks at the buffer alone.
 */
#include "restapi/operations/json_consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ambry/errors/ambry_error.h"
#include "restapi/operations/buffered_body.h"

namespace restapi::operations {
namespace {

// Hands out its text at most `chunk` bytes per read and counts what it gave.
class ChunkedBody : public lib::http::BodyReader {
 public:
  // The chunk must be at least 1: with 0 every read would return no bytes, which looks like the
  // end of the body.
  ChunkedBody(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  // Gives the smallest of the caller's room, the chunk and what remains. Seven bytes in chunks of
  // 3 come as 3, 3 and 1, then 0 for the end.
  lib::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Counts bytes the buffer has fetched, including those fetched ahead and not yet consumed.
  size_t handed_out() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Reading through the buffer returns fetched but unconsumed bytes first. A failed read yields a
// text that matches no expected remainder.
std::string rest(BufferedBody& body) {
  lib::Result<std::string> all = lib::http::ReadAll(body);
  return all.ok() ? *all : "<read failed>";
}

TEST(JSONConsumer, FirstValueOnly) {
  // At over 10000 bytes this string spans several reads even at the largest chunk. Its two escapes
  // take 2 and 6 bytes, so the expected text below resumes at 5000 + 8 = 5008.
  const std::string long_text = std::string(5000, 'a') + "\\n\\u00e9" + std::string(5000, 'b');
  struct Case {
    std::string input;
    std::string want;  // compact JSON of the value read, or "error: " and the failure
    std::string left;  // what stays in the body after a value
  };
  // A number ends at the first byte that cannot continue it, so "123abc" gives 123, but a literal
  // running into a letter, as in "truex", is a failure. Leading white space is not counted in
  // offsets: in the row with two spaces before {"a": the value has 5 bytes, and the input ends at
  // offset 5.
  const Case cases[] = {
      {"{}", "{}", ""},
      {"{} and more words", "{}", " and more words"},
      {"  [1, 2]  tail", "[1,2]", "  tail"},
      {"123abc", "123", "abc"},
      {"-0.5e+3]", "-0.5e+3", "]"},
      {"\"a\\\"b\" x", "\"a\\\"b\"", " x"},
      {"true false", "true", " false"},
      {"null{}", "null", "{}"},
      {"{\"a\":\"}]\\\\\",\"b\":[{}]}{", "{\"a\":\"}]\\\\\",\"b\":[{}]}", "{"},
      {"{\"n\":12345678901234567890.12345678901234567890}", "{\"n\":12345678901234567890.12345678901234567890}", ""},
      {"[\"" + long_text + "\",1]x", "[\"" + long_text.substr(0, 5000) + "\\n\u00e9" + long_text.substr(5008) + "\",1]", "x"},
      {"\"ok\"\xFF", "\"ok\"", "\xFF"},  // what follows the value is not examined
      // Failures: offsets count from the value's first byte.
      {"[", "error: invalid JSON: unexpected end of input at offset 1", ""},
      {"  {\"a\":", "error: invalid JSON: unexpected end of input at offset 5", ""},
      {"}", "error: invalid JSON: expected a value at offset 0", ""},
      {"tru", "error: invalid JSON: invalid literal at offset 0", ""},
      {"truex", "error: invalid JSON: invalid literal at offset 0", ""},
      {"[1,]", "error: invalid JSON: expected a value at offset 3", ""},
      {"\"open", "error: invalid JSON: unclosed string at offset 0", ""},
      {" [\"a\xFF\"]", "error: invalid JSON: invalid UTF-8 at offset 3", ""},
      {"[\"" + long_text, "error: invalid JSON: unclosed string at offset 1", ""},
  };
  // Chunks of 1 cut the text at every byte, inside escapes and literals too; 4096 delivers the
  // short rows whole.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    for (const Case& c : cases) {
      BufferedBody body(std::make_shared<ChunkedBody>(c.input, chunk));
      lib::json::Value v;
      lib::Error err = JSONConsumer().Consume(body, v);
      if (c.want.starts_with("error: ")) {
        ASSERT_TRUE(err) << c.input;
        EXPECT_FALSE(err.Is(ErrEndOfInput())) << c.input;
        EXPECT_EQ("error: " + err.Message(), c.want) << c.input << " in chunks of " << chunk;
        // What a failed parse leaves in the body is not checked.
        continue;
      }
      ASSERT_FALSE(err) << c.input << ": " << err.Message();
      EXPECT_EQ(lib::json::Serialize(v), c.want) << c.input << " in chunks of " << chunk;
      EXPECT_EQ(rest(body), c.left) << c.input << " in chunks of " << chunk;
    }
  }
}

TEST(JSONConsumer, EndBeforeAnyValue) {
  for (const char* input : {"", " ", " \n\t\r "}) {
    BufferedBody body(std::make_shared<lib::http::StringBody>(input));
    lib::json::Value v;
    EXPECT_TRUE(JSONConsumer().Consume(body, v).Is(ErrEndOfInput())) << '"' << input << '"';
  }
}

TEST(JSONConsumer, StopsAtTheValueWithoutReadingTheRest) {
  // The value takes 7 bytes and ends within the first read of 1024, so a second read would show in
  // the count.
  auto stream = std::make_shared<ChunkedBody>("{\"a\":1}" + std::string(1 << 20, 'x'), 1024);
  BufferedBody body(stream);
  lib::json::Value v;
  ASSERT_FALSE(JSONConsumer().Consume(body, v));
  EXPECT_EQ(lib::json::Serialize(v), "{\"a\":1}");
  EXPECT_EQ(stream->handed_out(), 1024u);
}

TEST(JSONConsumer, RefusesDeepNestingEarly) {
  // The first read alone holds 4096 brackets, far beyond the depth of 512, so the parser must fail
  // before another is fetched.
  auto stream = std::make_shared<ChunkedBody>(std::string(1 << 20, '['), 4096);
  BufferedBody body(stream);
  lib::json::Value v;
  lib::Error err = JSONConsumer().Consume(body, v);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("nesting deeper than 512"), std::string::npos) << err.Message();
  EXPECT_EQ(stream->handed_out(), 4096u);
}

TEST(JSONConsumer, BodyLimitStopsReadingAtTheLimit) {
  const std::string value = "[\"" + std::string(100, 'v') + "\"]";  // 104 bytes
  struct Case {
    size_t limit;
    bool refused;
  };
  const std::string number = "12345678";
  struct Text {
    std::string text;
    size_t limit;
    bool refused;
  };
  // The limit counts the value's bytes only, not the two spaces put before it. With limit 8 the
  // number is complete once the following space is seen but not taken; with limit 7 the eighth
  // digit still belongs to it, so it is refused.
  const Text texts[] = {
      {value, 104, false},
      {value, 103, true},
      {value, 1, true},
      // A number needs the byte after it, which is not part of it.
      {number, 8, false},
      {number, 7, true},
      {"true", 4, false},
      {"true", 3, true},
      // A fault at the byte past the limit: the value is longer than it.
      {"[1,]", 3, true},
  };
  for (const Text& t : texts) {
    for (size_t chunk : {size_t{1}, size_t{16}}) {
      // The long tail supplies the byte after the value and makes any reading past the limit
      // visible.
      auto stream = std::make_shared<ChunkedBody>("  " + t.text + std::string(1 << 20, ' '), chunk);
      BufferedBody body(stream);
      lib::json::Value v;
      lib::Error err = JSONConsumer(t.limit).Consume(body, v);
      EXPECT_EQ(static_cast<bool>(err), t.refused) << t.text << " limit " << t.limit << ": " << err.Message();
      if (t.refused) {
        EXPECT_TRUE(ambry::errors::HasCode(err, "BeyondAPILimits")) << err.Message();
        // The slack covers the two leading spaces, the one byte looked at past the limit and a
        // last read of up to 16 bytes.
        EXPECT_LE(stream->handed_out(), t.limit + 32);  // the rest stays unread
      } else {
        EXPECT_EQ(lib::json::Serialize(v), t.text);
      }
    }
  }
  {
    // Under the limit the fault is the parser's.
    BufferedBody body(std::make_shared<ChunkedBody>("[1,]", 16));
    lib::json::Value v;
    // The bad bracket is the fourth byte, within the limit of 4; with limit 3 the same text is
    // refused as too long.
    EXPECT_EQ(JSONConsumer(4).Consume(body, v).Message(), "invalid JSON: expected a value at offset 3");
  }
  EXPECT_EQ(kJSONBodyLimit, 128u << 20);
}

TEST(BufferedBody, LookAheadLosesNothing) {
  BufferedBody body(std::make_shared<ChunkedBody>("abcdef", 2));
  // Peek fetches the first two bytes without consuming them, so the full read afterwards must
  // start with them again.
  lib::Result<std::string_view> ahead = body.Peek();
  ASSERT_TRUE(ahead.ok());
  EXPECT_EQ(*ahead, "ab");
  EXPECT_EQ(rest(body), "abcdef");
}

}  // namespace
}  // namespace restapi::operations
