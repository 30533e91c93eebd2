// Clock: steady time, wall time and sleeps bounded by a context. The system
// clock is the real one; tests use FakeClock (fake_clock.h), whose time moves
// only when the test advances it.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <memory>

#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace lib::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Steady time: for intervals, deadlines and ages.
  virtual SteadyTime Now() const = 0;
  // Wall time: for timestamps that people read.
  virtual WallTime WallNow() const = 0;

  // Blocks until Now() reaches at (empty Error) or until ctx ends first
  // (ctx.Err()). A context that is already done returns at once. Must not be
  // called on an I/O thread.
  Error SleepUntil(const Context& ctx, SteadyTime at) const;

 protected:
  virtual Error WaitUntil(const Context& ctx, SteadyTime at) const = 0;
};

// The real clocks.
std::shared_ptr<const Clock> SystemClock();

// now + d, held at the end of the time range instead of overflowing.
SteadyTime AddSaturating(SteadyTime now, std::chrono::nanoseconds d);

}  // namespace lib::runtime
