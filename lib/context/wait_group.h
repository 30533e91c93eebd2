// WaitGroup: counts running background tasks so that shutdown can wait until
// every one has returned. A task is added before it starts and marked done on
// its way out.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lib {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // n may be negative; a count below zero is a programming error
  // (std::logic_error).
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero. Not on an I/O thread.
  void Wait() const;
  // Wait with a limit: false when the count was still above zero after d.
  bool WaitFor(std::chrono::nanoseconds d) const;
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable zero_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace lib
