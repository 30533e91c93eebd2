/*
 * Builds one PathTree and checks which template each path reaches and what its variables hold. The
 * cases cover backtracking out of a literal branch, decoding of captured segments, the root, and
 * paths that end where no template does.
 */
#include "restapi/operations/path_match.h"

#include <gtest/gtest.h>

#include <string>

namespace restapi::operations {
namespace {

TEST(PathMatchTest, LiteralBeforeVariableWithBacktracking) {
  PathTree<std::string> tree;
  ASSERT_TRUE(tree.Add("/{tenant}/c", "tenant-c"));
  ASSERT_TRUE(tree.Add("/system/c/x", "system-c-x"));
  ASSERT_TRUE(tree.Add("/{tenant}/c/{key}/y", "key-y"));
  ASSERT_TRUE(tree.Add("/", "root"));
  // Variable names do not tell templates apart: {other} and {tenant} lead to the same node, which
  // is already terminal, so Add refuses the second.
  EXPECT_FALSE(tree.Add("/{other}/c", "again"));

  struct Case {
    const char* path;
    const char* want;  // nullptr: no match
    PathValues values;
  } cases[] = {
      {"/system/c/x", "system-c-x", {}},
      // The literal branch "system" has no "/c" end, so the variable takes it.
      {"/system/c", "tenant-c", {{"tenant", "system"}}},
      {"/system/c/x/y", "key-y", {{"tenant", "system"}, {"key", "x"}}},
      {"/t%2F1/c", "tenant-c", {{"tenant", "t/1"}}},
      {"/", "root", {}},
      {"/t/c/x", nullptr, {}},
      {"/t", nullptr, {}},
  };
  for (const Case& c : cases) {
    PathValues values;
    const std::string* got = tree.Match(c.path, &values);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
    EXPECT_EQ(values, c.values) << c.path;
  }
}

}  // namespace
}  // namespace restapi::operations
