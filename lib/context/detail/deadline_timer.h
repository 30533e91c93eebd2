// The thread that ends contexts whose deadline passed: one for the whole
// process (Instance), or one per test. It sleeps until the earliest deadline
// and is woken only when a deadline earlier than that one is scheduled.
// Internal to lib/context. Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lib::context_detail {

// What a deadline ends; held weakly, so a target destroyed first is skipped.
class DeadlineTarget {
 public:
  virtual ~DeadlineTarget() = default;
  // Runs on the timer thread, without the timer's lock.
  virtual void DeadlinePassed() = 0;
};

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;

  static DeadlineTimer& Instance();

  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Returns the id for Unschedule.
  uint64_t Schedule(Clock::time_point at, std::weak_ptr<DeadlineTarget> target);
  // Does not wake the thread: woken at the old time, it finds the next one.
  void Unschedule(Clock::time_point at, uint64_t id);

  // How often Schedule woke the thread: for tests.
  uint64_t Wakeups() const;

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<DeadlineTarget>> entries_;  // guarded by mu_
  // The latest time the thread looks at entries_ again: the earliest entry
  // when it went to sleep, or the time of an entry scheduled since.
  Clock::time_point wake_at_ = Clock::time_point::max();  // guarded by mu_
  uint64_t next_id_ = 0;                                  // guarded by mu_
  uint64_t wakeups_ = 0;                                  // guarded by mu_
  bool stop_ = false;                                     // guarded by mu_
  std::thread thread_;
};

}  // namespace lib::context_detail
