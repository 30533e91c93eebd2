// Counts running tasks; Wait returns when the count is back at zero.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ambry_vyx::service {

class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace ambry_vyx::service
