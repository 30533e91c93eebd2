/*
 * Drives StreamWriter with short token sequences and checks the exact text, the split into sink
 * writes and the handling of failures. RecordingSink keeps each accepted write and can start
 * failing at a chosen one. Written runs the same tokens into a string and through a 16-byte
 * buffer, so its cases also check that flushing leaves the text unchanged. The later tests use the
 * sink directly, where small limits make the flush points countable.
 */
#include "lib/json/stream_writer.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lib::json {
namespace {

// Keeps every write, and fails the writes from number fail_from on (1-based)
// with a message naming the write.
class RecordingSink : public Sink {
 public:
  Error Write(std::string_view data) override {
    // Failed attempts count too, so calls can exceed writes.size(); a refused write leaves nothing
    // in writes or text.
    ++calls;
    if (fail_from > 0 && calls >= fail_from) return errors::New("sink failed at write " + std::to_string(calls));
    writes.emplace_back(data);
    text.append(data);
    return Error();
  }
  int fail_from = 0;
  int calls = 0;
  std::vector<std::string> writes;
  std::string text;
};

using Tokens = std::function<void(StreamWriter&)>;

// The text the tokens write, into a string and through a small-buffered sink;
// both must agree.
std::string Written(const Tokens& tokens, Escape mode = Escape::kApi) {
  // The tokens run twice, so they must not depend on state they change themselves. The writer
  // raises smaller buffer sizes to 16, so the sink below gets the tightest limit there is.
  std::string direct;
  StreamWriter to_string(direct, mode);
  tokens(to_string);
  EXPECT_TRUE(to_string.Flush().ok());
  RecordingSink sink;
  StreamWriter to_sink(sink, mode, 16);
  tokens(to_sink);
  EXPECT_TRUE(to_sink.Flush().ok());
  EXPECT_EQ(sink.text, direct);
  return direct;
}

TEST(StreamWriterTest, PlacesSeparators) {
  struct Case {
    const char* name;
    Tokens tokens;
    std::string want;
  };
  const Case cases[] = {
      {"empty object", [](StreamWriter& w) { w.BeginObject(), w.EndObject(); }, "{}"},
      {"empty array", [](StreamWriter& w) { w.BeginArray(), w.EndArray(); }, "[]"},
      {"scalars in an array",
       [](StreamWriter& w) {
         w.BeginArray();
         w.String("a");
         w.Number("-0.5e+10");
         w.Bool(true);
         w.Bool(false);
         w.Null();
         w.EndArray();
       },
       R"(["a",-0.5e+10,true,false,null])"},
      {"members",
       [](StreamWriter& w) {
         w.BeginObject();
         w.Name("a");
         w.Number("1");
         w.Name("b");
         w.String("x");
         w.EndObject();
       },
       R"({"a":1,"b":"x"})"},
      {"nesting",
       [](StreamWriter& w) {
         w.BeginArray();
         w.BeginObject();
         w.Name("a");
         w.BeginArray();
         w.BeginArray();
         w.EndArray();
         w.BeginObject();
         w.EndObject();
         w.EndArray();
         w.Name("b");
         w.BeginObject();
         w.Name("c");
         w.Null();
         w.EndObject();
         w.EndObject();
         w.BeginObject();
         w.EndObject();
         w.EndArray();
       },
       R"([{"a":[[],{}],"b":{"c":null}},{}])"},
      {"raw values take their places",
       [](StreamWriter& w) {
         w.BeginArray();
         w.Raw(R"({"x": [1, 2]})");
         w.Raw("3");
         w.BeginObject();
         w.Name("r");
         w.Raw("[true]");
         w.Name("s");
         w.Number("4");
         w.EndObject();
         w.EndArray();
       },
       R"([{"x": [1, 2]},3,{"r":[true],"s":4}])"},
      {"splice continues a raw value",
       [](StreamWriter& w) {
         w.BeginArray();
         // The writer counts this unfinished object as one whole element. Splice adds the rest
         // without a comma, and the next Raw gets one.
         w.Raw(R"({"a":1)");
         w.Splice(R"(,"b":2})");
         w.Raw("{");
         w.Splice("}");
         w.EndArray();
       },
       R"([{"a":1,"b":2},{}])"},
      {"top-level values follow one another",
       [](StreamWriter& w) {
         w.Number("1");
         w.Splice("\n");
         w.String("two");
       },
       "1\n\"two\""},
      {"names are escaped", [](StreamWriter& w) { w.BeginObject(), w.Name("q\"\n"), w.Null(), w.EndObject(); },
       R"({"q\"\n":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.tokens), c.want) << c.name;
}

TEST(StreamWriterTest, EscapesPerMode) {
  const Tokens tokens = [](StreamWriter& w) {
    w.BeginObject();
    w.Name("<k>");
    // The last three bytes are U+2028, escaped in both modes; <, > and & are escaped in kRecord
    // alone, and the raw member below stays untouched in either.
    w.String("a&b\xE2\x80\xA8");
    w.Name("v");
    w.Write(Value(Object{{"<", Array{"&", 1}}}));
    w.Name("raw");
    w.Raw(R"("<as is>")");
    w.EndObject();
  };
  EXPECT_EQ(Written(tokens, Escape::kApi), R"({"<k>":"a&b\u2028","v":{"<":["&",1]},"raw":"<as is>"})");
  EXPECT_EQ(Written(tokens, Escape::kRecord),
            R"({"\u003ck\u003e":"a\u0026b\u2028","v":{"\u003c":["\u0026",1]},"raw":"<as is>"})");
}

TEST(StreamWriterTest, WritesValuesAsTheWriterDoes) {
  // Texts such as -0, 1E+2 and the long decimal must come out as written, which a detour through a
  // double would not keep.
  Result<Value> v = Parse(R"({"n":[1,-0,1E+2,12345678901234567890.123],"s":"caf\u00e9 <&>","e":{},"a":[],)"
                          R"("o":{"x":{"y":[null,true,false,{"z":"\n"}]}}})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  for (Escape mode : {Escape::kApi, Escape::kRecord}) {
    EXPECT_EQ(Written([&](StreamWriter& w) { w.Write(*v); }, mode), Serialize(*v, mode));
    // Also as a member and as an element.
    EXPECT_EQ(Written([&](StreamWriter& w) { w.BeginArray(), w.Null(), w.Write(*v), w.EndArray(); }, mode),
              "[null," + Serialize(*v, mode) + "]");
  }
}

TEST(StreamWriterTest, HandsOnFullBuffersOnly) {
  RecordingSink sink;
  constexpr size_t kLimit = 1024;
  StreamWriter w(sink, Escape::kApi, kLimit);
  w.BeginArray();
  // A record takes up to 29 bytes with its comma, about 140 KB in total, which fills the 1024-byte
  // buffer well over 50 times before Flush is called.
  for (int i = 0; i < 5000; ++i) {
    w.BeginObject();
    w.Name("_key");
    w.String("key-" + std::to_string(i));
    w.Name("n");
    w.Number(std::to_string(i));
    w.EndObject();
  }
  w.EndArray();
  ASSERT_GT(sink.writes.size(), 50u);  // the answer went out while it was written
  for (size_t i = 0; i + 1 < sink.writes.size(); ++i) {
    // Handed on when the next token would not fit.
    EXPECT_LE(sink.writes[i].size(), kLimit) << i;
    // The largest request here is String("key-4999") with 8 + 3 = 11 bytes. A buffer is therefore
    // handed on for lack of room only once it holds at least 1014 bytes, above the 992 required.
    EXPECT_GT(sink.writes[i].size(), kLimit - 32) << i;
  }
  const size_t before = sink.text.size();
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_GT(sink.text.size(), before);
  EXPECT_EQ(sink.text.substr(0, 22), R"([{"_key":"key-0","n":0)");
  const std::string tail = R"(,{"_key":"key-4999","n":4999}])";
  EXPECT_EQ(sink.text.substr(sink.text.size() - tail.size()), tail);
  EXPECT_TRUE(w.Flush().ok());  // nothing left: no empty write
  EXPECT_EQ(sink.calls, static_cast<int>(sink.writes.size()));
}

TEST(StreamWriterTest, LongStringsGoOutInPieces) {
  // Every kind of byte at every offset from a piece boundary: multi-byte
  // sequences, the separators, escapes, invalid bytes.
  const std::string unit = "ab\xC3\xA9<\xE2\x82\xAC\"\xF0\x9F\x98\x80\n\xE2\x80\xA8\x80\xFF\xE2\x82&";
  std::string s;
  // The varying run of x shifts the 22-byte unit against the cuts. The result, 995 bytes, exceeds
  // each limit below, so String takes the piecewise path.
  for (int i = 0; i < 40; ++i) s += std::string(i % 7, 'x') + unit;
  for (Escape mode : {Escape::kApi, Escape::kRecord}) {
    // Limits 16 to 19 all give pieces of up to 4 bytes, 64 gives 16 and 100 gives 25.
    for (size_t limit : {16, 17, 18, 19, 64, 100}) {
      std::string want;
      AppendQuoted(want, s, mode);
      RecordingSink sink;
      StreamWriter w(sink, mode, limit);
      w.BeginArray();
      w.String(s);
      w.EndArray();
      ASSERT_TRUE(w.Flush().ok());
      EXPECT_EQ(sink.text, "[" + want + "]") << "limit " << limit;
      for (const std::string& piece : sink.writes) EXPECT_LE(piece.size(), 6 * limit) << "limit " << limit;
    }
  }
}

TEST(StreamWriterTest, LongRawTextBypassesTheBuffer) {
  RecordingSink sink;
  StreamWriter w(sink, Escape::kApi, 16);
  const std::string big = "[" + std::string(100, '1') + "]";
  w.BeginArray();
  w.Number("7");
  // At 102 bytes the text is over the limit, so the buffered "[7," goes out first to keep the
  // order, then the text itself, and Flush sends the final "]" as the third write.
  w.Raw(big);
  w.Splice("");
  w.EndArray();
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(sink.text, "[7," + big + "]");
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_EQ(sink.writes[0], "[7,");
  EXPECT_EQ(sink.writes[1], big);
}

TEST(StreamWriterTest, FirstSinkErrorSticks) {
  RecordingSink sink;
  sink.fail_from = 2;
  StreamWriter w(sink, Escape::kApi, 16);
  w.BeginArray();
  // The bracket and the first string make 13 bytes. The second string asks for 13 more, 26 against
  // 16, so write 1 goes out; the third does the same and write 2 fails. The other 97 calls return
  // at once.
  for (int i = 0; i < 100; ++i) w.String("0123456789");
  EXPECT_EQ(sink.calls, 2);  // stopped at the failed write
  EXPECT_EQ(w.error().Message(), "sink failed at write 2");
  w.Raw(std::string(100, '1'));
  w.Splice(std::string(100, ' '));
  w.Write(Value(Array{"a", "b"}));
  w.EndArray();
  EXPECT_EQ(w.Flush().Message(), "sink failed at write 2");
  EXPECT_EQ(w.Flush().Message(), "sink failed at write 2");
  EXPECT_EQ(sink.calls, 2);
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], R"(["0123456789")");
}

