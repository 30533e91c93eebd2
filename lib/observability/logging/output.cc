#include "lib/observability/logging/detail/output.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lib::observability::logging::detail {

namespace {

void reportWriteError(const lib::Error& err) {
  std::string text;
  AppendTime(text, std::chrono::system_clock::now());
  text += " write error: ";
  text += err.Message();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class DirectOutput final : public Output {
 public:
  explicit DirectOutput(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

  void Write(std::string_view lines) override {
    lib::Error err;
    {
      std::lock_guard lock(mu_);
      err = writer_->Write(lines);
    }
    if (err) reportWriteError(err);
  }
  void WriteLast(std::string_view line) override { Write(line); }

  lib::Error Flush() override {
    std::lock_guard lock(mu_);
    return writer_->Flush();
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<Writer> writer_;  // its calls are serialised by mu_
};

class QueuedOutput;

// The queued outputs alive, drained when the process calls exit(). Never
// destroyed, so that it outlives every static that holds a logger.
struct LiveOutputs {
  std::mutex mu;
  std::vector<QueuedOutput*> outputs;  // guarded by mu
};
LiveOutputs& liveOutputs();

class QueuedOutput final : public Output {
 public:
  QueuedOutput(std::shared_ptr<Writer> writer, size_t queue_bytes)
      : writer_(std::move(writer)), capacity_(std::max<size_t>(queue_bytes, 1)) {
    thread_ = std::thread([this] { run(); });
    LiveOutputs& live = liveOutputs();
    std::lock_guard lock(live.mu);
    live.outputs.push_back(this);
  }

  ~QueuedOutput() override {
    {
      LiveOutputs& live = liveOutputs();
      std::lock_guard lock(live.mu);
      std::erase(live.outputs, this);
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      state_ = WriterState::kWriting;
    }
    work_.notify_one();
    thread_.join();  // the writer thread drains the queue before it ends
    std::lock_guard write_lock(write_mu_);
    if (lib::Error err = writer_->Flush()) reportWriteError(err);
  }

  void Write(std::string_view lines) override { push(lines, false); }
  void WriteLast(std::string_view line) override { push(line, true); }

  lib::Error Flush() override {
    waitWritten();
    std::lock_guard write_lock(write_mu_);
    return writer_->Flush();
  }

  // For exit(): the queued lines written and the writer flushed.
  void Drain() {
    if (lib::Error err = Flush()) reportWriteError(err);
  }

 private:
  // The lock is held for a copy of one line: spinning a little beats
  // sleeping in the kernel when many threads log at once.
  static void lockSpinning(std::unique_lock<std::mutex>& lock) {
    for (int round = 0; round < 6; ++round) {
      if (lock.try_lock()) return;
      for (int i = 0; i < (4 << round); ++i) cpuRelax();
    }
    lock.lock();
  }

  // Requires mu_. Whether the caller must notify work_: an idle writer
  // thread is woken for any line, a lingering one only for an urgent reason.
  bool wakeWriter(bool urgent) {
    if (state_ == WriterState::kIdle || (urgent && state_ == WriterState::kLingering)) {
      state_ = WriterState::kWriting;
      return true;
    }
    return false;
  }

  bool full(size_t adding) const {
    return sealed_ || (!queue_.empty() && queue_.size() + adding > capacity_);
  }

  void push(std::string_view lines, bool last) {
    bool wake = false;
    {
      std::unique_lock lock(mu_, std::defer_lock);
      lockSpinning(lock);
      // The last line goes in even when the queue is full; lines after it
      // wait until the process has ended.
      if (!last && full(lines.size())) {
        if (wakeWriter(true)) work_.notify_one();
        ++space_waiters_;
        space_.wait(lock, [&] { return !full(lines.size()); });
        --space_waiters_;
      }
      queue_.append(lines);
      ++queued_;
      sealed_ = sealed_ || last;
      wake = wakeWriter(last || queue_.size() >= capacity_ / 2);
    }
    if (wake) work_.notify_one();
  }

  void waitWritten() {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    if (written_ < target && wakeWriter(true)) work_.notify_one();
    ++flush_waiters_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
    --flush_waiters_;
  }

  void run() {
    pthread_setname_np(pthread_self(), "log-writer");
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) return;  // everything written
        // Lines that come meanwhile are written together, without their
        // callers waking this thread.
        state_ = WriterState::kLingering;
        work_.wait_for(lock, kLinger, [&] { return state_ == WriterState::kWriting; });
        if (queue_.empty() && state_ != WriterState::kWriting) {
          state_ = WriterState::kIdle;
          work_.wait(lock, [&] { return state_ == WriterState::kWriting; });
        }
        state_ = WriterState::kWriting;
        continue;
      }
      batch.swap(queue_);
      const uint64_t upto = queued_;
      if (space_waiters_ > 0) space_.notify_all();
      lock.unlock();

      lib::Error err;
      {
        std::lock_guard write_lock(write_mu_);
        err = writer_->Write(batch);
      }
      if (err) reportWriteError(err);
      // Keeps the buffer for the next swap, unless one huge line grew it.
      if (batch.capacity() > 4 * capacity_) {
        std::string().swap(batch);
      } else {
        batch.clear();
      }

      lock.lock();
      written_ = upto;
      if (flush_waiters_ > 0) written_cv_.notify_all();
    }
  }

  const std::shared_ptr<Writer> writer_;  // its calls are serialised by write_mu_
  const size_t capacity_;
  std::mutex write_mu_;

  std::mutex mu_;
  enum class WriterState { kWriting, kLingering, kIdle };
  // How long the writer thread waits for more lines before it sleeps until
  // woken: the delay of a line, and the period of the thread's wake-ups
  // while lines keep coming.
  static constexpr std::chrono::milliseconds kLinger{1};

  std::condition_variable work_;        // state_ set to kWriting
  std::condition_variable space_;       // the writer thread took the queue
  std::condition_variable written_cv_;  // a batch was written
  std::string queue_;                   // guarded by mu_; whole lines
  uint64_t queued_ = 0;                 // guarded by mu_; lines ever queued
  uint64_t written_ = 0;                // guarded by mu_; lines ever written
  WriterState state_ = WriterState::kWriting;  // guarded by mu_
  int space_waiters_ = 0;               // guarded by mu_
  int flush_waiters_ = 0;               // guarded by mu_
  bool sealed_ = false;                 // guarded by mu_; the process's last line is queued
  bool stop_ = false;                   // guarded by mu_
  std::thread thread_;
};

void drainAtExit() {
  LiveOutputs& live = liveOutputs();
  std::lock_guard lock(live.mu);
  for (QueuedOutput* output : live.outputs) output->Drain();
}

LiveOutputs& liveOutputs() {
  static LiveOutputs* live = [] {
    auto* made = new LiveOutputs;
    std::atexit(drainAtExit);
    return made;
  }();
  return *live;
}

}  // namespace

std::shared_ptr<Output> NewDirectOutput(std::shared_ptr<Writer> writer) {
  return std::make_shared<DirectOutput>(std::move(writer));
}

std::shared_ptr<Output> NewQueuedOutput(std::shared_ptr<Writer> writer, size_t queue_bytes) {
  return std::make_shared<QueuedOutput>(std::move(writer), queue_bytes);
}

}  // namespace lib::observability::logging::detail
