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
  ChunkedBody(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t handed_out() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::string rest(BufferedBody& body) {
  lib::Result<std::string> all = lib::http::ReadAll(body);
  return all.ok() ? *all : "<read failed>";
}

TEST(JSONConsumer, FirstValueOnly) {
  struct Case {
    std::string input;
    const char* value;  // compact JSON of the value read; nullptr: a failure
    const char* left;   // what stays in the body
  };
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
      {"[", nullptr, ""},
      {"{\"a\":", nullptr, ""},
      {"}", nullptr, ""},
      {"tru", nullptr, ""},
      {"[1,]", nullptr, ""},
      {"\"open", nullptr, ""},
  };
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    for (const Case& c : cases) {
      BufferedBody body(std::make_shared<ChunkedBody>(c.input, chunk));
      lib::json::Value v;
      lib::Error err = JSONConsumer().Consume(body, v);
      if (c.value == nullptr) {
        EXPECT_TRUE(err) << c.input;
        EXPECT_FALSE(err.Is(ErrEndOfInput())) << c.input;
        continue;
      }
      ASSERT_FALSE(err) << c.input << ": " << err.Message();
      EXPECT_EQ(lib::json::Serialize(v), c.value) << c.input << " in chunks of " << chunk;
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
  auto stream = std::make_shared<ChunkedBody>("{\"a\":1}" + std::string(1 << 20, 'x'), 1024);
  BufferedBody body(stream);
  lib::json::Value v;
  ASSERT_FALSE(JSONConsumer().Consume(body, v));
  EXPECT_EQ(lib::json::Serialize(v), "{\"a\":1}");
  EXPECT_EQ(stream->handed_out(), 1024u);
}

TEST(JSONConsumer, RefusesDeepNestingEarly) {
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
  for (const Case c : {Case{104, false}, Case{103, true}, Case{1, true}}) {
    auto stream = std::make_shared<ChunkedBody>("  " + value + std::string(1 << 20, ' '), 16);
    BufferedBody body(stream);
    lib::json::Value v;
    lib::Error err = JSONConsumer(c.limit).Consume(body, v);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.limit << ": " << err.Message();
    if (c.refused) {
      EXPECT_TRUE(ambry::errors::HasCode(err, "BeyondAPILimits")) << err.Message();
      EXPECT_LE(stream->handed_out(), c.limit + 32);  // the rest stays unread
    }
  }
  EXPECT_EQ(kJSONBodyLimit, 128u << 20);
}

TEST(BufferedBody, LookAheadLosesNothing) {
  BufferedBody body(std::make_shared<ChunkedBody>("abcdef", 2));
  lib::Result<std::string_view> ahead = body.Peek();
  ASSERT_TRUE(ahead.ok());
  EXPECT_EQ(*ahead, "ab");
  EXPECT_EQ(rest(body), "abcdef");
}

}  // namespace
}  // namespace restapi::operations
