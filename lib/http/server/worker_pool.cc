#include "lib/http/server/detail/worker_pool.h"

#include <algorithm>

namespace lib::http::server::detail {

WorkerPool::WorkerPool(int workers, int queue_limit)
    : capacity_(static_cast<size_t>(std::max(workers, 1)) + static_cast<size_t>(std::max(queue_limit, 0))) {
  const int n = std::max(workers, 1);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || admitted_ >= capacity_) return false;
    ++admitted_;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the count does
    lock.lock();
    --admitted_;
  }
}

}  // namespace lib::http::server::detail
