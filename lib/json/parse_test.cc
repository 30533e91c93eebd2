#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/value.h"

namespace lib::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string RoundTrip(std::string_view text) {
  Result<Value> v = Parse(text);
  if (!v.ok()) return "error: " + v.error().Message();
  return Serialize(*v);
}

TEST(ParseTest, RoundTripsByteForByte) {
  const char* cases[] = {
      "12345678901234567890.12345678901234567890",
      "1e-400",
      "1e400",
      "9007199254740993",
      "-0",
      "1E+2",
      "-1.5e-7",
      "0",
      "[12345678901234567890123,1e-400,-0.0,2E-2]",
      R"({"big":123456789012345678901234567890,"small":1e-400,"n":-0})",
      "null",
      "true",
      "false",
      R"("x")",
      "[]",
      "{}",
      R"([[],{},[[]],{"a":{}}])",
      R"({"b":1,"a":2,"c":[true,false,null]})",
  };
  for (const char* text : cases) {
    EXPECT_EQ(RoundTrip(text), text);
  }
}

TEST(ParseTest, WhiteSpaceAroundAndInside) {
  EXPECT_EQ(RoundTrip(" \t\r\n[ 1 , { \"a\" : 2 } , \"x\" ]\n "), R"([1,{"a":2},"x"])");
  EXPECT_EQ(RoundTrip(" 12 \n"), "12");
  EXPECT_EQ(RoundTrip(" \"s\" "), R"("s")");
  EXPECT_EQ(RoundTrip("\nnull\n"), "null");
}

TEST(ParseTest, ScalarDocuments) {
  Result<Value> n = Parse("1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->number_text(), "1");
  Result<Value> s = Parse(R"("x")");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->as_string(), "x");
  Result<Value> z = Parse("null");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->is_null());
  Result<Value> b = Parse("false");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->as_bool());
}

TEST(ParseTest, Strings) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
      {R"("nul\u0000byte")", std::string("nul\0byte", 8)},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().Message();
    EXPECT_EQ(v->as_string(), c.want) << c.json;
    Result<Value> in_array = Parse(std::string("[") + c.json + "]");
    ASSERT_TRUE(in_array.ok()) << c.json << ": " << in_array.error().Message();
    EXPECT_EQ(in_array->as_array().at(0).as_string(), c.want) << c.json;
  }
}

TEST(ParseTest, MembersKeepOrderAndLastRepeatedValueWins) {
  Result<Value> v = Parse(R"({"z":1,"a":2,"z":3,"m":{"k":1,"k":{"x":true}}})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(Serialize(*v), R"({"z":3,"a":2,"m":{"k":{"x":true}}})");
  // Escaped and plain spellings of one name are the same name.
  Result<Value> e = Parse(R"({"ab":1,"a\u0062":2})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(Serialize(*e), R"({"ab":2})");
}

TEST(ParseTest, RepeatedNamesInLargeObjects) {
  // Past the size where names are found by a linear search.
  std::string text = "{";
  std::string want = "{";
  for (int i = 0; i < 200; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 3 == 0 ? -i : i) + (i < 199 ? "," : "}");
  }
  for (int i = 0; i < 200; i += 3) text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
  text.back() = '}';
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(Serialize(*v), want);
}

// Large objects used to find repeated names through an unkeyed hash table,
// so names picked to collide made parsing quadratic; they are now folded by
// sorting. The result must stay: first position, last value.
TEST(ParseTest, RepeatedNamesFoldedInLargeObjectsWithoutNameHashing) {
  std::string text = "{\"dup\":0";
  for (int i = 1; i <= 4000; ++i) {
    text += ",\"n" + std::to_string(i) + "\":" + std::to_string(i);
    text += ",\"dup\":" + std::to_string(i);
  }
  text += ",\"n1\":\"last\",\"n4000\":\"end\"}";
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const Object& members = v->as_object();
  ASSERT_EQ(members.size(), size_t{4001});
  EXPECT_EQ(members[0].first, "dup");
  EXPECT_EQ(Serialize(members[0].second), "4000");
  EXPECT_EQ(members[1].first, "n1");
  EXPECT_EQ(Serialize(members[1].second), "\"last\"");
  EXPECT_EQ(members[2].first, "n2");
  EXPECT_EQ(members[4000].first, "n4000");
  EXPECT_EQ(Serialize(members[4000].second), "\"end\"");
}

std::string Nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ParseTest, DepthLimit) {
  EXPECT_TRUE(Parse(Nested(kMaxDepth)).ok());
  Result<Value> deep = Parse(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(deep.error().Message(), HasSubstr("nesting deeper than 512 levels"));

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxDepth, '}');
  EXPECT_TRUE(Parse(objects).ok());
  EXPECT_FALSE(Parse("[" + objects + "]").ok());
  EXPECT_FALSE(Parse(std::string(100000, '[')).ok());
}

