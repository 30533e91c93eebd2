/*
 * Checks both projection functions with tables of inputs and expected sets. For buildProjections a
 * row expects either an error message or the four parts of the result; the check for an error ends
 * the row early, so the remaining columns of a failing row are not compared.
 */
#include "ambry/projections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"

namespace ambry {
namespace {

using Names = std::set<std::string>;

// With nesting off topLevel must stay empty, even for c.d; with it on, a.b and a.c share the one
// root a.
TEST(ProjectionsTest, BuildProjections) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool nested;
    Names fields;
    bool include;
    Names topLevel;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"none", {}, true, {}, false, {}, nullptr},
      {"inclusions", {"a", "b:1", "c.d"}, false, {"a", "b", "c.d"}, true, {}, nullptr},
      {"exclusions", {"a:0", "b.c:0"}, true, {"a", "b.c"}, false, {"a", "b"}, nullptr},
      {"nested roots", {"a.b", "a.c", "d"}, true, {"a.b", "a.c", "d"}, true, {"a", "d"}, nullptr},
      {"text after the colon is no flag", {"a:x"}, false, {"a:x"}, true, {}, nullptr},
      {"include then exclude", {"a", "b:0"}, false, {}, false, {},
       "A fields value cannot contain both include and exclude specifications"},
      {"exclude then include", {"a:0", "b:1"}, false, {}, false, {},
       "A fields value cannot contain both include and exclude specifications"},
      {"flag 2", {"a:2"}, false, {}, false, {}, "Invalid fields include/exclude spec: 2"},
      {"flag -1 after an inclusion", {"a", "b:-1"}, false, {}, false, {}, "Invalid fields include/exclude spec: -1"},
  };
  for (const Case& c : cases) {
    auto got = buildProjections(c.entries, c.nested);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The pointer is asserted first because the code and message are read through it.
      const auto* e = got.error().As<errors::AmbryError>();
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Code().String(), "InvalidFields") << c.name;
      EXPECT_EQ(e->Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->projections.fields, c.fields) << c.name;
    EXPECT_EQ(got->projections.include, c.include) << c.name;
    EXPECT_EQ(got->projections.processNested, c.nested) << c.name;
    EXPECT_EQ(got->topLevel, c.topLevel) << c.name;
  }
}

// A root is whole when it appears alone or under two or more dots: x.y.z makes x whole, which
// absorbs x.w, while a.b keeps its path because its root is not whole.
TEST(ProjectionsTest, FirstLevelOptimisation) {
  struct Case {
    Names in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{"a.b", "a.c", "d"}, {"a.b", "a.c", "d"}},
      {{"a", "a.b"}, {"a"}},              // the root alone makes it whole
      {{"a.b.c", "a.d"}, {"a"}},          // two dots make the root whole
      {{"a.b", "x.y.z", "x.w"}, {"a.b", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(composeFirstLevelProjectionFieldsOptimization(c.in), c.want);
}

}  // namespace
}  // namespace ambry
