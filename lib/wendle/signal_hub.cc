/*
 * Receives SIGINT and SIGTERM on a runtime task instead of in a signal handler and offers each to
 * the live subscriber queues. The first subscription blocks both signals and starts that task,
 * where sigtimedwait takes them. The block holds for the calling thread and those it creates
 * later, so it has to come before other threads start.
 */
#include "lib/wendle/signal_hub.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace lib::wendle {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct Hub {
  std::mutex mu;
  bool started = false;                              // guarded by mu
  std::vector<std::weak_ptr<SignalQueue>> queues;    // guarded by mu

  void offer(int signo) {
    std::lock_guard lock(mu);
    std::erase_if(queues, [](const std::weak_ptr<SignalQueue>& q) { return q.expired(); });
    for (const auto& weak : queues) {
      if (auto q = weak.lock()) (void)q->TryPush(signo);
    }
  }
};

Hub& hub() {
  static Hub* h = new Hub();  // lives as long as the process
  return *h;
}

}  // namespace

bool SignalQueue::TryPush(int signo) {
  {
    std::lock_guard lock(mu_);
    // A full queue drops the signal instead of holding up the hub.
    if (signals_.size() >= capacity_) return false;
    signals_.push_back(signo);
  }
  cv_.notify_one();
  return true;
}

std::optional<int> SignalQueue::Pop(const lib::Context& ctx) {
  // Takes mu_ before notifying, so the end of ctx cannot slip in between the check below and the
  // wait.
  DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !signals_.empty() || ctx.Done(); });
  // Signals already queued are handed out even after ctx has ended.
  if (signals_.empty()) return std::nullopt;
  const int signo = signals_.front();
  signals_.pop_front();
  return signo;
}

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<SignalQueue> SubscribeStopSignals(size_t capacity, runtime::Runtime& rt) {
  auto q = std::make_shared<SignalQueue>(capacity);
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.queues.push_back(q);
  if (!h.started) {
    h.started = true;
    BlockStopSignals();
    rt.Start("stop signals", [&h](const lib::Context& ctx) {
      const sigset_t set = stopSignals();
      // Short waits, so the task notices the end of the runtime.
      const timespec step{0, 200 * 1000 * 1000};
      while (!ctx.Done()) {
        const int signo = sigtimedwait(&set, nullptr, &step);
        if (signo > 0) h.offer(signo);
      }
    });
  }
  return q;
}

}  // namespace lib::wendle
