// FakeClock: a clock for tests. Time moves only when the test advances it;
// advancing wakes, before it returns, every sleeper whose time has come. A
// test waits with WaitForSleepers until the code under test is blocked in a
// sleep, so nothing depends on real time passing. Wall time moves with
// steady time.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "lib/runtime/clock.h"

namespace lib::runtime {

class FakeClock final : public Clock {
 public:
  // Steady time starts a day after the clock's epoch (so tests may subtract
  // intervals); wall time at 2024-01-01T00:00:00Z.
  FakeClock();
  FakeClock(SteadyTime start, WallTime wallStart);

  SteadyTime Now() const override;
  WallTime WallNow() const override;

  // Moves both clocks forward by d (d <= 0 does nothing) and wakes the
  // sleepers whose time has come: when Advance returns they no longer count
  // in Sleepers().
  void Advance(std::chrono::nanoseconds d);
  // Advances to the earliest sleeper's time; the step taken (zero when
  // nobody sleeps).
  std::chrono::nanoseconds AdvanceToNextWakeup();

  // The number of callers blocked in SleepUntil.
  size_t Sleepers() const;
  // The earliest time a sleeper waits for.
  std::optional<SteadyTime> NextWakeup() const;
  // Blocks until at least n callers are blocked in SleepUntil. The real-time
  // limit only keeps a broken test from hanging: false when it passed.
  bool WaitForSleepers(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(30)) const;

 protected:
  Error WaitUntil(const Context& ctx, SteadyTime at) const override;

 private:
  struct Sleeper {
    SteadyTime at;
    bool woken = false;  // guarded by mu_
    bool ended = false;  // guarded by mu_
  };
  void AdvanceLocked(std::chrono::nanoseconds d);

  const SteadyTime start_;
  const WallTime wallStart_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;     // a sleeper's state changed
  mutable std::condition_variable changed_;  // the set of sleepers changed
  SteadyTime now_;                            // guarded by mu_
  mutable std::list<Sleeper*> sleepers_;      // guarded by mu_
};

}  // namespace lib::runtime
