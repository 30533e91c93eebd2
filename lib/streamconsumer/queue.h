// A bounded queue between one shard's reader and its scanner: Push waits for
// room (or the context's end), Pop waits for an element (or the close), and
// elements pushed before Close are still popped after it. Reader and scanner
// share it through a shared_ptr, so either may return first.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/context/context.h"

namespace lib::streamconsumer {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until there is room or ctx ends; false (and v dropped) when ctx
  // ended first or the queue is closed.
  bool Push(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(v));
      not_empty_.notify_one();
      return true;
    }
    lock.unlock();
    // Only a full queue registers for the context's end. The registration
    // ends with the lock released: its callback takes the lock.
    DoneCallback wake = ctx.OnDone([this] {
      { std::lock_guard l(mu_); }
      not_full_.notify_all();
    });
    lock.lock();
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    bool pushed = false;
    if (!closed_ && items_.size() < capacity_) {
      items_.push_back(std::move(v));
      not_empty_.notify_one();
      pushed = true;
    }
    lock.unlock();
    wake.Reset();
    return pushed;
  }

  // Pushes when there is room at once; false otherwise.
  bool TryPush(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // The next element; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace lib::streamconsumer
