/*
 * Runs the projection filter over JSON texts and compares the exact output. Filtered builds a tree
 * from the paths and flattens the three possible outcomes, text, nothing or error, into one
 * string, so the table tests check an input with a single comparison. Other tests call the tree
 * builder and the split-level functions directly.
 */
#include "ambry/projection_filter.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambry {
namespace {

// "nothing", "error: ..." or the filtered text.
std::string Filtered(std::string_view data, const std::vector<std::string>& fields, bool include) {
  const FilterFieldsTree tree = buildFilterFieldsTree(fields);
  lib::Result<std::optional<std::string>> r = filterFieldsInRawJson(data, tree, include);
  if (!r.ok()) return "error: " + r.error().Message();
  // The first * opens the Result, the second the optional; an empty string result stays distinct
  // from "nothing".
  return r->has_value() ? **r : "nothing";
}

TEST(ProjectionFilterTest, BuildsTheTreeOfPaths) {
  // a comes after a.b and a.c, and d after d.e.f: a prefix given later must neither cut off the
  // children nor add a node.
  const FilterFieldsTree t = buildFilterFieldsTree(std::vector<std::string>{"a.b", "a.c", "a", "d.e.f", "d"});
  ASSERT_EQ(t.subfields.size(), 2u);
  const FilterFieldsTree& a = t.subfields.at("a");
  ASSERT_EQ(a.subfields.size(), 2u);  // a stays an inner node
  EXPECT_TRUE(a.subfields.at("b").subfields.empty());
  EXPECT_TRUE(a.subfields.at("c").subfields.empty());
  EXPECT_TRUE(t.subfields.at("d").subfields.at("e").subfields.at("f").subfields.empty());
  EXPECT_TRUE(buildFilterFieldsTree(std::vector<std::string>{}).subfields.empty());
}

// Each input is filtered both ways with the same paths, and include and exclude hold the two
// expected texts. For path a.b on {"a":{"b":1,"c":2},"d":3}, inclusion gives {"a":{"b":1}} and
// exclusion {"a":{"c":2},"d":3}.
TEST(ProjectionFilterTest, Filters) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> fields;
    std::string include;
    std::string exclude;
  };
  const Case cases[] = {
      {"nested member", R"({"a":{"b":1,"c":2},"d":3})", {"a.b"}, R"({"a":{"b":1}})", R"({"a":{"c":2},"d":3})"},
      {"arrays keep their length", R"({"a":[{"b":1,"c":2},5]})", {"a.b"}, R"({"a":[{"b":1},null]})",
       R"({"a":[{"c":2},5]})"},
      {"arrays in arrays", R"({"a":[[{"b":1,"c":1}],[]]})", {"a.b"}, R"({"a":[[{"b":1}],[]]})",
       R"({"a":[[{"c":1}],[]]})"},
      {"a top-level array", R"([{"a":1,"b":2},"x"])", {"a"}, R"([{"a":1},null])", R"([{"b":2},"x"])"},
      {"stored text: sorted, compacted, escaped", R"({"z": 1, "a": {"c": [1, 2], "b": "<x&y>"}})", {"a.b"},
       R"({"a":{"b":"\u003cx\u0026y\u003e"}})", R"({"a":{"c":[1,2]},"z":1})"},
      {"nothing matches", R"({"x": 1})", {"a.b"}, "{}", R"({"x":1})"},
      {"an inner object left empty stays", R"({"a": {"c": 1}})", {"a.b"}, R"({"a":{}})", R"({"a":{"c":1}})"},
      {"scalar below an inner node", R"({"a": 5, "d": 1})", {"a.b"}, "{}", R"({"a":5,"d":1})"},
      {"prefix next to its path keeps only the path", R"({"a":{"b":1,"c":2}})", {"a", "a.b"}, R"({"a":{"b":1}})",
       R"({"a":{"c":2}})"},
      {"deep paths", R"({"a":{"b":{"c":1,"d":2},"e":3}})", {"a.b.c", "a.e"}, R"({"a":{"b":{"c":1},"e":3}})",
       R"({"a":{"b":{"d":2}}})"},
      {"names are read unescaped and written escaped", R"({"\u0061": {"b": 1, "c": 2}, "<": 0})", {"a.b"},
       R"({"a":{"b":1}})", R"({"\u003c":0,"a":{"c":2}})"},
      {"a repeated name keeps its last value", R"({"a":{"b":1},"a":{"b":2,"c":3}})", {"a.b"}, R"({"a":{"b":2}})",
       R"({"a":{"c":3}})"},
      {"leading blanks", " \t\r\n{\"a\": {\"b\": 1}}", {"a.b"}, R"({"a":{"b":1}})", R"({"a":{}})"},
      {"a scalar at the top", "  \"<s>\" ", {"a.b"}, "nothing", "\"<s>\" "},
      {"empty text", "", {"a.b"}, "nothing", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filtered(c.data, c.fields, true), c.include) << c.name;
    EXPECT_EQ(Filtered(c.data, c.fields, false), c.exclude) << c.name;
  }
}

