/*
 * Checks the layout, hexadecimal form and time truncation of object ids. The counter starts at a
 * random value, so ids are compared with each other instead of with fixed counter bytes.
 */
#include "lib/observability/logging/objectid.h"

#include <gtest/gtest.h>

#include <regex>

namespace lib::observability::logging {
namespace {

TEST(ObjectIDTest, LayoutOfTimeProcessBytesAndCounter) {
  // The 999 ms must be dropped, not rounded up to 0x65e6c2aa.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(0x65e6c2a9)) + std::chrono::milliseconds(999);
  const ObjectID a = NewObjectIDFromTimestamp(t);
  const ObjectID b = NewObjectIDFromTimestamp(t);

  EXPECT_EQ(a.bytes[0], 0x65);
  EXPECT_EQ(a.bytes[1], 0xe6);
  EXPECT_EQ(a.bytes[2], 0xc2);
  EXPECT_EQ(a.bytes[3], 0xa9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a.bytes[i], b.bytes[i]) << i;

  auto counter = [](const ObjectID& id) { return (id.bytes[9] << 16) | (id.bytes[10] << 8) | id.bytes[11]; };
  // The mask allows for a wrap: if a holds 0xffffff, b holds 0.
  EXPECT_EQ(counter(b), (counter(a) + 1) & 0xffffff);
  // Two digits per byte put the counter, bytes 9 to 11, at digit 18.
  EXPECT_NE(a.Hex().substr(18), b.Hex().substr(18));
}

TEST(ObjectIDTest, HexIsTwentyFourLowerCaseDigits) {
  ObjectID id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(id.Hex(), "a0a1a2a3a4a5a6a7a8a9aaab");
  EXPECT_TRUE(std::regex_match(NewObjectID().Hex(), std::regex("[0-9a-f]{24}")));
}

TEST(ObjectIDTest, TimestampKeepsLowThirtyTwoBits) {
  // This is 2^32 + 2 seconds, so 2 is left.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(0x1'0000'0002LL));
  const ObjectID id = NewObjectIDFromTimestamp(t);
  EXPECT_EQ(id.Hex().substr(0, 8), "00000002");
}

}  // namespace
}  // namespace lib::observability::logging
