/*
 * Drives the cache with a fake clock, so expiry and cleanup are tested by stepping time instead of
 * waiting for it. The fixture holds the clock and the runtime, and each test builds its own cache
 * on that runtime. The cache is a local of the test, so its cleanup task is stopped before the
 * runtime goes.
 */
#include "lib/tavrin/identity/authn/typed_ttl_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lib/runtime/fake_clock.h"

namespace lib::tavrin::identity::authn {
namespace {

using std::chrono::seconds;

struct Info {
  std::shared_ptr<std::string> name;  // shared unless copied deeply
};

class TypedTTLCacheTest : public ::testing::Test {
 protected:
  // Declared before rt_, which is initialised from it.
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt_{clock_};
};

TEST_F(TypedTTLCacheTest, ValuesLiveUntilTheirExpiry) {
  typedTTLCache<std::string> cache(rt_, seconds(60));
  cache.Set("a", "one", seconds(10));
  cache.Set("zero", "never", seconds(0));
  cache.Set("negative", "never", seconds(-5));
  EXPECT_EQ(cache.Get("a"), "one");
  EXPECT_FALSE(cache.Get("zero"));
  EXPECT_FALSE(cache.Get("negative"));
  clock_->Advance(seconds(10));
  EXPECT_EQ(cache.Get("a"), "one");  // not after its expiry
  clock_->Advance(std::chrono::nanoseconds(1));
  // Len counts the expired entry because only 10 s have passed: the 60 s sweep has not run and no
  // Get has touched the key yet.
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_FALSE(cache.Get("a"));
  EXPECT_EQ(cache.Len(), 0u);  // removed on the way

  cache.Set("b", "two", seconds(5));
  cache.Set("b", "three", seconds(30));
  // 20 s is past the first expiry (5 s) and before the second (30 s), so a hit shows that the
  // later Set replaced both value and expiry.
  clock_->Advance(seconds(20));
  EXPECT_EQ(cache.Get("b"), "three");
  cache.Purge();
  EXPECT_FALSE(cache.Get("b"));
}

TEST_F(TypedTTLCacheTest, SweepDropsExpiredEntriesEveryPeriod) {
  typedTTLCache<int> cache(rt_, seconds(0));  // the default period, 60 s
  cache.Set("short", 1, seconds(30));
  cache.Set("long", 2, seconds(600));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), clock_->Now() + seconds(60));
  clock_->Advance(seconds(60));
  // The sweep runs on its own thread: wait until it sleeps again.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // Polls Len, not Get, because Get would itself remove the expired entry and hide a sweep that
  // did nothing.
  for (int i = 0; i < 1000 && cache.Len() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.Get("long"), 2);
}

TEST_F(TypedTTLCacheTest, CopiesOnTheWayInAndOut) {
  std::atomic<int> clones{0};
  typedTTLCache<Info> cache(rt_, seconds(60), [&clones](const Info& v) {
    ++clones;
    return Info{v.name ? std::make_shared<std::string>(*v.name) : nullptr};
  });
  Info in{std::make_shared<std::string>("alice")};
  cache.Set("t", in, seconds(60));
  *in.name = "changed by the caller";
  std::optional<Info> first = cache.Get("t");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->name, "alice");
  *first->name = "changed by a reader";
  EXPECT_EQ(*cache.Get("t")->name, "alice");
  // One copy from Set and one from each of the two Gets.
  EXPECT_EQ(clones.load(), 3);
}

}  // namespace
}  // namespace lib::tavrin::identity::authn
