// The handler side: a fixed number of worker threads and a bounded queue of
// admitted tasks in front of them. Nothing waits without bound: a task that
// finds every worker busy and the queue full is refused.
// A worker that runs out of tasks sleeps at once, on a waker of its own, and
// a task is handed to the sleeper that went to sleep last, with its wake-up:
// the wake-up touches one worker, the one whose cache is warmest, and the
// woken worker runs the task without taking the pool's lock again. Workers
// do not spin for the next task: on a busy machine a spinning core is taken
// from the I/O threads and the handlers' database.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <pthread.h>

#include <atomic>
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
  // A sleeping worker's signal, on a futex of its own. Unlike
  // std::binary_semaphore, whose acquire spins and yields before it sleeps,
  // it sleeps at once; unlike a condition variable it takes no lock.
  class Waker {
   public:
    void Wait();
    void Wake();

   private:
    std::atomic<uint32_t> set_{0};
  };

  // The pool's lock. Its critical sections are a few instructions long, so
  // a contended lock spins briefly before it sleeps: the holder is almost
  // always done within the spin, and neither side makes a system call.
  class Lock {
   public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

   private:
    pthread_mutex_t m_;
  };

  struct Worker {
    Waker waker;
    // A task handed over with the wake-up: written by whoever took this
    // worker off the idle list, before the wake-up; read by the worker after it.
    std::function<void()> handed;
  };

  void run(int self);

  // The next task for worker self, waiting for one, with mu_ released; empty
  // when stopping and none is left.
  std::function<void()> next(int self, std::unique_lock<Lock>& lock);

  const size_t capacity_;
  Lock mu_;
  std::vector<std::unique_ptr<Worker>> workers_;  // set in the constructor
  std::vector<int> idle_;                    // sleeping workers, the latest last; guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t admitted_ = 0;                      // queued or running; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::mutex join_mu_;                       // one Stop joins at a time
  std::vector<std::thread> threads_;         // set in the constructor; guarded by join_mu_ after
};

}  // namespace lib::http::server::detail
