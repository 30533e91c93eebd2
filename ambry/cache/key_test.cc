/*
 * Checks that keys differ across tables of confusable rows and scopes, and that they match where
 * case folding makes two rows equal. The tests pair a KeyScope with a Row, pass both through keyOf
 * to NewKey, and compare whole keys or, where the exact text matters, the encoded pairs.
 */
#include "ambry/cache/key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambry::cache {
namespace {

namespace json = lib::json;

// Made from text so that the spelling 1E5 reaches the encoder unchanged.
json::Value num(const char* text) { return json::Value::FromNumberText(text); }

// fields[i] pairs with values[i], so values must be at least as long as fields.
struct Row {
  std::vector<std::string> fields;
  std::vector<json::Value> values;
};

Key keyOf(const KeyScope& scope, const Row& r) { return NewKey(scope, r.fields, r.values); }

// Each pair could be confused in a looser encoding. Joined as field:value with nothing between
// pairs, the first two rows both read a:1b:2; encoded they are [["a","1b:2"]] and
// [["a",1],["b",2]].
TEST(NewKey, DifferentRowsNeverShareAKey) {
  struct Case {
    const char* name;
    Row a, b;
  } cases[] = {
      {"a value holding the pair separator", {{"a"}, {"1b:2"}}, {{"a", "b"}, {1, 2}}},
      {"text and number", {{"a"}, {"5"}}, {{"a"}, {5}}},
      {"null and the text of a missing value", {{"a"}, {nullptr}}, {{"a"}, {"<nil>"}}},
      {"true and its text", {{"a"}, {true}}, {{"a"}, {"true"}}},
      {"field name holding the separator", {{"a:b"}, {"c"}}, {{"a"}, {"b:c"}}},
      {"list and its elements", {{"a"}, {json::Array{1, 2}}}, {{"a", "a"}, {1, 2}}},
      {"quote inside a text", {{"a"}, {"x\",\"y"}}, {{"a"}, {"x"}}},
  };
  KeyScope scope{.Tenant = "t", .Collection = "c", .SearchID = "s"};
  for (const Case& c : cases) {
    EXPECT_NE(keyOf(scope, c.a), keyOf(scope, c.b)) << c.name;
    // Unequal keys may share a hash in general; this expects only that these pairs do not.
    EXPECT_NE(KeyHash{}(keyOf(scope, c.a)), KeyHash{}(keyOf(scope, c.b))) << c.name;
  }
}

TEST(NewKey, EveryResultChangingParameterSeparatesKeys) {
  const json::Value filterA = json::Object{{"status", "active"}};
  const json::Value filterB = json::Object{{"status", "closed"}};
  const json::Value nullFilter;
  const KeyScope base{.Tenant = "t", .Namespace = "tenant", .Collection = "c", .Owner = "alice",
                      .SearchID = "s", .Output = {"a", "b"}, .Filter = &filterA};
  // Each case copies base and changes one member, so a failure names the parameter that the key
  // lacks.
  struct Case {
    const char* name;
    KeyScope other;
  } cases[] = {
      {"owner", [&] { KeyScope s = base; s.Owner = "bob"; return s; }()},
      {"no owner", [&] { KeyScope s = base; s.Owner = ""; return s; }()},
      {"tenant", [&] { KeyScope s = base; s.Tenant = "u"; return s; }()},
      {"collection", [&] { KeyScope s = base; s.Collection = "d"; return s; }()},
      {"search id", [&] { KeyScope s = base; s.SearchID = "z"; return s; }()},
      {"namespace", [&] { KeyScope s = base; s.Namespace = "public"; return s; }()},
      {"output fields", [&] { KeyScope s = base; s.Output = {"a"}; return s; }()},
      {"output split differently", [&] { KeyScope s = base; s.Output = {"a\",\"b"}; return s; }()},
      {"filter", [&] { KeyScope s = base; s.Filter = &filterB; return s; }()},
      {"no filter", [&] { KeyScope s = base; s.Filter = nullptr; return s; }()},
      {"null filter", [&] { KeyScope s = base; s.Filter = &nullFilter; return s; }()},
      {"case sensitivity", [&] { KeyScope s = base; s.CaseSensitive = false; return s; }()},
      {"multi-value", [&] { KeyScope s = base; s.MultiValue = true; return s; }()},
  };
  // The text is already lower case, so the case sensitivity entry yields the same row text as base
  // and must differ through Scope.
  const Row row{{"a"}, {"x"}};
  for (const Case& c : cases) EXPECT_NE(keyOf(base, row), keyOf(c.other, row)) << c.name;
  // Guards against keys that never match: a copy of the scope must give an equal key.
  KeyScope same = base;
  EXPECT_EQ(keyOf(base, row), keyOf(same, row));
}

TEST(NewKey, CaseFoldingTouchesOnlyTextValues) {
  KeyScope insensitive{.Tenant = "t", .Collection = "c", .SearchID = "s", .CaseSensitive = false};
  KeyScope sensitive = insensitive;
  sensitive.CaseSensitive = true;
  EXPECT_EQ(keyOf(insensitive, {{"F"}, {"ABC"}}), keyOf(insensitive, {{"F"}, {"abc"}}));
  EXPECT_NE(keyOf(insensitive, {{"F"}, {"abc"}}), keyOf(insensitive, {{"f"}, {"abc"}}));
  EXPECT_NE(keyOf(sensitive, {{"F"}, {"ABC"}}), keyOf(sensitive, {{"F"}, {"abc"}}));
  // The E of 1E5 stays upper case because folding applies to text values only.
  EXPECT_EQ(EncodeLookupKeys(std::vector<std::string>{"F", "n"}, std::vector<json::Value>{"AbC", num("1E5")}, false),
            R"([["F","abc"],["n",1E5]])");
}

TEST(NewKey, SizeCountsEveryText) {
  const Key k = keyOf(KeyScope{.Tenant = "tt", .Collection = "ccc", .SearchID = "s"}, {{"a", "b"}, {1, 2}});
  EXPECT_EQ(k.LookupKeys, R"([["a",1],["b",2]])");
  // The three plain texts give 6 bytes and the row text 17, so Size is 23 plus the length of
  // Scope.
  EXPECT_EQ(k.Size(), 2 + 3 + 1 + k.Scope.size() + k.LookupKeys.size());
}

}  // namespace
}  // namespace ambry::cache
