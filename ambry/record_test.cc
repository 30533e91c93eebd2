/*
 * Checks how a record becomes JSON text, both as one string through MarshalJSON and spliced into a
 * stream through WriteJSON. Make builds a record from a raw document and name/value pairs,
 * Marshalled turns a result or a failure into one comparable string, and TestSink sits behind a
 * StreamWriter to collect text or to fail. Two table tests cover the two output forms: one copies
 * stored text as it is, the other rebuilds sorted, nested objects. The other tests cover refusals,
 * writer failures, size counting and field removal.
 */
#include "ambry/record.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ambry {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Record Make(std::string doc, const Pairs& pairs) {
  Record r = newRecord(pairs.size());
  // An empty doc leaves the raw document unset, so a table row can describe a record that has
  // members only. Pairs are added in list order with repeats kept, because the expected texts
  // depend on both.
  if (!doc.empty()) r.SetRawDoc(std::move(doc));
  for (const auto& [k, v] : pairs) r.Add(k, v);
  return r;
}

std::string Marshalled(const Record& r) {
  lib::Result<std::string> text = r.MarshalJSON();
  // A failure becomes text that starts with "error: ", which no JSON text does, so one EXPECT_EQ
  // can check successes and failures alike.
  return text.ok() ? *text : "error: " + text.error().Message();
}

// Keeps what it is given; fails from write number fail_from on.
class TestSink : public lib::json::Sink {
 public:
  lib::Error Write(std::string_view data) override {
    // With fail_from at 0 the left side is false and calls stays 0. With fail_from at 1 the first
    // write already fails, and a failed write adds nothing to text.
    if (fail_from > 0 && ++calls >= fail_from) return lib::errors::New("connection reset");
    text.append(data);
    return lib::Error();
  }
  int fail_from = 0;
  int calls = 0;
  std::string text;
};

struct Case {
  const char* name;
  std::string doc;
  Pairs pairs;
  std::string want;
};

TEST(RecordTest, FastFormSplicesMembersIntoTheDocument) {
  // Members go in before the document's closing brace, with a comma only when the document has a
  // member of its own: {"a":1} and k become {"a":1,"k":2}, while { } becomes { "k":2} and keeps
  // its inner blank. Text after the closing brace is dropped.
  const Case cases[] = {
      {"document and members", R"({"a":1})", {{"_user", R"("u")"}, {"_key", R"("k")"}},
       R"({"a":1,"_user":"u","_key":"k"})"},
      {"empty document", "{}", {{"_user", R"("u")"}, {"_key", R"("k")"}}, R"({"_user":"u","_key":"k"})"},
      {"nothing at all", "", {}, "{}"},
      {"members only, in their order", "", {{"b", "1"}, {"a", "2"}}, R"({"b":1,"a":2})"},
      {"document only", R"({"a": [1, 2]})", {}, R"({"a": [1, 2]})"},
      {"stored text passes unchanged", R"({"a": 1, "s": "<b> & \u00e9"})", {{"_key", R"("k")"}},
       R"({"a": 1, "s": "<b> & \u00e9","_key":"k"})"},
      {"raw values pass unchanged", "", {{"v", R"({"x": "<y>"})"}}, R"({"v":{"x": "<y>"}})"},
      {"empty value is null", R"({"a":1})", {{"_version", ""}}, R"({"a":1,"_version":null})"},
      {"blanks after the brace", "{\"a\":1}\n", {{"k", "2"}}, R"({"a":1,"k":2})"},
      {"empty document with blanks", "{ }", {{"k", "2"}}, R"({ "k":2})"},
      {"multi-byte names stay in the fast form", "", {{"caf\xC3\xA9", "1"}, {"b", "2"}},
       "{\"caf\xC3\xA9\":1,\"b\":2}"},
  };
  for (const Case& c : cases) {
    const Record r = Make(c.doc, c.pairs);
    const std::string text = Marshalled(r);
    EXPECT_EQ(text, c.want) << c.name;
    // The presized buffer holds the whole text ("{}" needs no room).
    if (text != "{}") {
      // For the members b and a without a document, Size is 4 and the text {"b":1,"a":2} is 13
      // long, so the padding of two members has to cover the other 9: braces, quotes, colons and
      // the comma.
      EXPECT_LE(text.size(), r.Keys.size() * JSON_PADDING_LENGTH + r.Size()) << c.name;
    }
  }
}