TEST(StreamWriterTest, SinkErrorInsideALongString) {
  RecordingSink sink;
  sink.fail_from = 3;
  StreamWriter w(sink, Escape::kApi, 16);
  // Pieces are 4 bytes: an opening quote with aaaa, then aaaa, then a third write that fails and
  // ends the loop with most of the string unread.
  w.String(std::string(1000, 'a'));
  EXPECT_EQ(sink.calls, 3);
  EXPECT_EQ(w.Flush().Message(), "sink failed at write 3");
}

TEST(StreamWriterTest, MisuseIsAProgrammingError) {
  struct Case {
    const char* name;
    Tokens tokens;
  };
  const Case cases[] = {
      {"value in an object without a name", [](StreamWriter& w) { w.BeginObject(), w.Null(); }},
      {"two names", [](StreamWriter& w) { w.BeginObject(), w.Name("a"), w.Name("b"); }},
      {"name in an array", [](StreamWriter& w) { w.BeginArray(), w.Name("a"); }},
      {"name at the top", [](StreamWriter& w) { w.Name("a"); }},
      {"end of object with a pending name", [](StreamWriter& w) { w.BeginObject(), w.Name("a"), w.EndObject(); }},
      {"end of array closing an object", [](StreamWriter& w) { w.BeginObject(), w.EndArray(); }},
      {"end of object closing an array", [](StreamWriter& w) { w.BeginArray(), w.EndObject(); }},
      {"end with nothing open", [](StreamWriter& w) { w.EndArray(); }},
  };
  for (const Case& c : cases) {
    std::string out;
    // Writing into a string leaves the sink out, so the exception comes from the position checks
    // alone.
    StreamWriter w(out);
    EXPECT_THROW(c.tokens(w), std::logic_error) << c.name;
  }
}

}  // namespace
}  // namespace lib::json
