// The handler side: a fixed number of worker threads and a bounded queue of
// admitted tasks in front of them. Nothing waits without bound: a task that
// finds every worker busy and the queue full is refused.
// A worker that runs out of tasks sleeps at once, on a waker of its own, and
// a task wakes the sleeper that went to sleep last, so a wake-up touches one
// worker, the one whose cache is warmest. Workers do not spin for the next
// task: on a busy machine a spinning core is taken from the I/O threads and
// the handlers' database.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lib::http::server::detail {

class WorkerPool {
 public:
  WorkerPool(int workers, int queue_limit);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when workers + queue_limit tasks are already admitted, or after Stop.
  bool TrySubmit(std::function<void()> task);
  // Refuses new tasks, runs the queued ones, joins the workers.
  void Stop();

 private:
  // A sleeping worker's signal. Unlike std::binary_semaphore, whose
  // acquire spins and yields before it sleeps, it sleeps at once.
  class Waker {
   public:
    void Wait() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return set_; });
      set_ = false;
    }
    void Wake() {
      {
        std::lock_guard lock(mu_);
        set_ = true;
      }
      cv_.notify_one();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;  // guarded by mu_
  };

  void run(int self);

  // Pops a task for worker self, waiting for one; empty when stopping and
  // none is left.
  std::function<void()> next(int self, std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Waker>> wakers_;  // one per worker; set in the constructor
  std::vector<int> idle_;                    // sleeping workers, the latest last; guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t admitted_ = 0;                      // queued or running; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::mutex join_mu_;                       // one Stop joins at a time
  std::vector<std::thread> threads_;         // set in the constructor; guarded by join_mu_ after
};

}  // namespace lib::http::server::detail
