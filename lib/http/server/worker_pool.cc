#include "lib/http/server/detail/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lib::http::server::detail {

namespace {
// How long an idle worker spins before it sleeps, and how many spin at once.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinning = 2;
// Workers spin only while tasks arrive on average at most this far apart
// (a moving average over the last eight or so): a spin that seldom finds a
// task burns a core the handlers' database may need.
constexpr int64_t kSpinGapNs = std::chrono::nanoseconds(kSpin).count() / 2;
// A pause longer than this counts as this, so one idle spell does not keep
// a busy pool from spinning for long.
constexpr int64_t kMaxGapNs = 8 * kSpinGapNs;
// Spin passes between two looks at the clock.
constexpr unsigned kClockEvery = 32;
}  // namespace

WorkerPool::WorkerPool(int workers, int queue_limit)
    : capacity_(static_cast<size_t>(std::max(workers, 1)) + static_cast<size_t>(std::max(queue_limit, 0))),
      gap_ns_(kMaxGapNs) {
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
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || admitted_ >= capacity_) return false;
    admitted_.fetch_add(1, std::memory_order_relaxed);
    gap_ns_ += (std::clamp<int64_t>(now - last_submit_ns_, 0, kMaxGapNs) - gap_ns_) / 8;
    last_submit_ns_ = now;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinning worker takes the task unless more are queued than spin.
    if (!idle_.empty() && queue_.size() > static_cast<size_t>(spinning_)) {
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
      queued_.store(queue_.size(), std::memory_order_release);
      return task;
    }
    if (stopping_) return nullptr;
    // Spin briefly without the lock while other tasks are running: the
    // next task usually comes soon then. An idle pool's does not, so the
    // spin ends once nothing is admitted. The count drops under the lock,
    // after which the queue is looked at again, so a task TrySubmit left to
    // this worker is never missed.
    if (spinning_ < kMaxSpinning && gap_ns_ <= kSpinGapNs && admitted_.load(std::memory_order_relaxed) > 0) {
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned pass = 1; queued_.load(std::memory_order_acquire) == 0; ++pass) {
        if (pass % kClockEvery == 0 &&
            (admitted_.load(std::memory_order_relaxed) == 0 || std::chrono::steady_clock::now() >= until)) {
          break;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      --spinning_;
      if (!queue_.empty() || stopping_) continue;
    }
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
    admitted_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace lib::http::server::detail
