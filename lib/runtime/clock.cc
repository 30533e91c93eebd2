/*
 * Provides the process-wide real clock and the shared sleep entry point, which checks the thread
 * before the clock's own wait runs.
 */
#include "lib/runtime/clock.h"

#include <algorithm>

#include "lib/context/io_thread.h"

namespace lib::runtime {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

 protected:
  Error WaitUntil(const Context& ctx, SteadyTime at) const override {
    // Waits are cut into pieces so a far-off time never overflows the
    // condition variable's own arithmetic.
    constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(1);
    for (;;) {
      // Checked before the time, so an ended context wins even when at has already passed.
      if (ctx.Done()) return ctx.Err();
      const SteadyTime now = Now();
      if (now >= at) return {};
      const auto left = std::min<std::chrono::nanoseconds>(at - now, kLongestWait);
      if (ctx.WaitFor(left)) return ctx.Err();
    }
  }
};

}  // namespace

Error Clock::SleepUntil(const Context& ctx, SteadyTime at) const {
  // Runs even when the wait would return at once, so misuse on an I/O thread does not depend on
  // timing.
  AssertMayBlock("sleep");
  return WaitUntil(ctx, at);
}

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
  return clock;
}

SteadyTime AddSaturating(SteadyTime now, std::chrono::nanoseconds d) {
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(d);
  // Compares with max() - step because now + step itself could overflow.
  if (step >= SteadyTime::duration::zero()) return now > SteadyTime::max() - step ? SteadyTime::max() : now + step;
  return now < SteadyTime::min() - step ? SteadyTime::min() : now + step;
}

}  // namespace lib::runtime
