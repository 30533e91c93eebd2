// The system clock's sleeps and the fake clock: time moves only when the
// test advances it, and sleepers wake before Advance returns.
#include "lib/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/context/io_thread.h"
#include "lib/runtime/fake_clock.h"

namespace lib::runtime {
namespace {

using namespace std::chrono_literals;

// The three sleeps cover each way out: the time comes, the context is canceled, the context's
// deadline passes. The last two must give the context's own error, not an empty one.
TEST(SystemClockTest, SleepsUntilTheTimeOrTheContextEnds) {
  const auto clock = SystemClock();
  const SteadyTime start = clock->Now();
  EXPECT_TRUE(clock->SleepUntil(Context(), start + 20ms).ok());
  EXPECT_GE(clock->Now(), start + 20ms);

  // SteadyTime::max() never arrives, so only the cancel from the other thread can end this sleep.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const Error err = clock->SleepUntil(ctx, SteadyTime::max());
  canceller.join();
  EXPECT_TRUE(err.Is(Canceled()));

  // The 10 ms deadline is far ahead of the one hour target, so the sleep has to end with
  // DeadlineExceeded.
  auto [timed, stop] = WithTimeout(Context(), 10ms);
  EXPECT_TRUE(clock->SleepUntil(timed, clock->Now() + 1h).Is(DeadlineExceeded()));
  stop();
}

TEST(SystemClockTest, WallTimeIsTheSystemTime) {
  // The reading is bracketed by two direct ones; the check relies on the system clock not being
  // set back in between.
  const auto before = std::chrono::system_clock::now();
  const WallTime wall = SystemClock()->WallNow();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, std::chrono::system_clock::now());
}

// Sums in range are exact, while sums past either end are held at that end instead of overflowing.
// For example, min + 1s - 2s would fall one second below the range and gives min.
TEST(AddSaturatingTest, HoldsAtTheEndsOfTheRange) {
  const SteadyTime t(1h);
  EXPECT_EQ(AddSaturating(t, 5s), t + 5s);
  EXPECT_EQ(AddSaturating(t, -5s), t - 5s);
  EXPECT_EQ(AddSaturating(t, std::chrono::nanoseconds::max()), SteadyTime::max());
  EXPECT_EQ(AddSaturating(SteadyTime::min() + 1s, -2s), SteadyTime::min());
}

#ifndef NDEBUG
// The target is the current time, so this sleep would not block at all; it must still abort, which
// shows that the thread is checked whether or not a wait is needed. The statement runs in the
// death test's child process, so the mark does not stay on the test's own thread.
TEST(ClockDeathTest, SleepOnAnIoThreadAborts) {
  EXPECT_DEATH(
      {
        MarkIoThread();
        FakeClock clock;
        (void)clock.SleepUntil(Context(), clock.Now());
      },
      "blocking wait \\(sleep\\) on an I/O thread");
}
#endif

class FakeClockTest : public ::testing::Test {
 protected:
  // Sleeps on another thread until at; the future holds the outcome.
  std::future<Error> sleepAsync(const Context& ctx, SteadyTime at) {
    // launch::async forces a real thread: a deferred call would sleep only inside get(), and
    // WaitForSleepers would never count it. The future's destructor waits for that thread, so a
    // test must wake or cancel each sleeper before it ends.
    return std::async(std::launch::async, [this, ctx, at] { return clock_.SleepUntil(ctx, at); });
  }
  static bool ready(const std::future<Error>& f) { return f.wait_for(0s) == std::future_status::ready; }

