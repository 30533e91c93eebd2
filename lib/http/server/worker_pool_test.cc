#include "lib/http/server/detail/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lib::http::server::detail {
namespace {

using namespace std::chrono_literals;

// Counts finished tasks; waits for a number of them with a deadline, so a
// task that no worker was woken for fails the test instead of hanging it.
class Done {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= want; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Bursts from several threads, with pauses long enough for every worker to
// sleep: each admitted task runs once, whether a busy worker finishing its
// task or a woken sleeper takes it.
TEST(WorkerPoolTest, EveryAdmittedTaskRunsThroughBurstsAndSleeps) {
  struct Case {
    const char* name;
    int workers;
    int submitters;
    int burst;
  };
  for (const Case& c : {Case{"one worker", 1, 3, 5}, Case{"two workers", 2, 4, 8},
                        Case{"many sleepers", 16, 4, 3},
                        Case{"single tasks to a sleeping pool", 4, 1, 1}, Case{"bursts wider than the pool", 4, 4, 16}}) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(c.workers, 1024);
    Done done;
    std::atomic<int> admitted{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < c.submitters; ++s) {
      submitters.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          for (int i = 0; i < c.burst; ++i) {
            if (pool.TrySubmit([&] { done.Add(); })) ++admitted;
          }
          std::this_thread::sleep_for(round % 2 == 0 ? 1ms : 0ms);
        }
      });
    }
    for (std::thread& t : submitters) t.join();
    EXPECT_EQ(admitted.load(), c.submitters * c.burst * 20);
    EXPECT_TRUE(done.WaitFor(admitted.load())) << done.Count() << " of " << admitted.load() << " ran";
    pool.Stop();
    EXPECT_EQ(done.Count(), admitted.load());
  }
}

// A task that submits the next one finds its own worker busy and another
// asleep or finishing; one submitted to a pool with nothing admitted finds
// every worker asleep. Both run, one after another.
TEST(WorkerPoolTest, ChainedTasksAndTasksToAnIdlePoolRun) {
  WorkerPool pool(2, 8);
  Done done;
  std::function<void(int)> link = [&](int left) {
    done.Add();
    if (left > 0) {
      ASSERT_TRUE(pool.TrySubmit([&, left] { link(left - 1); }));
    }
  };
  ASSERT_TRUE(pool.TrySubmit([&] { link(999); }));
  EXPECT_TRUE(done.WaitFor(1000)) << done.Count() << " of 1000 links ran";
  for (int i = 1; i <= 50; ++i) {
    std::this_thread::sleep_for(i % 5 == 0 ? 1ms : 0ms);
    ASSERT_TRUE(pool.TrySubmit([&] { done.Add(); }));
    ASSERT_TRUE(done.WaitFor(1000 + i)) << "task " << i << " to an idle pool did not run";
  }
  pool.Stop();
}

// Stop wakes the sleeping workers, runs what was queued behind a busy one
// and refuses what comes after.
TEST(WorkerPoolTest, StopRunsTheQueuedTasksAndRefusesLaterOnes) {
  WorkerPool pool(3, 8);
  std::this_thread::sleep_for(5ms);  // every worker asleep
  std::mutex gate;
  std::unique_lock hold(gate);
  Done done;
  ASSERT_TRUE(pool.TrySubmit([&] {
    std::lock_guard pass(gate);
    done.Add();
  }));
  std::vector<int> ran(5, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, i] {
      std::lock_guard pass(gate);
      ran[i] = 1;
      done.Add();
    }));
  }
  std::thread stopper([&] { pool.Stop(); });
  std::this_thread::sleep_for(5ms);
  hold.unlock();
  stopper.join();
  EXPECT_EQ(done.Count(), 6);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ran[i]) << i;
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

}  // namespace
}  // namespace lib::http::server::detail
