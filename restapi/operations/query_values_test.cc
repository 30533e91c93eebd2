/*
 * Parses short query strings and checks the values found under one key. The rows cover repeated
 * keys, empty pairs, missing or extra "=", escapes, and pairs that are left out.
 */
#include "restapi/operations/query_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restapi::operations {
namespace {

TEST(QueryValues, Parse) {
  struct Case {
    const char* query;
    const char* key;
    std::vector<std::string> want;  // {"<absent>"} when the key must not occur
  };
  const Case cases[] = {
      {"a=1&a=2", "a", {"1", "2"}},
      {"a=1&&b=2", "b", {"2"}},
      {"a", "a", {""}},
      {"a=", "a", {""}},
      {"a=x=y", "a", {"x=y"}},
      {"a=%2B5", "a", {"+5"}},
      {"a=+5", "a", {" 5"}},
      {"a%20b=c", "a b", {"c"}},
      {"a=1;b=2", "a", {"<absent>"}},
      {"a=%zz&a=2", "a", {"2"}},
      {"a=%2", "a", {"<absent>"}},
      {"", "a", {"<absent>"}},
  };
  for (const Case& c : cases) {
    QueryValues q = QueryValues::Parse(c.query);
    const std::vector<std::string>* got = q.Find(c.key);
    // The marker stands for a nullptr from Find, which differs from {""}, the result for a key
    // given without a value.
    if (c.want == std::vector<std::string>{"<absent>"}) {
      EXPECT_EQ(got, nullptr) << c.query;
    } else {
      ASSERT_NE(got, nullptr) << c.query;
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
}

}  // namespace
}  // namespace restapi::operations
