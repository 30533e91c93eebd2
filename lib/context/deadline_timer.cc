#include "lib/context/detail/deadline_timer.h"

namespace lib::context_detail {

DeadlineTimer& DeadlineTimer::Instance() {
  static DeadlineTimer timer;
  return timer;
}

DeadlineTimer::DeadlineTimer() : thread_([this] { loop(); }) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

uint64_t DeadlineTimer::Schedule(Clock::time_point at, std::weak_ptr<DeadlineTarget> target) {
  bool wake = false;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    entries_.emplace(Key{at, id}, std::move(target));
    if (at < wake_at_) {
      wake_at_ = at;
      ++wakeups_;
      wake = true;
    }
  }
  if (wake) cv_.notify_one();
  return id;
}

void DeadlineTimer::Unschedule(Clock::time_point at, uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(Key{at, id});
}

uint64_t DeadlineTimer::Wakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

void DeadlineTimer::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: the entry may be erased while the wait has the lock released.
    const Clock::time_point at = first->first.first;
    if (Clock::now() < at) {
      wake_at_ = at;
      cv_.wait_until(lock, at);
      continue;
    }
    std::weak_ptr<DeadlineTarget> weak = std::move(first->second);
    entries_.erase(first);
    // Passed deadlines are handled before the thread sleeps again, so a
    // Schedule meanwhile need not wake it unless its time has passed too.
    wake_at_ = at;
    lock.unlock();
    if (auto target = weak.lock()) target->DeadlinePassed();
    lock.lock();
  }
}

}  // namespace lib::context_detail
