#include "lib/runtime/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <malloc.h>
#include <memory>
#include <thread>
#include <vector>

#include "lib/runtime/fake_clock.h"

namespace lib::runtime {
namespace {

using namespace std::chrono_literals;

TEST(HeapTrimTest, TrimsOnlyPastTheThresholdOnceATick) {
  auto clock = std::make_shared<FakeClock>();
  Runtime rt(clock);
  std::atomic<int64_t> free{0};
  std::atomic<int> trims{0};
  // The trim leaves the free bytes as they are, as malloc_trim leaves
  // the pages it gave back counted as free.
  Task t = StartHeapTrim(rt, {.threshold = 1000,
                              .interval = 2s,
                              .free_bytes = [&] { return free.load(); },
                              .trim = [&] { ++trims; }});
  const struct {
    int64_t free;
    int want_trims;
  } ticks[] = {
      {0, 0},        {1000, 0},
      {1001, 1},     // past the threshold
      {1001, 1},     // nothing freed since the trim
      {2000, 1},     // 999 more
      {500, 1},      // reused: the baseline falls
      {1501, 2},     // 1001 freed since the fewest
      {1 << 30, 3},  {0, 3},
  };
  for (const auto& tick : ticks) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    const int before = trims.load();
    free = tick.free;
    clock->Advance(1s);
    EXPECT_EQ(trims.load(), before) << "trimmed between two ticks";
    clock->Advance(1s);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(trims.load(), tick.want_trims) << "free " << tick.free;
  }
  t.Stop();
  rt.Stop();
}

// The process's own allocator: freed large blocks go back to the system.
TEST(HeapTrimTest, ProcessHeapIsTrimmedAfterLargeFrees) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own free lists";
#endif
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    // Below the mmap threshold, so they stay in the arena when freed.
    for (int i = 0; i < 4096; ++i) {
      blocks.emplace_back(new char[16 * 1024]);
      blocks.back()[0] = 1;
    }
    std::unique_ptr<char[]> pin(new char[16]);  // keeps the top from shrinking by itself
    blocks.clear();
    HeapTrimSettings settings;
    settings.threshold = 32 << 20;
    HeapTrimState state;
    EXPECT_TRUE(TrimHeapIfNeeded(settings, state));
    // What was given back stays counted as free: no trim again for it.
    EXPECT_FALSE(TrimHeapIfNeeded(settings, state));
    pin.reset();
  }
  HeapTrimSettings never;
  never.threshold = int64_t{1} << 40;
  HeapTrimState state;
  EXPECT_FALSE(TrimHeapIfNeeded(never, state));
}

// A large block freed once used to raise the allocator's thresholds, after
// which a thread's arena kept the top that a large answer of small blocks
// left when freed (the periodic trim cannot shrink it).
TEST(HeapTrimTest, ThreadArenaGivesBackALargeAnswerWithBounds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own free lists";
#endif
  ASSERT_TRUE(SetHeapBounds());
  int64_t kept = 0;
  std::thread([&] {
    {
      std::unique_ptr<char[]> large(new char[24 << 20]);
      large[0] = 1;
    }
    const int64_t before = static_cast<int64_t>(mallinfo2().fordblks);
    {
      std::vector<std::unique_ptr<char[]>> answer;
      answer.reserve(16 << 10);
      for (int i = 0; i < (16 << 10); ++i) {
        answer.emplace_back(new char[1024]);
        answer.back()[0] = 1;
      }
    }
    kept = static_cast<int64_t>(mallinfo2().fordblks) - before;
  }).join();
  EXPECT_LT(kept, int64_t{2} << 20) << "free bytes kept after 16 MiB of 1 KiB blocks";
}

}  // namespace
}  // namespace lib::runtime
