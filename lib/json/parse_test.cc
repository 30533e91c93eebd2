#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/parse_cases_test.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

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
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nesting deeper than 512 levels at offset 512");

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxDepth, '}');
  EXPECT_TRUE(Parse(objects).ok());
  Result<Value> deep_object = Parse("[" + objects + "]");
  ASSERT_FALSE(deep_object.ok());
  EXPECT_EQ(deep_object.error().Message(), "invalid JSON: nesting deeper than 512 levels at offset 2556");
  EXPECT_FALSE(Parse(std::string(100000, '[')).ok());
}

// Every failure says what is wrong and the offset of the byte where it is.
TEST(ParseTest, RefusesInvalidDocumentsSayingWhatAndWhere) {
  for (const InvalidDocument& c : InvalidDocuments()) {
    Result<Value> v = Parse(c.json);
    ASSERT_FALSE(v.ok()) << c.json << " parsed as " << Serialize(*v);
    EXPECT_EQ(v.error().Message(), "invalid JSON: " + c.message) << c.json;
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

// Short random texts over JSON's own characters are accepted exactly when
// simdjson's DOM parser accepts them. Exponents are left out: simdjson
// refuses numbers beyond the double range, which are kept here as text.
TEST(ParseTest, AcceptsWhatAnotherParserAccepts) {
  const std::string_view pieces[] = {"[",    "]",     "{",    "}",   ",",   ":",    "\"",   "\"a\"", "\\",
                                     "0",    "1",     "-",    ".",   " ",   "\n",   "true", "false", "null",
                                     "tru",  "nulll", "\\u", "d8",  "00",  "dc00", "n",    "/",     "\t"};
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  simdjson::dom::parser other;
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(next() % 10);
    for (int k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
    simdjson::dom::element root;
    const bool other_ok = other.parse(simdjson::padded_string(text)).get(root) == simdjson::SUCCESS;
    Result<Value> v = Parse(text);
    ASSERT_EQ(v.ok(), other_ok) << text << (v.ok() ? "" : ": " + v.error().Message());
    if (v.ok()) ++accepted;
  }
  EXPECT_GT(accepted, 500) << "too few valid documents to compare";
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// The peak of resident memory while parsing text in a child process, less
// what the child held before (the text itself); -1 when the parse failed.
long ParsePeakKiB(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from here
    const long before = StatusKiB("VmRSS:");
    Result<Value> v = Parse(text);
    const long grown = v.ok() ? StatusKiB("VmHWM:") - before : -1;
    const ssize_t written = write(fds[1], &grown, sizeof grown);
    _exit(written == sizeof grown ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

// Bodies are parsed whole, so the memory a document takes bounds what one
// request can cost: numbers and short strings are held inline and a large
// array is never copied.
TEST(ParseMemoryTest, ArrayOfZerosPeaksBelowSixteenTimesItsText) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator changes the figures";
  if (!std::ofstream("/proc/self/clear_refs")) GTEST_SKIP() << "no /proc/self/clear_refs to restart the peak";
  std::string text = "[0";
  text.reserve(16 << 20);
  while (text.size() + 3 < (16u << 20)) text += ",0";
  text += "]";
  const long grown = ParsePeakKiB(text);
  ASSERT_GE(grown, 0);
  // The input counts: it is held while the parse runs.
  const double factor = (static_cast<double>(grown) * 1024 + static_cast<double>(text.size())) / text.size();
  EXPECT_LE(factor, 16.0) << "peak " << grown << " KiB for " << text.size() << " bytes";
}

// Heap bytes in use in the process (glibc).
long HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// A worker thread parses bodies all its life: what one large body needed
// must not stay with the thread.
TEST(ParseMemoryTest, ThreadKeepsLittleScratchAfterALargeParse) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator has its own figures";
  // Long arrays, objects with many members, nesting and a long string with
  // escapes, about 4 MiB in all.
  std::string members = "{";
  for (int i = 0; i < 3000; ++i) members += "\"k" + std::to_string(i) + "\":1,";
  members.back() = '}';
  std::string zeros = "[0";
  for (int i = 0; i < 4000; ++i) zeros += ",0";
  zeros += "]";
  std::string text = "[\"";
  for (int i = 0; i < 100000; ++i) text += "line\\n";
  text += "\"";
  while (text.size() < (4u << 20) - 100000) text += ",{\"m\":" + members + ",\"z\":[" + zeros + "," + zeros + "]}";
  text += "]";
  long kept = 0;
  std::thread([&] {
    const long before = HeapInUse();
    {
      Result<Value> v = Parse(text);
      EXPECT_TRUE(v.ok()) << v.error().Message();
    }
    kept = HeapInUse() - before;
  }).join();
  EXPECT_LT(kept, 512 << 10) << "after parsing " << text.size() << " bytes";
}

}  // namespace
}  // namespace lib::json
