/*
 * Sleeps and calls back in a loop on a dedicated thread; cancelling the shared context, from Stop
 * or the destructor, ends the loop at its next wait or check.
 */
#include "ambry/handlers/one_shot_timer.h"

#include <utility>

namespace ambry::handlers {

OneShotTimer::OneShotTimer(std::shared_ptr<const lib::runtime::Clock> clock, lib::runtime::SteadyTime at,
                           Callback fn) {
  std::tie(ctx_, cancel_) = lib::WithCancel(lib::Context());
  // Captures copies and no this, because a detached thread outlives the timer object.
  thread_ = std::thread([ctx = ctx_, clock = std::move(clock), at, fn = std::move(fn)]() mutable {
    std::optional<lib::runtime::SteadyTime> next = at;
    while (next) {
      if (clock->SleepUntil(ctx, *next)) return;
      // Catches a Stop that arrived just as the sleep ran out.
      if (ctx.Err()) return;
      next = fn();
    }
  });
}

OneShotTimer::~OneShotTimer() {
  Stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the callback dropped the last owner
  } else {
    thread_.join();
  }
}

void OneShotTimer::Stop() { cancel_(); }

}  // namespace ambry::handlers
