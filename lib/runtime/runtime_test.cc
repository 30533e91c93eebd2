// Owned background tasks: started with the runtime's context, stopped and
// joined by Stop; periodic tasks on the fake clock.
#include "lib/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/runtime/fake_clock.h"

namespace lib::runtime {
namespace {

using namespace std::chrono_literals;

// rt_ is destroyed after a test's locals, so a test whose tasks capture locals by reference has to
// stop those tasks before its body ends.
class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Runtime rt_{clock_};
};

TEST_F(RuntimeTest, TimeAndSleepsComeFromItsClock) {
  const SteadyTime start = clock_->Now();
  EXPECT_EQ(rt_.Now(), start);
  EXPECT_EQ(rt_.WallNow(), clock_->WallNow());
  Error slept;
  std::thread sleeper([&] { slept = rt_.Sleep(Context(), 2s); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), start + 2s);
  clock_->Advance(2s);
  // The join makes slept safe to read here; until then the other thread may be writing it.
  sleeper.join();
  EXPECT_TRUE(slept.ok());
  // The target lies a second in the past, so the call returns without anyone advancing the clock.
  EXPECT_TRUE(rt_.Sleep(Context(), -1s).ok());
}

TEST_F(RuntimeTest, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> returned{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(rt_.Start("waiter", [&](const Context& ctx) {
      // Time never moves: only Stop ends this sleep.
      const Error err = rt_.SleepUntil(ctx, SteadyTime::max());
      if (err.Is(Canceled())) ++returned;
    }));
  }
  ASSERT_TRUE(clock_->WaitForSleepers(4));
  EXPECT_FALSE(tasks[0].Done());
  EXPECT_FALSE(rt_.context().Done());
  rt_.Stop();
  // No waiting is needed: Stop has joined all four threads, so their increments are done and
  // visible.
  EXPECT_EQ(returned.load(), 4);
  EXPECT_TRUE(rt_.context().Done());
  EXPECT_TRUE(rt_.Stopped());
  for (const Task& t : tasks) EXPECT_TRUE(t.Done());
  rt_.Stop();  // idempotent
}

TEST_F(RuntimeTest, TaskContextCarriesTheRuntime) {
  Runtime* seen = nullptr;
  Task t = rt_.Start("who", [&](const Context& ctx) { seen = &From(ctx); });
  // Stop does not keep the function from running: it ignores its context, and the join guarantees
  // that seen has been written.
  t.Stop();
  EXPECT_EQ(seen, &rt_);
  EXPECT_EQ(t.Name(), "who");
  // A context without a runtime falls back to the process-wide one.
  EXPECT_EQ(&From(Context()), &Default());
  Runtime other(clock_);
  EXPECT_EQ(&From(WithRuntime(Context(), other)), &other);
}

TEST_F(RuntimeTest, NothingStartsAfterStop) {
  rt_.Stop();
  bool ran = false;
  // ran can be a plain bool, because after Stop no thread is created to write it.
  Task t = rt_.Start("late", [&](const Context&) { ran = true; });
  t.Stop();
  EXPECT_FALSE(t.Started());
  EXPECT_TRUE(t.Done());
  EXPECT_FALSE(ran);
  // StartPeriodic goes through Start, so it is refused in the same way.
  EXPECT_FALSE(rt_.StartPeriodic("late", 1s, [&](const Context&) { ran = true; }).Started());
}

TEST_F(RuntimeTest, TaskStopEndsOnlyThatTask) {
  Task first = rt_.Start("first", [&](const Context& ctx) { (void)rt_.SleepUntil(ctx, SteadyTime::max()); });
  Task second = rt_.Start("second", [&](const Context& ctx) { (void)rt_.SleepUntil(ctx, SteadyTime::max()); });
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  first.Stop();
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(second.Done());
  // The canceled sleeper left the clock's list before its thread ended, and first.Stop() waited
  // for that end.
  EXPECT_EQ(clock_->Sleepers(), 1u);
  rt_.Stop();
  EXPECT_TRUE(second.Done());
}

TEST_F(RuntimeTest, FinishedTasksAreDone) {
  Task t = rt_.Start("quick", [](const Context&) {});
  t.Stop();  // joins a task that has already returned
  EXPECT_TRUE(t.Started());
  EXPECT_TRUE(t.Done());
  // Starting more reaps the finished ones; nothing is left to join.
  for (int i = 0; i < 50; ++i) rt_.Start("quick", [](const Context&) {}).Stop();
  rt_.Stop();
}

TEST_F(RuntimeTest, PeriodicTaskRunsEveryIntervalAndSkipsMissedTicks) {
  const SteadyTime start = clock_->Now();
  std::mutex mu;
  std::vector<SteadyTime> runs;  // guarded by mu
  Task t = rt_.StartPeriodic("ticker", 60s, [&](const Context&) {
    std::lock_guard lock(mu);
    runs.push_back(clock_->Now());
  });
  const auto runsSoFar = [&] {
    std::lock_guard lock(mu);
    return runs;
  };
  // The first tick was fixed at start + 60s when the task was started, but the thread must be
  // asleep before time moves, or the sleeper counts below would be unreliable.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->NextWakeup(), start + 60s);
  clock_->Advance(59s);
  EXPECT_EQ(clock_->Sleepers(), 1u);
  // This takes the sleeper off the list before it returns, so the wait that follows can only be
  // met by the task's next sleep.
  clock_->Advance(1s);
  // Asleep again only after the run.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runsSoFar(), (std::vector<SteadyTime>{start + 60s}));
  EXPECT_EQ(clock_->NextWakeup(), start + 120s);

  // Three and a half intervals at once: one run, then the next whole tick.
  clock_->Advance(210s);
  // The clock jumped from start + 60s to start + 270s while the task waited for start + 120s. It
  // runs once at 270, and the ticks at 180 and 240 are dropped, which leaves 300 as the next.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runsSoFar(), (std::vector<SteadyTime>{start + 60s, start + 270s}));
  EXPECT_EQ(clock_->NextWakeup(), start + 300s);

  t.Stop();
  EXPECT_EQ(clock_->Sleepers(), 0u);
  // Canceling ends the sleep with an error, so stopping does not cause one more run.
  EXPECT_EQ(runsSoFar().size(), 2u);
}

TEST_F(RuntimeTest, PeriodicTaskNeedsAPositiveInterval) {
  // Thrown in the caller's thread, before any task exists.
  EXPECT_THROW(rt_.StartPeriodic("bad", 0s, [](const Context&) {}), std::invalid_argument);
}

// Up to 160 starts race with one Stop. Each either gets in first and is joined, or comes later and
// runs nothing; the test holds for any mix of the two.
TEST_F(RuntimeTest, ConcurrentStartsNeverOutliveStop) {
  std::atomic<int> running{0};
  std::atomic<bool> afterStop{false};
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        rt_.Start("worker", [&](const Context& ctx) {
          ++running;
          (void)rt_.SleepUntil(ctx, SteadyTime::max());
          // Can be true only in a task that was still running after Stop returned.
          if (afterStop) ADD_FAILURE() << "task ran after Stop returned";
          --running;
        });
      }
    });
  }
  std::this_thread::yield();
  rt_.Stop();
  afterStop = true;
  EXPECT_EQ(running.load(), 0);
  for (auto& s : starters) s.join();
  // Checked again once the starters are finished, to cover the Start calls made after Stop.
  EXPECT_EQ(running.load(), 0);
}

TEST(RuntimeSystemClockTest, StopEndsARealSleep) {
  Runtime rt;
  const SteadyTime start = rt.Now();
  Task t = rt.Start("sleeper", [&](const Context& ctx) { (void)rt.Sleep(ctx, 1h); });
  // Gives the task time to fall asleep, but the result does not depend on it: a context canceled
  // earlier ends the sleep as well.
  std::this_thread::sleep_for(10ms);
  rt.Stop();
  EXPECT_TRUE(t.Done());
  // A wide margin: it separates a canceled sleep from one that lasted the full hour, without
  // depending on machine speed.
  EXPECT_LT(rt.Now() - start, 10min);
}

// Stop joins the thread, so the child process cannot leave the statement before the exception has
// led to the abort.
TEST(RuntimeDeathTest, ThrowingTaskAbortsWithItsName) {
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.Start("exploder", [](const Context&) { throw std::logic_error("broken invariant"); });
        rt.Stop();
      },
      "background task \"exploder\" threw: broken invariant");
}

}  // namespace
}  // namespace lib::runtime
