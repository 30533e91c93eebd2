#include "lib/http/server/detail/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace lib::http::server::detail {

namespace {
// How long an idle worker spins before it sleeps, and how many spin at once.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinning = 2;
}  // namespace

WorkerPool::WorkerPool(int workers, int queue_limit)
    : capacity_(static_cast<size_t>(std::max(workers, 1)) + static_cast<size_t>(std::max(queue_limit, 0))) {
  const int n = std::max(workers, 1);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || admitted_ >= capacity_) return false;
    ++admitted_;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinning worker takes the task unless more are queued than spin.
    wake = sleeping_ > 0 && queue_.size() > static_cast<size_t>(spinning_);
  }
  if (wake) cv_.notify_one();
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

std::function<void()> WorkerPool::next(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      return task;
    }
    if (stopping_) return nullptr;
    if (spinning_ < kMaxSpinning) {
      // Spin briefly without the lock: the next task usually comes soon.
      // The count drops under the lock, after which the queue is looked at
      // again, so a task TrySubmit left to this worker is never missed.
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      --spinning_;
      if (!queue_.empty() || stopping_) continue;
    }
    ++sleeping_;
    cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    --sleeping_;
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = next(lock);
    if (!task) return;
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the count does
    lock.lock();
    --admitted_;
  }
}

}  // namespace lib::http::server::detail
