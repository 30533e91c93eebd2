/*
 * Pins the hash to fixed vectors and checks that the collection and index names are built from it.
 * The "users:_id" vector reappears as the index name, which fixes the separator.
 */
#include "ambry/catalog/hashed_names.h"

#include <gtest/gtest.h>

namespace ambry {
namespace {

TEST(HashedNamesTest, FNV1a128Vectors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "6c62272e07bb014262b821756295c58d"},
      {"a", "d228cb696f1a8caf78912b704e4a8964"},
      {"abc", "a68d622cec8b5822836dbc7977af7f3b"},
      {"users", "c036b0c9a683d94f708167ac5cdeca6b"},
      {"users:_id", "c010b2828a0668f91a1000bc96fa8201"},
  };
  for (const auto& c : cases) EXPECT_EQ(New128aHexHash(c.in), c.want) << "input " << c.in;
}

TEST(HashedNamesTest, CollectionAndIndexNames) {
  EXPECT_EQ(HashedCollectionName("users"), "c036b0c9a683d94f708167ac5cdeca6b");
  EXPECT_EQ(HashedIndexName("users", "_id"), "c010b2828a0668f91a1000bc96fa8201");
  // Bytes beyond ASCII are hashed as they are.
  EXPECT_EQ(New128aHexHash("\xff").size(), 32u);
  // Differing results show that the high bit of a byte is not dropped.
  EXPECT_NE(New128aHexHash("\xff"), New128aHexHash("\x7f"));
}

}  // namespace
}  // namespace ambry
