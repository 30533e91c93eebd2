#include "lib/http/server/detail/worker_pool.h"

#include <algorithm>

namespace lib::http::server::detail {

WorkerPool::WorkerPool(int workers, int queue_limit)
    : capacity_(static_cast<size_t>(std::max(workers, 1)) + static_cast<size_t>(std::max(queue_limit, 0))) {
  const int n = std::max(workers, 1);
  wakers_.reserve(n);
  for (int i = 0; i < n; ++i) wakers_.push_back(std::make_unique<Waker>());
  idle_.reserve(n);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> task) {
  Waker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || admitted_ >= capacity_) return false;
    ++admitted_;
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      wake = wakers_[idle_.back()].get();
      idle_.pop_back();
    }
  }
  if (wake != nullptr) wake->Wake();
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int i : idle_) wakers_[i]->Wake();
    idle_.clear();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::function<void()> WorkerPool::next(int self, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      return task;
    }
    if (stopping_) return nullptr;
    // Listed under the lock: whoever takes this worker off the list wakes it.
    idle_.push_back(self);
    lock.unlock();
    wakers_[self]->Wait();
    lock.lock();
  }
}

void WorkerPool::run(int self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = next(self, lock);
    if (!task) return;
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the count does
    lock.lock();
    --admitted_;
  }
}

}  // namespace lib::http::server::detail