TEST(ParseTest, RefusesInvalidDocuments) {
  struct Case {
    std::string json;
    std::string message;  // expected part of the message
  };
  const Case cases[] = {
      {"", "empty input"},
      {"  \n ", "empty input"},
      {"[1] x", "trailing content"},
      {"[1]]", "trailing content"},
      {"{} {}", "trailing content"},
      {"1 2", "trailing content"},
      {"\"a\" \"b\"", "trailing content"},
      {"null x", "trailing content"},
      {"1,", "trailing content"},
      {"[1", ""},
      {"{\"a\":1", ""},
      {"[1,]", ""},
      {"[,1]", ""},
      {"[1 2]", ""},
      {"{\"a\":1,}", ""},
      {"{\"a\" 1}", ""},
      {"{a:1}", ""},
      {"{\"a\":}", ""},
      {"{\"a\":1,\"b\"}", ""},
      {"{\"a\":1:2}", ""},
      {"[\"a\":1]", ""},
      {"{\"a\",1}", ""},
      {"{1:2}", ""},
      {"[}", ""},
      {"{]", ""},
      {"[[1]", ""},
      {"[1]}", "trailing content"},
      {"01", "invalid number"},
      {"[01]", "invalid number"},
      {"-", "invalid number"},
      {"1.", "invalid number"},
      {"[1.e5]", "invalid number"},
      {"[1e]", "invalid number"},
      {"[+1]", ""},
      {"[.5]", ""},
      {"[1x]", "invalid number"},
      {"[-]", "invalid number"},
      {"tru", "invalid literal"},
      {"[truex]", "invalid literal"},
      {"[nul]", "invalid literal"},
      {"nulll", "invalid literal"},
      {"[NaN]", ""},
      {"\"abc", "unclosed string"},
      {"\"a\nb\"", "unescaped control character"},
      {"[\"\t\"]", "unescaped control character"},
      {R"(["\x"])", "invalid string escape"},
      {R"(["\u12"])", "invalid string escape"},
      {"\"\xC3\"", "invalid UTF-8"},
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8"},
      {"{\"\xFF\":1}", "invalid UTF-8"},
      {"\xEF\xBB\xBF{}", ""},  // a byte-order mark is not JSON
      {R"(["\ud800"])", ""},
      {R"(["\udc00"])", ""},
      {R"({"\udc00":1})", ""},
      {R"(["\ud800\u0041"])", ""},
      {std::string("[1,\0]", 5), ""},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.json);
    ASSERT_FALSE(v.ok()) << c.json << " parsed as " << Serialize(*v);
    EXPECT_THAT(v.error().Message(), StartsWith("invalid JSON: ")) << c.json;
    EXPECT_THAT(v.error().Message(), HasSubstr(c.message)) << c.json;
  }
}

TEST(ParseTest, MessageSaysWhere) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {"[1, 2, 01]", "invalid JSON: invalid number at offset 7"},
      {"[\"ok\", \"\xC3(\"]", "invalid JSON: invalid UTF-8 at offset 8"},
      {"{\"a\": [true, nul]}", "invalid JSON: invalid literal at offset 13"},
      {"[1] [2]", "invalid JSON: trailing content at offset 4"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.json);
    ASSERT_FALSE(v.ok()) << c.json;
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

// Every prefix and every single-byte change of a valid document either
// fails cleanly or gives a value that writes back to text parsing the same.
TEST(ParseTest, DamagedDocumentsFailCleanly) {
  const std::string doc =
      R"({"a":[1,-2.5e+3,"x\u00e9\n",{"b":null,"c":[true,false]}],"d":"\ud83d\ude00","e":{},"f":[[]],"g":0})";
  std::vector<std::string> inputs;
  for (size_t n = 0; n < doc.size(); ++n) inputs.push_back(doc.substr(0, n));
  const char replacements[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', 'e', '\x80', '\0'};
  for (size_t i = 0; i < doc.size(); ++i) {
    for (char r : replacements) {
      std::string changed = doc;
      changed[i] = r;
      inputs.push_back(changed);
    }
  }
  for (const std::string& in : inputs) {
    Result<Value> v = Parse(in);
    if (!v.ok()) {
      EXPECT_THAT(v.error().Message(), StartsWith("invalid JSON: ")) << in;
      continue;
    }
    Result<Value> again = Parse(Serialize(*v));
    ASSERT_TRUE(again.ok()) << in << ": " << again.error().Message();
    EXPECT_EQ(*again, *v) << in;
  }
}

TEST(ParseTest, ConcurrentParsesOnSeparateThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string text = "{\"thread\":" + std::to_string(t) + ",\"list\":[1,2,3,\"s\"]}";
      for (int i = 0; i < 500; ++i) {
        Result<Value> v = Parse(text);
        if (!v.ok() || Serialize(*v) != text) ++failures;
        if (Parse("[1,").ok()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ParseTest, LargeDocumentsAndReuse) {
  // Larger than the reused buffer, then small ones again on the same thread.
  std::string big = "[";
  while (big.size() < (5u << 20)) big += "\"0123456789abcdef\",1.25,";
  big += "null]";
  Result<Value> v = Parse(big);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(Serialize(*v), big);
  EXPECT_EQ(RoundTrip("[1]"), "[1]");
  EXPECT_FALSE(Parse("[1").ok());
  EXPECT_EQ(RoundTrip("{\"a\":\"b\"}"), "{\"a\":\"b\"}");
}

}  // namespace
}  // namespace lib::json