  FakeClock clock_;
};

TEST_F(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  const SteadyTime start = clock_.Now();
  const WallTime wallStart = clock_.WallNow();
  EXPECT_EQ(wallStart, WallTime(std::chrono::seconds(1704067200)));
  EXPECT_EQ(clock_.Now(), start);
  clock_.Advance(90s);
  EXPECT_EQ(clock_.Now(), start + 90s);
  EXPECT_EQ(clock_.WallNow(), wallStart + 90s);
  // A negative step is ignored, so steady time never runs backwards.
  clock_.Advance(-5s);
  EXPECT_EQ(clock_.Now(), start + 90s);

  FakeClock fixed(SteadyTime(5s), WallTime(std::chrono::milliseconds(1709622489120)));
  EXPECT_EQ(fixed.Now(), SteadyTime(5s));
  EXPECT_EQ(fixed.WallNow(), WallTime(std::chrono::milliseconds(1709622489120)));
}

TEST_F(FakeClockTest, PastTimesAndEndedContextsDoNotBlock) {
  // A target equal to now counts as reached, the same as one in the past.
  EXPECT_TRUE(clock_.SleepUntil(Context(), clock_.Now()).ok());
  EXPECT_TRUE(clock_.SleepUntil(Context(), clock_.Now() - 1s).ok());
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The target is still a second ahead, so only the context can end this call. It returns before
  // it joins the sleepers, hence the count of zero below.
  EXPECT_TRUE(clock_.SleepUntil(ctx, clock_.Now() + 1s).Is(Canceled()));
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(FakeClockTest, AdvanceWakesOnlySleepersWhoseTimeHasCome) {
  const SteadyTime start = clock_.Now();
  auto early = sleepAsync(Context(), start + 10s);
  auto late = sleepAsync(Context(), start + 30s);
  // Both threads must be registered before time moves, or the counts and the next wakeup checked
  // below would depend on scheduling.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(clock_.NextWakeup(), start + 10s);

  // 9 s leaves the 10 s sleeper one second short; the next second lands exactly on its time, which
  // is enough to wake it.
  clock_.Advance(9s);
  EXPECT_EQ(clock_.Sleepers(), 2u);
  clock_.Advance(1s);
  // Woken before Advance returned.
  EXPECT_EQ(clock_.Sleepers(), 1u);
  EXPECT_TRUE(early.get().ok());
  EXPECT_FALSE(ready(late));
  EXPECT_EQ(clock_.NextWakeup(), start + 30s);

  // The clock stands at start + 10s and the late sleeper waits for start + 30s, so the step is 20
  // s.
  EXPECT_EQ(clock_.AdvanceToNextWakeup(), 20s);
  EXPECT_TRUE(late.get().ok());
  EXPECT_EQ(clock_.Now(), start + 30s);
  EXPECT_EQ(clock_.Sleepers(), 0u);
  EXPECT_EQ(clock_.NextWakeup(), std::nullopt);
  EXPECT_EQ(clock_.AdvanceToNextWakeup(), 0s);
}

TEST_F(FakeClockTest, EndedContextWakesItsSleeperEarly) {
  auto [ctx, cancel] = WithCancel(Context());
  auto canceled = sleepAsync(ctx, clock_.Now() + 1h);
  auto other = sleepAsync(Context(), clock_.Now() + 1h);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  cancel();
  EXPECT_TRUE(canceled.get().Is(Canceled()));
  // A canceled sleeper takes itself off the list before it returns, so the count is already right
  // once get() has returned.
  EXPECT_EQ(clock_.Sleepers(), 1u);

  // Nobody advances the fake clock during this call, so the 5 ms deadline has to pass
  // independently of it.
  auto [timed, stop] = WithTimeout(Context(), 5ms);
  EXPECT_TRUE(clock_.SleepUntil(timed, clock_.Now() + 1h).Is(DeadlineExceeded()));
  stop();
  clock_.Advance(1h);
  EXPECT_TRUE(other.get().ok());
}

TEST_F(FakeClockTest, AutoAdvanceJumpsToEachSleepsEnd) {
  const SteadyTime start = clock_.Now();
  // This sleep starts before auto-advance is on, so it really blocks and is the first one
  // recorded.
  auto other = sleepAsync(Context(), start + 3s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.SetAutoAdvance(true);
  EXPECT_TRUE(clock_.SleepUntil(Context(), start + 2s).ok());
  // The clock goes from start + 2s to start + 5s in one jump, passing the other sleeper's time at
  // start + 3s.
  EXPECT_TRUE(clock_.SleepUntil(Context(), start + 5s).ok());
  EXPECT_TRUE(clock_.SleepUntil(Context(), start + 1s).ok());  // already past
  EXPECT_EQ(clock_.Now(), start + 5s);
  // The other sleeper's time came on the way.
  EXPECT_TRUE(other.get().ok());
  // 3 s is the other thread's sleep, 2 s the first jump and 3 s the second (5 - 2). The sleep to
  // start + 1s had nothing to wait for and leaves no entry.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 2s, 3s}));
  clock_.SetAutoAdvance(false);
}

TEST_F(FakeClockTest, WaitForSleepersGivesUpAfterItsLimit) {
  // With no sleepers the first call uses up its real millisecond; asking for zero is met at once
  // by the empty list.
  EXPECT_FALSE(clock_.WaitForSleepers(1, 1ms));
  EXPECT_TRUE(clock_.WaitForSleepers(0, 1ms));
}

}  // namespace
}  // namespace lib::runtime
