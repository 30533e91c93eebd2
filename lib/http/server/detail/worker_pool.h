// The handler side: a fixed number of worker threads and a bounded queue of
// admitted tasks in front of them. Nothing waits without bound: a task that
// finds every worker busy and the queue full is refused.
// A worker that runs out of tasks while others still run theirs spins for a
// few microseconds before it sleeps (at most two spin at once), so a dense
// stream of requests costs no thread wake-ups; it does so only while tasks
// arrive closer together than half that window, since a spin that finds
// nothing takes a core from the rest of the machine. A task wakes a
// sleeping worker only when no spinner is left to take it, and each worker
// sleeps on a waker of its own, so a wake-up touches that worker alone.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // acquire spins and yields before it sleeps, it sleeps at once: the pool
  // spins on its own terms first.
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
  std::atomic<size_t> admitted_{0};          // queued or running; changed under mu_, read by spinners
  bool stopping_ = false;                    // guarded by mu_
  int spinning_ = 0;                         // workers spinning in next; guarded by mu_
  int64_t last_submit_ns_ = 0;               // steady clock of the last admission; guarded by mu_
  int64_t gap_ns_;                           // moving average of the gaps between admissions; guarded by mu_
  std::atomic<size_t> queued_{0};            // queue_.size(), read without the lock
  std::mutex join_mu_;                       // one Stop joins at a time
  std::vector<std::thread> threads_;         // set in the constructor; guarded by join_mu_ after
};

}  // namespace lib::http::server::detail
