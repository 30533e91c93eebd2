// A one-shot timer on the runtime clock: after its time it runs a callback
// on a thread of its own; the callback may ask to be run again at a later
// time. Stop ends the wait; a callback already running finishes.
// Thread-safe: Stop may be called from any thread, also from the callback.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "lib/context/context.h"
#include "lib/runtime/clock.h"

namespace ambry::handlers {

class OneShotTimer {
 public:
  // The time to run again, or none.
  using Callback = std::function<std::optional<lib::runtime::SteadyTime>()>;

  OneShotTimer(std::shared_ptr<const lib::runtime::Clock> clock, lib::runtime::SteadyTime at, Callback fn);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  // Stops and waits for the thread (unless called on it).
  ~OneShotTimer();

  // Ends the wait; the callback does not run after a wait that Stop ended.
  void Stop();

 private:
  lib::Context ctx_;
  lib::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace ambry::handlers