TEST(ProjectionFilterTest, LeafKeepsOrDropsTheValueUnchanged) {
  // A default-built tree has no subfields, which makes its root a leaf.
  const FilterFieldsTree leaf;
  lib::Result<std::optional<std::string>> kept = filterFieldsInRawJson(R"( {"a": "<x>"} )", leaf, true);
  ASSERT_TRUE(kept.ok());
  // Blanks on both sides and the unescaped < and > survive, because a root leaf returns the text
  // without re-encoding it.
  EXPECT_EQ(**kept, R"( {"a": "<x>"} )");
  lib::Result<std::optional<std::string>> dropped = filterFieldsInRawJson(R"({"a": 1})", leaf, false);
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
}

TEST(ProjectionFilterTest, FiltersSplitMembersAndElements) {
  const FilterFieldsTree tree = buildFilterFieldsTree(std::vector<std::string>{"b.x"});
  // The members are given out of order and with inner blanks, so the expected text shows sorting
  // and compaction as well as the removal of x.
  const std::vector<lib::json::RawMember> members = {{"c", "3"}, {"b", R"({"x": 1, "y": 2})"}, {"a", "[ 1 ]"}};
  lib::Result<std::string> object = filterFieldsInObject(members, tree, false);
  ASSERT_TRUE(object.ok()) << object.error().Message();
  EXPECT_EQ(*object, R"({"a":[1],"b":{"y":2},"c":3})");
  // The scalar 7 becomes null, whereas the object without b becomes {}: an object stays even when
  // none of its members does.
  const std::vector<std::string_view> elements = {R"({"b": {"x": 1}})", "7", R"({"c": 1})"};
  lib::Result<std::string> array = filterFieldsInArray(elements, tree, true);
  ASSERT_TRUE(array.ok()) << array.error().Message();
  EXPECT_EQ(*array, R"([{"b":{"x":1}},null,{}])");
}

// Offsets count from the start of the whole text, even when the fault is nested: in [{"a": 1},
// {"a": tru}] the bad literal starts at 17. An input cut short reports its length, 14 for {"a":
// {"b": 1}.
TEST(ProjectionFilterTest, InvalidJsonIsTheError) {
  struct Case {
    std::string data;
    bool include;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a": [1, }})", true, "error: invalid JSON: expected a value at offset 10"},
      {R"({"a": {"b": 1})", false, "error: invalid JSON: unexpected end of input at offset 14"},
      {R"([{"a": 1}, {"a": tru}])", true, "error: invalid JSON: invalid literal at offset 17"},
      {R"({"a": {"b": 1}} x)", true, "error: invalid JSON: trailing content at offset 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(Filtered(c.data, {"a.b"}, c.include), c.error) << c.data;
}

}  // namespace
}  // namespace ambry
