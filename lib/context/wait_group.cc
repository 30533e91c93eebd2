/*
 * Keeps a count under one mutex and wakes all waiters when a change brings it to zero; they check
 * it again under that mutex.
 */
#include "lib/context/wait_group.h"

#include <stdexcept>

#include "lib/context/io_thread.h"

namespace lib {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested before the change, so a call that throws leaves the count as it was.
  if (count_ + n < 0) throw std::logic_error("WaitGroup: negative count");
  count_ += n;
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() const {
  AssertMayBlock("wait group");
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) const {
  AssertMayBlock("wait group");
  std::unique_lock<std::mutex> lock(mu_);
  return zero_.wait_for(lock, d, [this] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace lib
