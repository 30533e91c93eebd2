// The process's stop signals (interrupt and terminate): main blocks them
// before any thread starts, one task takes each with sigwait and offers it to
// every subscriber's bounded queue without waiting (a full queue drops it).
// The runtime's main loop and the REST server frame each subscribe.
// Thread-safe: all functions and queue methods may be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/context/context.h"
#include "lib/runtime/runtime.h"

namespace lib::wendle {

class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity) {}
  // False (and the signal dropped) when the queue is full.
  bool TryPush(int signo);
  // The next signal; nullopt once ctx is done first.
  std::optional<int> Pop(const lib::Context& ctx);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> signals_;  // guarded by mu_
};

// Blocks SIGINT and SIGTERM in the calling thread; threads started later
// inherit the mask. The program's main calls it first.
void BlockStopSignals();

// A queue of capacity that receives every later stop signal. The first call
// starts the hub's task on rt (the process's runtime).
std::shared_ptr<SignalQueue> SubscribeStopSignals(size_t capacity,
                                                  lib::runtime::Runtime& rt = lib::runtime::Default());

}  // namespace lib::wendle
