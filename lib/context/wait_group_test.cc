// The wait group: Wait returns once every added task is done.
#include "lib/context/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lib {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing added
  // Holds every task back, so the count stays at 4 for the checks before the release.
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    // Added before the thread starts; if the task added itself, Count() below could still see
    // fewer than 4.
    wg.Add();
    tasks.emplace_back([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ++finished;
      wg.Done();
    });
  }
  EXPECT_EQ(wg.Count(), 4);
  EXPECT_FALSE(wg.WaitFor(10ms));
  release = true;
  wg.Wait();
  // Each task raises finished before it calls Done(), so a count of zero implies all 4 increments.
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(wg.Count(), 0);
  for (std::thread& t : tasks) t.join();
  // The count is already 0, and one more Done() would make it -1.
  EXPECT_THROW(wg.Done(), std::logic_error);
}

}  // namespace
}  // namespace lib
