/*
 * Checks a cache with expiring entries against a fake clock, so time passes only when a test
 * advances it. The fixture gives each test its own clock, cache and log capture. Tests pass the
 * capture's context to Set and Get, which is how the lines logged by those calls can be read back.
 */
#include "lib/tavrin/utils/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/fake_clock.h"
#include "testing/log_capture.h"

namespace lib::tavrin::utils {
namespace {

using namespace std::chrono_literals;

struct CacheTest : ::testing::Test {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  Cache<std::vector<std::string>> cache{clock};
  ambry::testing::LogCapture log;
};

TEST_F(CacheTest, KeyIsStoredAsUpperCaseSha256) {
  EXPECT_EQ(HashKey("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // A 10000-byte key still gives 64 characters, because the digest has 32 bytes whatever the input
  // length.
  EXPECT_EQ(HashKey(std::string(10000, 't')).size(), 64u);
}

TEST_F(CacheTest, ExpiryIsCheckedOnGetBeforeAnySweep) {
  cache.Set(log.context(), "forever", {"a"}, 0s);
  cache.Set(log.context(), "short", {"b"}, 1s);
  // After 999ms of a 1s lifetime 1ms is left; one more millisecond reaches the expiry instant
  // itself, which already counts as expired.
  clock->Advance(999ms);
  auto hit = cache.Get(log.context(), "short");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->remaining, 1ms);
  clock->Advance(1ms);
  EXPECT_FALSE(cache.Get(log.context(), "short"));
  EXPECT_EQ(cache.Size(), 2u) << "nothing swept yet";
  // A lifetime of 0s means no expiry: ten years later the entry is still found, and its remaining
  // time reads 0.
  clock->Advance(10 * 365 * 24h);
  ASSERT_TRUE(cache.Get(log.context(), "forever"));
  EXPECT_EQ(cache.Get(log.context(), "forever")->remaining, 0ns);
}

TEST_F(CacheTest, SetSweepsExpiredEntriesOncePerInterval) {
  cache.Set(log.context(), "old", {"a"}, 1s);
  clock->Advance(kCacheCleanupInterval);
  // This Set both sweeps the expired "old" and stores "new", which leaves one entry.
  cache.Set(log.context(), "new", {"b"}, 1s);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(CacheTest, StoredValueIsACopyTheCallerCannotChange) {
  std::vector<std::string> value{"k1"};
  cache.Set(log.context(), "keys", value, 1min);
  value.push_back("k2");
  auto hit = cache.Get(log.context(), "keys");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->value, std::vector<std::string>{"k1"});
  EXPECT_EQ(hit->value, cache.Get(log.context(), "keys")->value) << "hits share the stored copy";
}

TEST_F(CacheTest, PurgeDropsEverything) {
  // With no expiry on the entry, only Purge can explain the miss that follows.
  cache.Set(log.context(), "a", {"a"}, 0s);
  cache.Purge();
  EXPECT_FALSE(cache.Get(log.context(), "a"));
  cache.Set(log.context(), "a", {"again"}, 0s);
  EXPECT_EQ(*cache.Get(log.context(), "a")->value, std::vector<std::string>{"again"});
}

TEST_F(CacheTest, LogsSetAndHitButNotMiss) {
  // The clock does not move in this test, so set and hit both report the full 2s, and expireAt is
  // the clock's start plus 2s.
  cache.Set(log.context(), "a", {"a"}, 2s);
  (void)cache.Get(log.context(), "a");
  (void)cache.Get(log.context(), "missing");
  auto sets = log.withMessage("Set value to the cache");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Find("expireIn")->as_string(), "2s");
  EXPECT_NE(sets[0].Find("now"), nullptr);
  auto hits = log.withMessage("Found in cache");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Find("expireIn")->as_string(), "2s");
  EXPECT_EQ(hits[0].Find("expireAt")->as_string(), "2024-01-01T00:00:02.000Z");
}

}  // namespace
}  // namespace lib::tavrin::utils
