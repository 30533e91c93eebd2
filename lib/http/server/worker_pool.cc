/*
 * Runs submitted tasks on a fixed set of threads and limits how many may be admitted at once. A
 * task goes straight to a worker listed as idle, or else into a queue that workers check whenever
 * they finish one. One lock guards the queue, the idle list and the admission count, while each
 * worker sleeps on its own futex word. Stopping refuses new tasks, but those already queued still
 * run before the threads are joined.
 */
#include "lib/http/server/detail/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace lib::http::server::detail {
namespace {

// The kernel reads the word as a plain 32-bit integer, so the atomic must have that layout.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

}  // namespace

void WorkerPool::Waker::Wait() {
  // Sleeps while unset; a wake-up before the sleep leaves it set.
  while (set_.exchange(0, std::memory_order_acquire) == 0) futex(set_, FUTEX_WAIT_PRIVATE, 0);
}

void WorkerPool::Waker::Wake() {
  // Pairs with the acquire exchange in Wait: the worker reads its handed task without the lock.
  set_.store(1, std::memory_order_release);
  futex(set_, FUTEX_WAKE_PRIVATE, 1);
}

WorkerPool::Lock::Lock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &attr);
  pthread_mutexattr_destroy(&attr);
}

WorkerPool::Lock::~Lock() { pthread_mutex_destroy(&m_); }

WorkerPool::WorkerPool(int workers, int queue_limit)
    : capacity_(static_cast<size_t>(std::max(workers, 1)) + static_cast<size_t>(std::max(queue_limit, 0))) {
  const int n = std::max(workers, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  idle_.reserve(n);
  threads_.reserve(n);
  // Threads start last because run() uses workers_ at once.
  for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> task) {
  Worker* woken = nullptr;
  {
    std::lock_guard lock(mu_);
    // Running tasks count too: 2 workers and a queue limit of 3 admit 5 tasks and refuse a sixth.
    if (stopping_ || admitted_ >= capacity_) return false;
    ++admitted_;
    if (idle_.empty()) {
      queue_.push_back(std::move(task));
    } else {
      woken = workers_[idle_.back()].get();
      idle_.pop_back();
      woken->handed = std::move(task);
    }
  }
  if (woken != nullptr) woken->waker.Wake();
  return true;
}

void WorkerPool::Stop() {
  // A second caller waits here until the first has joined the threads, then finds none left. A
  // task must not call this, since its thread would join itself.
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Woken with nothing handed over: each looks at the queue again.
    for (int i : idle_) workers_[i]->waker.Wake();
    idle_.clear();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::function<void()> WorkerPool::next(int self, std::unique_lock<Lock>& lock) {
  Worker& me = *workers_[self];
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      return task;
    }
    if (stopping_) {
      lock.unlock();
      return nullptr;
    }
    // Listed under the lock: whoever takes this worker off the list hands it
    // a task (or nothing, when stopping) and wakes it.
    idle_.push_back(self);
    lock.unlock();
    me.waker.Wait();
    if (std::function<void()> task = std::exchange(me.handed, nullptr)) return task;
    lock.lock();
  }
}

void WorkerPool::run(int self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = next(self, lock);
    if (!task) return;
    task();
    task = nullptr;  // captured state goes before the count does
    // next() released the lock before it returned the task.
    lock.lock();
    --admitted_;
  }
}

}  // namespace lib::http::server::detail