TEST(RecordTest, StandardFormBuildsSortedNestedObjects) {
  // A dotted name or one that needs escaping moves the whole record to this form, so its document
  // and values are parsed and written anew. A whole value for "a" beats "a.b" in either order.
  // Names sort by byte: B (0x42), _ (0x5F), b (0x62), then the two-byte name starting with 0xC3.
  const Case cases[] = {
      {"dotted names nest, members sorted", "", {{"c", "2"}, {"a.b", "1"}}, R"({"a":{"b":1},"c":2})"},
      {"paths share objects", "", {{"a.b.c", "1"}, {"x", "0"}, {"a.d", "2"}, {"a.b.e", "3"}},
       R"({"a":{"b":{"c":1,"e":3},"d":2},"x":0})"},
      {"names that need escaping", "", {{"<k>", R"("v")"}, {"q\"", "1"}}, R"({"\u003ck\u003e":"v","q\"":1})"},
      {"values compacted and escaped", "", {{"a.b", "{ \"x\" : [1, \"<&>\"] }"}, {"c", " true "}},
       R"({"a":{"b":{"x":[1,"\u003c\u0026\u003e"]}},"c":true})"},
      {"empty value is null", "", {{"a.b", ""}}, R"({"a":{"b":null}})"},
      {"whole value after its path wins", "", {{"a.b", "1"}, {"a", R"({"z":0})"}}, R"({"a":{"z":0}})"},
      {"whole value before its path wins", "", {{"a", R"({"z":0})"}, {"a.b", "1"}}, R"({"a":{"z":0}})"},
      {"scalar whole value wins too", "", {{"a", "5"}, {"a.b.c", "1"}, {"d.e", "2"}}, R"({"a":5,"d":{"e":2}})"},
      {"repeated name: the last value", "", {{"a.b", "1"}, {"a.b", "2"}}, R"({"a":{"b":2}})"},
      {"byte order of names", "", {{"b.x", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}, {"_", "4"}},
       "{\"B\":2,\"_\":4,\"b\":{\"x\":1},\"\xC3\xA9\":3}"},
      {"a document is kept, members override it", R"({"z": 1, "_user": "old", "<": 2})",
       {{"_user", R"("u")"}, {"x.y", "1"}}, R"({"\u003c":2,"_user":"u","x":{"y":1},"z":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marshalled(Make(c.doc, c.pairs)), c.want) << c.name;
}

TEST(RecordTest, RefusesRecordsItCannotWrite) {
  Record unequal = Make("", {{"a", "1"}, {"b", "2"}});
  unequal.Values.pop_back();
  const std::string want = "unable to marshal records with different number of keys<2> and values<1>";
  EXPECT_EQ(Marshalled(unequal), "error: " + want);
  std::string out;
  lib::json::StreamWriter w(out);
  EXPECT_EQ(unequal.WriteJSON(w).Message(), want);
  EXPECT_EQ(out, "");  // nothing written
  // The refusal is returned but not stored in the writer, so the writer stays usable for further
  // output.
  EXPECT_TRUE(w.error().ok());

  // Each record here has a dotted name, which selects the form that parses its input. The message
  // names the last path part, "b" and not "a.b", and the offset counts within that one value: in
  // {"x":} the closing brace is at 5.
  EXPECT_EQ(Marshalled(Make("", {{"a.b", "{\"x\":}"}})),
            "error: record member \"b\": invalid JSON: expected a value at offset 5");
  EXPECT_EQ(Marshalled(Make("", {{"a", "1"}, {"b.c", "01"}})),
            "error: record member \"c\": invalid JSON: invalid number at offset 0");
  EXPECT_EQ(Marshalled(Make("{\"a\":", {{"b.c", "1"}})),
            "error: record document: invalid JSON: unexpected end of input at offset 5");
}

TEST(RecordTest, WritesIntoAStream) {
  const Record fast = Make(R"({"a": "x"})", {{"_user", R"("u")"}, {"_key", R"("k")"}});
  const Record standard = Make("", {{"a.b", "1"}});
  const Record big = Make("{\"s\":\"" + std::string(300, 'x') + "\"}", {{"_key", R"("k")"}});
  TestSink sink;
  lib::json::StreamWriter w(sink, lib::json::Escape::kApi, 64);
  w.BeginArray();
  // The commas between elements come from the writer, so a record must count as exactly one value
  // there, whichever form it takes.
  for (const Record* r : {&fast, &standard, &big, &fast}) ASSERT_TRUE(r->WriteJSON(w).ok());
  w.BeginObject();
  w.Name("record");
  ASSERT_TRUE(fast.WriteJSON(w).ok());
  w.Name("n");
  w.Number("1");
  w.EndObject();
  w.EndArray();
  ASSERT_TRUE(w.Flush().ok());
  const std::string f = R"({"a": "x","_user":"u","_key":"k"})";
  EXPECT_EQ(sink.text, "[" + f + R"(,{"a":{"b":1}},)" + *big.MarshalJSON() + "," + f + R"(,{"record":)" + f +
                           R"(,"n":1}])");
}

TEST(RecordTest, ReturnsWriterFailures) {
  const Record big = Make("{\"s\":\"" + std::string(300, 'x') + "\"}", {{"_key", R"("k")"}});
  // The dotted name selects the rebuilding form, while big takes the copying one, so a failure is
  // checked on both paths. Both texts are long enough for WriteJSON to reach the sink without a
  // Flush.
  const Record standard = Make("", {{"a.b", std::string(100, '1')}});
  for (const Record* r : {&big, &standard}) {
    TestSink sink;
    sink.fail_from = 1;
    lib::json::StreamWriter w(sink, lib::json::Escape::kApi, 64);
    EXPECT_EQ(r->WriteJSON(w).Message(), "connection reset");
    // A writer that failed before gives its failure back.
    const Record small = Make("", {{"a", "1"}});
    EXPECT_EQ(small.WriteJSON(w).Message(), "connection reset");
    EXPECT_EQ(sink.text, "");
  }
}

TEST(RecordTest, CountsSizeAndRemovesFields) {
  Record r = newRecord(3);
  EXPECT_GE(r.Keys.capacity(), 3u);
  EXPECT_GE(r.Values.capacity(), 3u);
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_EQ(r.Version, 0);
  r.SetRawDoc(R"({"a":1})");
  r.Add("_user", R"("u")");
  r.Add("_key", R"("key1")");
  r.Add("x", "[1,2]");
  // The raw document counts 7, then each name and value adds its stored length, quotes of the
  // value included: 5 + 3, 4 + 6 and 1 + 5, which makes 31.
  EXPECT_EQ(r.Size(), 7u + 5 + 3 + 4 + 6 + 1 + 5);
  EXPECT_EQ(&r.Data(), &r);

  r.RemoveFields({});
  EXPECT_EQ(r.Keys.size(), 3u);
  EXPECT_EQ(r.Size(), 31u);

  r.RemoveFields({"_key"});
  EXPECT_EQ(r.Keys, (std::vector<std::string>{"_user", "x"}));
  EXPECT_EQ(r.Values, (std::vector<std::string>{R"("u")", "[1,2]"}));
  EXPECT_EQ(r.Size(), 31u - 4 - 6);
  EXPECT_EQ(Marshalled(r), R"({"a":1,"_user":"u","x":[1,2]})");

  // A name the record lacks is ignored. The raw document is not a field, so its 7 bytes remain
  // when all members are gone.
  r.RemoveFields({"_user", "x", "absent"});
  EXPECT_TRUE(r.Keys.empty());
  EXPECT_TRUE(r.Values.empty());
  EXPECT_EQ(r.Size(), 7u);
}

}  // namespace
}  // namespace ambry
